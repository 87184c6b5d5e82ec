/*
 * Asks the system for the calling thread's processor time and the process's peak memory.
 */
#include "process_usage.h"

#include <sys/resource.h>
#include <time.h>

namespace simhost {

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long long peak_memory_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux already counts ru_maxrss in KiB.
    return static_cast<long long>(usage.ru_maxrss);
}

}  // namespace simhost
