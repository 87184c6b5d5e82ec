/*
 * Copies the arguments after the program name into strings, bytes unchanged.
 */
#include "arguments.h"

namespace simhost {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace simhost
