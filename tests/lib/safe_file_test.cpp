// SPDX-License-Identifier: GPL-3.0-or-later
// Files that appear under their name only when complete: the temporary
// beside the destination, one at a time, the rename through a link (also
// one that dangles), the permissions kept or given by the umask whatever
// other threads do, nothing left by a discard, a failed commit or a signal
// taken by another thread, and the file and its folder synced to the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_file.h"
#include "process.h"

// Two calls of the C library are observed here, for the faults no file
// shows afterwards: which files and folders are synced, and a file that is
// held in its creation while another thread takes a signal.
namespace observe {
std::mutex lock;
std::vector<std::string> synced;          // fsync'd paths, in order
std::vector<bool> target_at_sync;          // whether `target` existed at each
std::string target;
std::atomic<bool> hold_creation{false};    // the next open() of a ".held" name waits
std::atomic<bool> created{false};          // ... and says so, once the file exists
std::atomic<int> sync_error{0};            // when set, fsync of a regular file fails with it
}  // namespace observe

extern "C" int fsync(int fd)
{
    std::array<char, PATH_MAX> path{};
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size() - 1);
    {
        std::lock_guard<std::mutex> guard(observe::lock);
        observe::synced.emplace_back(path.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        observe::target_at_sync.push_back(!observe::target.empty() && access(observe::target.c_str(), F_OK) == 0);
    }
    struct stat st {};
    if (const int error = observe::sync_error.load(); error != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    if (fd >= 0 && std::strstr(path, "/.held.") != nullptr && observe::hold_creation.exchange(false)) {
        observe::created.store(true);
        usleep(300000);
    }
    return fd;
}

namespace {

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int entries(const std::string& folder)
{
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

void put(int fd, const std::string& text) { ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

TEST(SafeFile, AppearsOnlyWhenCommitted)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "complete");
    EXPECT_FALSE(file_exists(target));
    ASSERT_EQ(entries(dir.path()), 1);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename().string().rfind(".page.html.", 0), 0u);
    // Up to SAFE_FILE_MAX_OPEN at a time; each is committed or discarded on
    // its own.
    std::vector<int> others;
    for (int k = 1; k < SAFE_FILE_MAX_OPEN; ++k) {
        others.push_back(safe_file_open(dir.file(std::to_string(k) + "other").c_str()));
        ASSERT_GE(others.back(), 0) << k;
    }
    errno = 0;
    EXPECT_EQ(safe_file_open(dir.file("one too many").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(entries(dir.path()), SAFE_FILE_MAX_OPEN);
    for (std::size_t k = 0; k < others.size(); ++k) {
        if (k % 2 == 0) {
            put(others[k], "other");
            ASSERT_TRUE(safe_file_commit(others[k]));
        } else {
            safe_file_discard(others[k]);
        }
    }
    ASSERT_TRUE(safe_file_commit(fd));
    EXPECT_EQ(text_of(target), "complete");
    EXPECT_EQ(text_of(dir.file("1other")), "other");
    EXPECT_FALSE(file_exists(dir.file("2other")));
    EXPECT_EQ(entries(dir.path()), 1 + SAFE_FILE_MAX_OPEN / 2);
}

TEST(SafeFile, DiscardLeavesTheOldFile)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    std::ofstream(target) << "old";
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "new");
    safe_file_discard(fd);
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(entries(dir.path()), 1);
    // And the next one may come.
    const int again = safe_file_open(target.c_str());
    ASSERT_GE(again, 0);
    safe_file_discard(again);
}

TEST(SafeFile, ReplacesTheLinkedFileAndKeepsItsPermissions)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    const std::string real = dir.file("real/page.html");
    std::ofstream(real) << "old";
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const std::string link = dir.file("link.html");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const int fd = safe_file_open(link.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(entries(dir.file("real")), 2) << "the temporary lies beside the linked file";
    put(fd, "new");
    ASSERT_TRUE(safe_file_commit(fd));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(text_of(real), "new");
    struct stat st {};
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SafeFile, ADanglingLinkGetsItsFileWhereItPoints)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    // A chain: a relative link to a link to a file not yet made.
    ASSERT_EQ(symlink(dir.file("real/page.html").c_str(), dir.file("real/inner.html").c_str()), 0);
    ASSERT_EQ(symlink("real/inner.html", dir.file("link.html").c_str()), 0);
    const int fd = safe_file_open(dir.file("link.html").c_str());
    ASSERT_GE(fd, 0);
    put(fd, "new");
    ASSERT_TRUE(safe_file_commit(fd));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.html")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("real/inner.html")));
    EXPECT_EQ(text_of(dir.file("real/page.html")), "new");
    EXPECT_EQ(text_of(dir.file("link.html")), "new");
    EXPECT_EQ(entries(dir.path()), 2);
    EXPECT_EQ(entries(dir.file("real")), 2);
    // Links that never end are a result.
    ASSERT_EQ(symlink("loop.html", dir.file("loop.html").c_str()), 0);
    errno = 0;
    EXPECT_EQ(safe_file_open(dir.file("loop.html").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
}

class Umask {
public:
    explicit Umask(mode_t mask) : before_(umask(mask)) {}
    ~Umask() { umask(before_); }

private:
    mode_t before_;
};

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(SafeFile, ANewFileTakesTheUmask)
{
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    for (const Case c : {Case{022, 0644}, Case{027, 0640}, Case{077, 0600}, Case{0, 0666}}) {
        Umask mask(c.mask);
        TempDir dir;
        const int fd = safe_file_open(dir.file("page.html").c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(safe_file_commit(fd));
        EXPECT_EQ(mode_of(dir.file("page.html")), c.mode) << std::oct << c.mask;
    }
}

// Files made on several threads at once: each gets the umask's permissions,
// which a umask changed for a moment by one of them would spoil.
TEST(SafeFile, TheUmaskHoldsWhileOtherThreadsWrite)
{
    Umask mask(022);
    TempDir dir;
    constexpr int kThreads = 4;
    constexpr int kFiles = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&dir, t] {
            for (int k = 0; k < kFiles; ++k) {
                const int fd = safe_file_open(dir.file(std::to_string(t) + "_" + std::to_string(k)).c_str());
                if (fd >= 0)
                    safe_file_commit(fd);
            }
        });
    for (std::thread& w : writers)
        w.join();
    int wrong = 0, made = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++made;
        wrong += mode_of(entry.path().string()) != 0644;
    }
    EXPECT_EQ(made, kThreads * kFiles);
    EXPECT_EQ(wrong, 0);
}

