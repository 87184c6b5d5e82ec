/*
 * Names the calling thread through pthreads, cutting the name to 15 bytes except on macOS.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace corvane {

void set_thread_name(const char* name) {
#if defined(__APPLE__)
    pthread_setname_np(name);
#else
    // Linux refuses a longer name outright instead of shortening it.
    const std::string cut = std::string(name).substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace corvane
