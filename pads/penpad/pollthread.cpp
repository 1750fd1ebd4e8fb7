/*
 * Runs a worker thread that announces its start and end through two flags under one mutex. A
 * second mutex, taken first, serialises starting and joining. The polling loop checks its stop
 * flag before each step.
 */
#include "pollthread.h"

#include <pthread.h>

#include <system_error>

namespace penpad {

JThread::~JThread()
{
    Join();
}

int JThread::Start()
{
    std::lock_guard<std::mutex> j(joinMutex_);
    {
        std::unique_lock<std::mutex> l(runningMutex_);
        if (running_ || !ended_)
            return ErrRunning;
    }
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (thread_.joinable())
        thread_.join();  // a thread that ended by itself
    {
        std::lock_guard<std::mutex> l(runningMutex_);
        // Cleared before the thread exists; otherwise the wait below could pass on the previous
        // run's end.
        ended_ = false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> l(runningMutex_);
        ended_ = true;
        return ErrCreate;
    }
    std::unique_lock<std::mutex> l(runningMutex_);
    // Testing ended_ too frees the caller when Thread() returns without calling ThreadStarted();
    // the result is still 0.
    runningChanged_.wait(l, [this] { return running_ || ended_; });
    return 0;
}

bool JThread::IsRunning() const
{
    std::lock_guard<std::mutex> l(runningMutex_);
    return running_;
}

void JThread::Join()
{
    std::lock_guard<std::mutex> j(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void JThread::ThreadStarted()
{
    std::lock_guard<std::mutex> l(runningMutex_);
    running_ = true;
    runningChanged_.notify_all();
}

void JThread::run()
{
    // named, so that the host (and the tests) can tell the pad's thread in a thread list
    pthread_setname_np(pthread_self(), "penpad-worker");
    Thread();
    std::lock_guard<std::mutex> l(runningMutex_);
    running_ = false;
    ended_ = true;
    runningChanged_.notify_all();
}

int CPollThread::StartPolling()
{
    // Checked before stop_ is cleared, so a refused start does not cancel a stop already
    // requested.
    if (IsRunning())
        return ErrRunning;
    {
        std::lock_guard<std::mutex> l(stopMutex_);
        stop_ = false;
    }
    return Start();
}

void CPollThread::StopPolling()
{
    {
        std::lock_guard<std::mutex> l(stopMutex_);
        stop_ = true;
    }
    Wake();
    Join();
}

bool CPollThread::StopRequested() const
{
    std::lock_guard<std::mutex> l(stopMutex_);
    return stop_;
}

void CPollThread::Thread()
{
    ThreadStarted();
    // A stop requested early enough ends the thread without a single step.
    while (!StopRequested())
        if (Step() != 0)
            break;
}

}  // namespace penpad
