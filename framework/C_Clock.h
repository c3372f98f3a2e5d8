// A thread that wakes at a fixed period and calls each registered listener whose own
// period has run down. Tests drive it by hand: a clock that is never started ticks
// only when DoClock is called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ThreadPriority.h"

class CClocked;
class CTxtLogger;

// One registration.
struct TClockListener {
    CClocked* Listener = nullptr;  // empty when the entry is free
    int32_t Period = 0;            // milliseconds
    int32_t Countdown = 0;         // milliseconds left before the next call
    std::string ListenerName;
    bool Enabled = false;
    bool Free = true;
    int32_t ListenerID = 0;
};

class CClock {
public:
    // `mainLock` guards the main list and every listener call; it may be absent.
    CClock(int32_t clockId, std::recursive_mutex* mainLock, int32_t tickPeriod,
           TThreadPriority priority);
    virtual ~CClock();
    CClock(const CClock&) = delete;
    CClock& operator=(const CClock&) = delete;

    // Starts the thread; a clock that is not started ticks only through DoClock.
    void Start();
    // Ends and joins the thread; safe to call twice.
    void Terminate();

    bool AddClockListener(CClocked* listener, int32_t period);
    bool EnableClockListener(CClocked* listener);
    bool DisableClockListener(CClocked* listener);
    bool RemoveClockListener(CClocked* listener);
    // One tick.
    void DoClock();

    std::string TakeLastError();
    int32_t GetClockID() const { return ClockID; }
    int32_t GetTickPeriod() const { return TickPeriod; }
    void SetClockName(const std::string& name) { ClockName = name; }
    std::string GetClockName() const { return ClockName; }

    // Running maxima.
    uint32_t MaxTickMs() const { return FMaxTickMs; }
    int32_t MaxActive() const { return FMaxActive; }
    int32_t MaxCalls() const { return FMaxCalls; }

protected:
    // Blocks until the next tick is due; false when the thread should end.
    virtual bool WaitForTick(std::stop_token& stop);
    void SetLastError(const std::string& text);
    void WriteLog(int32_t id, const std::string& text);

    int32_t CompactCountdown = 200;
    int32_t ClockID;
    int32_t TickPeriod;
    std::recursive_mutex* MainLock;
    std::recursive_mutex PendingLock;
    std::vector<TClockListener> Pending;
    std::vector<TClockListener> Main;
    CTxtLogger* Logger = nullptr;
    std::string ClockName = "Clock";
    TThreadPriority Priority;
    std::mutex WakeLock;
    std::condition_variable_any WakeEvent;

private:
    void Run(std::stop_token stop);
    bool SetEnabled(CClocked* listener, bool enabled);
    void LockMain();
    void UnlockMain();

    std::mutex FErrorLock;
    std::string FLastError;
    uint32_t FMaxTickMs = 0;
    int32_t FMaxActive = 0;
    int32_t FMaxCalls = 0;
    std::jthread Thread;
};
