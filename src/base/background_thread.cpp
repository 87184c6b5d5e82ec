/*
 * Runs a body on a std::thread that shares one counted block (stop signal, mutex, ended flag) with
 * its owner. `start` gives the thread its own reference; `stop` raises the signal, waits for the
 * flag, then joins or detaches. Either way the owner drops its reference, and a detached thread
 * keeps the block alive until it is done.
 */
#include "base/background_thread.h"

#include <system_error>

#include "base/thread_name.h"

namespace corvane {

BackgroundThread::~BackgroundThread() { stop(); }

BackgroundThread& BackgroundThread::operator=(BackgroundThread&& other) {
    if (this != &other) {
        // Needed first: assigning over a std::thread that is still joinable ends the process
        // through std::terminate.
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Result<BackgroundThread> BackgroundThread::start(const char* name, std::function<void(const StopSignal&)> body) {
    BackgroundThread out;
    out.shared_ = std::make_shared<Shared>();
    try {
        out.thread_ = std::thread([shared = out.shared_, thread_name = std::string(name), body = std::move(body)] {
            set_thread_name(thread_name.c_str());
            body(shared->signal);
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
            shared->ended_cv.notify_all();
        });
    } catch (const std::system_error& e) {
        // With the block gone, the destructor of `out` returns early from `stop` instead of
        // waiting for, then detaching, a thread that does not exist.
        out.shared_.reset();
        return fail(std::string("cannot start thread ") + name + ": " + e.what());
    }
    return out;
}

void BackgroundThread::request_stop() {
    if (shared_) shared_->signal.raise();
}

bool BackgroundThread::stop(std::chrono::milliseconds grace) {
    if (!shared_) return true;
    shared_->signal.raise();
    bool ended;
    {
        std::unique_lock lock(shared_->mutex);
        // The flag is tested before waiting too, so a body that ended earlier costs no grace.
        ended = shared_->ended_cv.wait_for(lock, grace, [&] { return shared_->ended; });
    }
    // An ended thread has only its return left to run, so the join is immediate.
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
    shared_.reset();
    return ended;
}

}  // namespace corvane
