// SPDX-License-Identifier: GPL-3.0-or-later
#include "process.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Runs a program as a child process with a deadline, and provides scratch folders and small file
// and text helpers. run_program builds the environment and arguments, spawns the child in its own
// process group, drains both output pipes to end of file, then reaps the child and turns its wait
// status into a result. One deadline covers draining and reaping. A failed spawn is reported in
// the result, whereas a failing pipe, scratch folder or file write throws.
extern char** environ;

namespace {

// Marks the descriptor closed with -1, so closing again does nothing and the read loop can tell
// which pipes are still open.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      double timeout_seconds, const std::string& workdir, int timeout_signal)
{
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    for (const auto& extra : extra_env) {
        // The name keeps its '=', so "HOME=/x" replaces an inherited "HOME=" entry but leaves
        // "HOMEPAGE=" alone.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        env_strings.push_back(extra);
    }
    // These pointers refer into env_strings, which must not change until the spawn; posix_spawn
    // needs both arrays to end in a null pointer.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The change happens before the program is executed, so a relative argv[0] is looked up from
    // workdir.
    if (!workdir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child leader of a new group numbered by its pid; kill(-pid) then reaches
    // its descendants but not the test.
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent held these write ends, the reads below would never see end of file.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    // posix_spawn returns the error number itself; status stays -1.
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    int wstatus = 0;
    // Sends the timeout signal and reaps the child; one that outlives a
    // gentler signal by the grace time is killed.
    auto stop_child = [&] {
        ::kill(-pid, timeout_signal);
        result.timed_out = true;
        if (timeout_signal != SIGKILL) {
            const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                // Once reaped, the pid is no longer ours, so this returns before the final kill
                // and wait.
                if (::waitpid(pid, &wstatus, WNOHANG) == pid)
                    return;
                if (std::chrono::steady_clock::now() > grace)
                    break;
                ::usleep(2000);
            }
            ::kill(-pid, SIGKILL);
        }
        ::waitpid(pid, &wstatus, 0);
    };
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    // Both pipes are read together, since a child blocked on one full pipe would never finish the
    // other.
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stop_child();
            break;
        }
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                // Maps a poll slot back to its stream: with only standard error open, slot 0 holds
                // stream 1.
                which[n++] = i;
            }
        // An interrupted poll goes round again with the time left recomputed; the cap of 1000 ms
        // also keeps long timeouts within int.
        if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000))) < 0)
            continue;
        for (int k = 0; k < n; ++k) {
            // A closed pipe may report only POLLHUP; the read then returns 0 and the descriptor is
            // closed.
            if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(p[k].fd, buffer, sizeof buffer);
            if (got > 0)
                sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
            else
                close_fd(fds[which[k]]);
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    // The status is fixed at 137 here, even if the child had exited by itself while a descendant
    // kept a pipe open.
    if (result.timed_out && timeout_signal == SIGKILL) {
        result.status = 128 + SIGKILL;
        return result;
    }
    // The pipes closed; the child is ending. Wait for it within the deadline.
    while (!result.timed_out) {
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            stop_child();
            break;
        }
        ::usleep(2000);
    }
    // Exit code 3 gives 3; death by signal 15 gives 143.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    return result;
}

std::string program_path(const std::string& name)
{
    return std::string(SUITE_BINARY_DIR) + "/" + name + "/" + name;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/roomtools-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> other_files(const std::string& folder, const std::vector<std::string>& known)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        // Paths are compared as text, so known must spell them as folder, "/" and name, as
        // TempDir::file does.
        if (std::find(known.begin(), known.end(), path) == known.end())
            found.push_back(path);
    }
    return found;
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_lines(const std::string& text)
{
    // "a\n\nb\n" gives "a", "" and "b": a final newline adds no empty line, and empty text gives
    // none.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
