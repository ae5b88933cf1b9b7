// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/safe_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The files being written under a temporary name, known to the exit and
// signal handlers below so that an interrupted run leaves nothing behind.
// Names live in static storage because a signal handler may read them.
enum : int { kFree, kClaimed, kPending };
struct Pending {
    std::array<char, 4096> name{};
    std::string final_name;  // what the temporary becomes: the file itself, not a link to it
    int fd = -1;
    std::atomic<int> state{kFree};
};
std::array<Pending, SAFE_FILE_MAX_OPEN> files;

void remove_pending()
{
    for (Pending& f : files)
        if (f.state.load() == kPending && f.state.exchange(kFree) == kPending)
            unlink(f.name.data());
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

}  // namespace

int safe_file_open(const char* filename)
{
    struct stat st {};
    const bool exists = stat(filename, &st) == 0;
    // Through a symbolic link, the file it names is replaced, not the link.
    std::string path(filename);
    struct stat link {};
    if (lstat(filename, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* target = realpath(filename, nullptr)) {
            path = target;
            std::free(target);
        }
    }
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
    // Signals stay blocked from the file's creation until its name is
    // registered for removal.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const int fd = mkstemp(f->name.data());
    const int error = errno;
    if (fd >= 0) {
        f->fd = fd;
        f->state.store(kPending);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        f->state.store(kFree);
        errno = error;
        return -1;
    }
    // mkstemp makes the file private. A file replaced keeps its
    // permissions; a new one gets those of any newly created file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    return fd;
}

bool safe_file_commit(int fd)
{
    Pending* f = pending_of(fd);
    if (f == nullptr) {
        errno = EBADF;
        return false;
    }
    if (close(fd) != 0 || rename(f->name.data(), f->final_name.c_str()) != 0) {
        remove(*f);
        return false;
    }
    f->fd = -1;
    f->state.store(kFree);
    return true;
}

void safe_file_discard(int fd)
{
    Pending* f = pending_of(fd);
    close(fd);
    if (f != nullptr)
        remove(*f);
}
