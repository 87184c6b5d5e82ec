#include "keydlg/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends are closed in every program this process starts, unless handed over.
bool make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int k = 0; k < 2; ++k) ::fcntl(fds[k], F_SETFD, FD_CLOEXEC);
    return true;
}

int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// Waits for the child until the deadline; kills and reaps it when it is still there then.
// Returns its wait status, or none when it had to be killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // No child to wait for: the host has children reaped for it (SIGCHLD ignored), and this
        // one is gone already; its status is lost, so it counts as having succeeded.
        if (done < 0 && errno == ECHILD) return 0;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto runnable = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env != nullptr && *path_env != '\0' ? path_env : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (runnable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

RunResult run_and_capture(const std::vector<std::string>& argv, Clock::time_point deadline, std::size_t max_output) {
    RunResult result;
    if (argv.empty()) return result;
    const std::optional<std::string> program = find_program(argv[0]);
    if (!program) return result;

    result.outcome = RunOutcome::not_started;
    int out[2];
    if (!make_pipe(out)) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv = c_args(args);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }

    // Read until the end of its output, the limit or the deadline.
    bool ended = false, too_long = false;
    char buffer[4096];
    while (!ended && !too_long) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // deadline
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
        } else if (result.output.size() + static_cast<std::size_t>(n) > max_output) {
            too_long = true;
        } else {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    // A child that closed its output is given what is left of the time to exit.
    const std::optional<int> status = reap(pid, too_long ? Clock::now() : deadline);
    if (too_long) {
        result.outcome = RunOutcome::too_long;
    } else if (!status) {
        result.outcome = RunOutcome::timed_out;
    } else if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        result.outcome = RunOutcome::ok;
        return result;
    } else {
        result.outcome = RunOutcome::failed;
    }
    result.output.clear();
    return result;
}

Status start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("nothing to start");
    const std::optional<std::string> program = find_program(argv[0]);
    if (!program) return fail(argv[0] + " not found");

    // Everything the children use is made before forking: after fork only async-signal-safe
    // calls are allowed in a process with threads.
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv = c_args(args);
    int report[2];
    if (!make_pipe(report)) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));

    // Fork twice: the middle process exits at once and is reaped here, so the program itself
    // becomes the init process's child and never stays behind as a zombie of ours.
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t program_pid = ::fork();
        if (program_pid == 0) {
            ::setsid();
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
            ::execve(program->c_str(), c_argv.data(), environ);
            const int error = errno;  // only reached when the program could not be run
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        if (program_pid < 0) {
            const int error = errno;
            (void)!::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The report pipe closes when the program has been replaced by the one started (or failed):
    // both happen at once, so this wait is short; it is bounded all the same.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    int error = 0;
    std::size_t got = 0;
    char* into = reinterpret_cast<char*>(&error);
    while (got < sizeof error) {
        pollfd p{report[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, millis_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(report[0], into + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (got == sizeof error) return fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
    return {};
}

}  // namespace corvane
