// A thread of time-critical priority that sleeps on an auto-reset signal and, each time
// it is woken and not terminated, calls its callback. The capture terminal processes its
// filled buffers on it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TNotifyThread {
public:
    using TCallback = std::function<void()>;

    explicit TNotifyThread(TCallback callback, std::string name = "NOTIFY");
    // Terminates the thread and waits for it.
    ~TNotifyThread();
    TNotifyThread(const TNotifyThread&) = delete;
    TNotifyThread& operator=(const TNotifyThread&) = delete;

    // Wakes the thread once; signals given while it is busy wake it once more.
    void Signal();
    // Asks the thread to end; it calls the callback no more.
    void Terminate();
    bool IsTerminated() const;
    // Waits for the thread to end (Terminate first).
    void WaitFor();

private:
    void Execute(std::stop_token stop);

    TCallback Callback;
    std::string Name;
    mutable std::mutex SignalLock;
    std::condition_variable_any Wake;
    bool Signalled = false;
    std::jthread Thread;  // last: it starts once everything above exists
};
