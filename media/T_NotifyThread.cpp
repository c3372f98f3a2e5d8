/*
 * Runs the callback on its own time-critical thread each time Signal raises the flag under
 * SignalLock; Execute lowers the flag before calling back, so a signal raised during a call runs
 * it once more, and a stop request ends both the wait and the loop.
 */
#include "T_NotifyThread.h"

#include "ThreadPriority.h"

TNotifyThread::TNotifyThread(TCallback callback, std::string name)
    : Callback(std::move(callback)), Name(std::move(name)) {
    Thread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TNotifyThread::~TNotifyThread() {
    Terminate();
    WaitFor();
}

void TNotifyThread::Signal() {
    {
        std::lock_guard guard(SignalLock);
        Signalled = true;
    }
    Wake.notify_one();
}

void TNotifyThread::Terminate() {
    Thread.request_stop();
}

bool TNotifyThread::IsTerminated() const {
    return Thread.get_stop_token().stop_requested();
}

void TNotifyThread::WaitFor() {
    // A thread cannot join itself (std::thread throws), so a call made from within the callback
    // returns without waiting.
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

void TNotifyThread::Execute(std::stop_token stop) {
    SetCurrentThreadName(Name.c_str());
    SetCurrentThreadPriority(TThreadPriority::TimeCritical);
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(SignalLock);
            // The stop request wakes the wait as well.
            if (!Wake.wait(lock, stop, [this] { return Signalled; })) break;
            Signalled = false;
        }
        // A stop can come together with a signal; the stop wins and the callback is not called.
        if (stop.stop_requested()) break;
        try {
            if (Callback) Callback();
        } catch (...) {
            // The callback reports its own failures; the thread lives on.
        }
    }
}
