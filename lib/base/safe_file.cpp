// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The files being written under a temporary name, known to the exit and
// signal handlers below so that an interrupted run leaves nothing behind.
// Names live in static storage because a signal handler may read them.
//
// A place goes kFree -> kClaimed (reserved by one caller) -> kCreating (its
// file is being created; the creating thread has blocked signals) ->
// kPending (the file exists under name) -> kFree. A handler running on any
// other thread waits out kCreating, which lasts one open(), so that a file
// created just then is removed too.
enum : int { kFree, kClaimed, kCreating, kPending };
struct Pending {
    std::array<char, 4096> name{};
    std::string final_name;  // what the temporary becomes: the file itself, not a link to it
    std::atomic<int> fd{-1};
    std::atomic<int> state{kFree};
};
std::array<Pending, SAFE_FILE_MAX_OPEN> files;

void remove_pending()
{
    for (Pending& f : files) {
        while (f.state.load() == kCreating) {
        }
        int expected = kPending;
        if (f.state.compare_exchange_strong(expected, kFree))
            unlink(f.name.data());
    }
}

extern "C" void remove_pending_and_die(int signal_number)
{
    remove_pending();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Signals that end a process by default; one that the user set to be
// ignored (nohup) stays ignored.
// SIGXFSZ: the file grew beyond the user's limit (ulimit -f).
constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

void guard_pending_once()
{
    static const bool installed = [] {
        std::atexit(remove_pending);
        for (int s : kEndingSignals) {
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
                struct sigaction now {};
                now.sa_handler = remove_pending_and_die;
                sigemptyset(&now.sa_mask);
                sigaction(s, &now, nullptr);
            }
        }
        return true;
    }();
    (void)installed;
}

Pending* claim()
{
    for (Pending& f : files) {
        int expected = kFree;
        if (f.state.compare_exchange_strong(expected, kClaimed))
            return &f;
    }
    return nullptr;
}

Pending* pending_of(int fd)
{
    for (Pending& f : files)
        if (f.state.load() == kPending && f.fd == fd)
            return &f;
    return nullptr;
}

// Removes the temporary and frees its place.
void remove(Pending& f)
{
    if (f.state.exchange(kClaimed) == kPending)
        unlink(f.name.data());
    f.fd = -1;
    f.state.store(kFree);
}

// The file that a chain of symbolic links ends at (path itself when it is
// no link), whether that file exists or not. A relative link is relative to
// the folder that holds it.
bool follow_links(std::string& path)
{
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::array<char, PATH_MAX> target{};
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0)
            return n == 0 ? (errno = ENOENT, false) : false;
        if (static_cast<std::size_t>(n) == target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = next;
    }
    errno = ELOOP;
    return false;
}

// Creates name (ending in XXXXXX, replaced by a unique suffix) exclusively,
// with mode less the umask as the kernel applies it: no umask() call, which
// would race with other threads' files.
int create_unique(char* name, mode_t mode)
{
    static std::atomic<std::uint64_t> counter{0};
    constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char* suffix = name + std::strlen(name) - 6;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t v = (static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30) +
                          (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(getpid());
        v ^= v >> 31;
        v *= 0xBF58476D1CE4E5B9ULL;
        v ^= v >> 29;
        for (int i = 0; i < 6; ++i, v /= 62)
            suffix[i] = kLetters[v % 62];
        const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The folder's entry of a renamed file reaches the disk only when the folder
// itself is synced. Some filesystems refuse to sync a folder; the rename has
// happened all the same.
void sync_folder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

int safe_file_open(const char* filename)
{
    // Through a symbolic link, the file it names is replaced, not the link.
    std::string path(filename);
    if (!follow_links(path))
        return -1;
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string temp = folder + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    Pending* f = claim();
    if (f == nullptr) {
        errno = EBUSY;
        return -1;
    }
    if (temp.size() >= f->name.size()) {
        f->state.store(kFree);
        errno = ENAMETOOLONG;
        return -1;
    }
    guard_pending_once();
    f->final_name = path;
    std::memcpy(f->name.data(), temp.c_str(), temp.size() + 1);
    // This thread takes no signal while the file exists unregistered; a
    // handler on another thread waits for kCreating to end.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    f->state.store(kCreating);
    // A file replaced keeps its permissions (the umask may take some away
    // on creation: set them again below); a new one gets those of any newly
    // created file.
    const int fd = create_unique(f->name.data(), exists ? (st.st_mode & 0777) : 0666);
    const int error = errno;
    if (fd >= 0)
        f->fd = fd;
    f->state.store(fd >= 0 ? kPending : kFree);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
        const int fchmod_error = errno;
        safe_file_discard(fd);
        errno = fchmod_error;
        return -1;
    }
    return fd;
}

bool safe_file_commit(int fd)
{
    Pending* f = pending_of(fd);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    // Once closed, the number may come back from another thread's open: the
    // place no longer answers to it.
    f->fd = -1;
    // A filesystem that cannot sync a regular file (EINVAL) is taken as it is.
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    int error = errno;
    const bool closed = close(fd) == 0;
    if (synced && !closed)
        error = errno;
    if (!synced || !closed || rename(f->name.data(), f->final_name.c_str()) != 0) {
        if (synced && closed)
            error = errno;
        remove(*f);
        errno = error;
        return false;
    }
    sync_folder(f->final_name);
    f->state.store(kFree);
    return true;
}

void safe_file_discard(int fd)
{
    Pending* f = pending_of(fd);
    if (f != nullptr)
        f->fd = -1;
    close(fd);
    if (f != nullptr)
        remove(*f);
}
