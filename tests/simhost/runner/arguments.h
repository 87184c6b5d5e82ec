#pragma once

// The program's arguments as UTF-8 text, whatever the system's own form of them.

#include <string>
#include <vector>

namespace simhost {

// Every argument after the program's name. POSIX hands them over as they are; Windows builds
// `argv` in the code page of the moment, which cannot hold every file name, so there they come
// from the wide command line instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace simhost
