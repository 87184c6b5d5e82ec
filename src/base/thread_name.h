#pragma once

namespace corvane {

// Names the calling thread for debuggers and crash reports. Linux keeps at most 15 characters,
// so longer names are cut there.
void set_thread_name(const char* name);

}  // namespace corvane
