#pragma once

// The worker-thread frame of penpad. JThread starts a thread with a running handshake and says
// whether it runs; CPollThread calls a step again and again until the step returns nonzero or
// it is asked to stop. There is no way to kill a thread: stopping sets the stop flag, calls
// wake() so that a blocking step returns, and joins. A step that never returns keeps the stop
// waiting, so the steps bound or make wakeable every wait.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace penpad {

class JThread {
public:
    enum : int { ErrCreate = -2, ErrRunning = -5 };

    JThread() = default;
    virtual ~JThread();
    JThread(const JThread &) = delete;
    JThread &operator=(const JThread &) = delete;

    // Starts the thread and returns once it runs: 0, ErrRunning when it already runs,
    // ErrCreate when no thread can be made.
    int Start();
    bool IsRunning() const;
    // Waits until the thread has ended (nothing when it never started).
    void Join();

protected:
    virtual void Thread() = 0;
    // Called by Thread() first: the thread counts as running from here on.
    void ThreadStarted();

private:
    void run();

    mutable std::mutex runningMutex_;
    std::condition_variable runningChanged_;
    bool running_ = false;
    bool ended_ = true;
    std::mutex joinMutex_;
    std::thread thread_;
};

class CPollThread : public JThread {
public:
    // 0 when started, ErrRunning when the thread already runs, ErrCreate when it cannot start.
    int StartPolling();
    // Sets the stop flag, wakes the step and waits for the thread to end.
    void StopPolling();

protected:
    bool StopRequested() const;
    // One step of the work; nonzero ends the thread.
    virtual int Step() = 0;
    // Makes a blocking step return soon (called after the stop flag is set).
    virtual void Wake() {}

private:
    void Thread() override;

    mutable std::mutex stopMutex_;
    bool stop_ = false;
};

}  // namespace penpad
