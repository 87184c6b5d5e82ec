#pragma once

// A pipe that wakes a thread from its poll: the thread polls `read_end` beside its socket, another
// thread calls `wake`. Both ends are non-blocking and closed on exec; when no pipe could be made,
// `read_end` is -1 and `wake` does nothing.

namespace corvane {

class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // One byte into the pipe; a full pipe holds a wake-up already and the byte is not needed.
    void wake() const;
    // Reads every byte waiting, after the poll saw the read end ready.
    void drain() const;
    int read_end() const { return read_; }

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace corvane
