/*
 * Collects lines from many threads in one vector behind a mutex and hands the whole vector over at
 * once.
 */
#include "base/log_queue.h"

#include <mutex>

namespace corvane {
namespace {

struct PendingLog {
    std::mutex mutex;
    std::vector<std::string> lines;
};

PendingLog& pending_log() {
    static PendingLog* log = new PendingLog;  // lives for the process, also past static destruction
    return *log;
}

}  // namespace

void queue_log(std::string text) {
    PendingLog& log = pending_log();
    std::lock_guard lock(log.mutex);
    log.lines.push_back(std::move(text));
}

std::vector<std::string> take_pending_log() {
    PendingLog& log = pending_log();
    std::vector<std::string> lines;
    std::lock_guard lock(log.mutex);
    // Swapping with an empty vector keeps the lock for a few pointer moves, so writers hardly
    // wait.
    lines.swap(log.lines);
    return lines;
}

}  // namespace corvane
