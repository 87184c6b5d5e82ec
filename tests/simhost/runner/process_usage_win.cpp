/*
 * Asks Windows for the calling thread's processor time and the process's peak working set. A
 * failed query gives 0 instead of an error.
 */
#include "process_usage.h"

#include <windows.h>
#include <psapi.h>

namespace simhost {

namespace {

// A FILETIME's 100-nanosecond count.
double ticks(const FILETIME& t) {
    // The two 32-bit halves are joined as an integer before the conversion.
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

double thread_cpu_us() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
    // Ten 100-nanosecond ticks make one microsecond.
    return (ticks(kernel) + ticks(user)) / 10.0;
}

long long peak_memory_kb() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace simhost
