#pragma once

// Running a program of the system without a shell, bounded in time, and never leaving a zombie.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

// The program's file, looked for in the folders of PATH when the name has no "/"; none when it is
// not there or not executable.
std::optional<std::string> find_program(const std::string& name);

enum class RunOutcome {
    not_found,    // no such program
    not_started,  // the system could not start it
    failed,       // it ended with a status other than 0, or by a signal
    timed_out,    // still running at the deadline: killed and reaped
    too_long,     // it wrote more than the limit: killed and reaped
    ok,
};

struct RunResult {
    RunOutcome outcome = RunOutcome::not_found;
    std::string output;  // standard output, when ok
};

// Runs the program (argv[0], looked for as above) with the other arguments as they are, stdin
// and stderr on /dev/null, and collects its standard output. Waits until it ends or the deadline
// passes, whichever comes first; a program still running then is killed and reaped at once.
RunResult run_and_capture(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                          std::size_t max_output);

// Starts the program with these arguments and does not wait for it: it runs on by itself, in its
// own session, and the system (not this process) reaps it. The error is one line.
Status start_detached(const std::vector<std::string>& argv);

}  // namespace corvane