TEST(SafeFile, AFailedCommitLeavesNothing)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "lost");
    // The name has become a folder meanwhile: a file cannot be renamed over it.
    ASSERT_TRUE(std::filesystem::create_directory(target));
    std::ofstream(target + "/keep") << "kept";
    EXPECT_FALSE(safe_file_commit(fd));
    EXPECT_EQ(entries(dir.path()), 1) << "only the folder";
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(text_of(target + "/keep"), "kept");
}

// A disk that fails to take the data (EIO shows only at the sync): the
// commit fails with that error, the old file stays, no temporary is left.
TEST(SafeFile, AFailedSyncFailsTheCommit)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    std::ofstream(target) << "old";
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "new");
    observe::sync_error.store(EIO);
    errno = 0;
    const bool committed = safe_file_commit(fd);
    const int error = errno;
    observe::sync_error.store(0);
    EXPECT_FALSE(committed);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(text_of(target), "old");
    EXPECT_EQ(entries(dir.path()), 1) << "only the old file";
}

// After a power failure the file is whole or absent: its data is synced
// before the rename, and its folder's entry after it.
TEST(SafeFile, TheFileAndThenItsFolderAreSynced)
{
    TempDir dir;
    const std::string target = dir.file("page.html");
    {
        std::lock_guard<std::mutex> guard(observe::lock);
        observe::synced.clear();
        observe::target_at_sync.clear();
        observe::target = target;
    }
    const int fd = safe_file_open(target.c_str());
    ASSERT_GE(fd, 0);
    put(fd, "durable");
    ASSERT_TRUE(safe_file_commit(fd));
    std::lock_guard<std::mutex> guard(observe::lock);
    observe::target.clear();
    ASSERT_EQ(observe::synced.size(), 2u);
    EXPECT_EQ(std::filesystem::path(observe::synced[0]).filename().string().rfind(".page.html.", 0), 0u)
        << observe::synced[0];
    EXPECT_FALSE(observe::target_at_sync[0]) << "the data reaches the disk before the name";
    EXPECT_EQ(std::filesystem::path(observe::synced[1]), std::filesystem::canonical(dir.path()));
    EXPECT_TRUE(observe::target_at_sync[1]) << "the folder is synced after the rename";
}

// A signal that another thread takes while a file is being created: the
// handler removes that file too. The creation is held open for a while (the
// open() above) and the signal comes meanwhile, to a thread that does not
// block it.
TEST(SafeFile, ASignalTakenByAnotherThreadRemovesAFileBeingCreated)
{
    TempDir dir;
    const std::string target = dir.file("held");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        observe::hold_creation.store(true);
        std::thread writer([&target] { safe_file_open(target.c_str()); });
        for (int waited = 0; !observe::created.load(); ++waited) {
            if (waited == 5000)
                _exit(3);  // the file was never created through open()
            usleep(1000);
        }
        kill(getpid(), SIGTERM);  // to this thread, which does not block it
        usleep(2000000);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(dir.path()), 0) << std::filesystem::directory_iterator(dir.path())->path();
}

TEST(SafeFile, MissingFolderIsAResult)
{
    TempDir dir;
    errno = 0;
    EXPECT_EQ(safe_file_open(dir.file("no/page.html").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
