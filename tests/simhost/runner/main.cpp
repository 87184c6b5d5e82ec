// corvane-sim: flies a plug-in in the simulated host. Options and output: tests/simhost/README.md.

#include <fstream>
#include <iostream>

#include "arguments.h"
#include "corvane/build_config.h"
#include "runner.h"

#ifndef SIMHOST_WIDGETS_LIB
// Used when the build supplies no path; it leaves the option empty.
#define SIMHOST_WIDGETS_LIB ""
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args = simhost::utf8_arguments(argc, argv);
    // Looked for before parsing, so help and version work even beside invalid options. They also
    // match where the word stands as another option's value.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << simhost::usage();
            return simhost::exit_ok;
        }
        if (a == "--version") {
            std::cout << "corvane-sim " << corvane::version << "\n";
            return simhost::exit_ok;
        }
    }
    auto options = simhost::parse_options(args);
    if (!options.ok()) {
        std::cerr << "corvane-sim: " << options.error() << "\n" << simhost::usage();
        return simhost::exit_usage;
    }
    // The command line wins over the path built in.
    if (options->widgets_lib.empty()) options->widgets_lib = SIMHOST_WIDGETS_LIB;
    if (options->out_file.empty()) return simhost::run_session(options.value(), std::cout);
    // Opened before the session starts, so an unwritable file is reported without loading the
    // plug-in. An existing file is emptied.
    std::ofstream out(options->out_file, std::ios::trunc);
    if (!out) {
        std::cerr << "corvane-sim: cannot write " << options->out_file << "\n";
        return simhost::exit_usage;
    }
    return simhost::run_session(options.value(), out);
}
