#pragma once

// What the running process costs, as the system counts it.

namespace simhost {

// Processor time of the calling thread, microseconds: unlike the wall clock, it leaves out the
// time the machine gave to other programs.
double thread_cpu_us();

// The most memory the process has held at once (resident set / peak working set), KiB.
long long peak_memory_kb();

}  // namespace simhost
