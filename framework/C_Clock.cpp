/*
 * Drives periodic callbacks from one thread. Registrations land in the Pending list under
 * PendingLock, and each DoClock moves them into Main, which is guarded by the optional shared main
 * lock that is also held around every listener call. Each Main entry counts its own period down by
 * TickPeriod per tick and, when it runs out, calls OnClockTick if the entry is enabled. Enable,
 * disable and remove search both lists, and failures leave a text that TakeLastError hands out
 * once.
 */
#include "C_Clock.h"

#include <exception>

#include "C_Clocked.h"
#include "C_Factory.h"
#include "C_TxtLogger.h"
#include "DateTime.h"

CClock::CClock(int32_t clockId, std::recursive_mutex* mainLock, int32_t tickPeriod,
               TThreadPriority priority)
    : ClockID(clockId), TickPeriod(tickPeriod), MainLock(mainLock), Priority(priority) {
    // The pending list starts with ten free slots. The logger is fetched once, so a clock built
    // before any factory never logs.
    Pending.resize(10);
    if (CFactory* factory = Factory()) Logger = factory->GetLogger();
}

CClock::~CClock() {
    Terminate();
}

void CClock::Start() {
    if (!Thread.joinable()) Thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// The stop request plus notify ends a running wait at once instead of after the rest of the tick
// period.
void CClock::Terminate() {
    if (Thread.joinable()) {
        Thread.request_stop();
        WakeEvent.notify_all();
        Thread.join();
    }
}

// Without a main lock both are no-ops and Main has no guard.
void CClock::LockMain() {
    if (MainLock) MainLock->lock();
}

void CClock::UnlockMain() {
    if (MainLock) MainLock->unlock();
}

void CClock::SetLastError(const std::string& text) {
    std::lock_guard guard(FErrorLock);
    FLastError = text;
}

std::string CClock::TakeLastError() {
    std::lock_guard guard(FErrorLock);
    std::string text;
    text.swap(FLastError);
    return text;
}

void CClock::WriteLog(int32_t id, const std::string& text) {
    if (Logger) Logger->WriteLine(ClockName, Now(), id, text);
}

bool CClock::WaitForTick(std::stop_token& stop) {
    std::unique_lock lock(WakeLock);
    // The predicate is always false, so notifications and spurious wakeups only resume waiting;
    // the wait ends after the full period or on a stop request.
    WakeEvent.wait_for(lock, stop, std::chrono::milliseconds(TickPeriod), [] { return false; });
    return !stop.stop_requested();
}

void CClock::Run(std::stop_token stop) {
    SetCurrentThreadName(ClockName.c_str());
    SetCurrentThreadPriority(Priority);
    while (WaitForTick(stop))
        DoClock();
}

// There is no check for an existing registration, so adding the same listener twice yields two
// entries. The entry starts disabled with a full countdown, and the listener's name and ID are
// cached for logs written after it is gone.
bool CClock::AddClockListener(CClocked* listener, int32_t period) {
    if (!listener) {
        SetLastError("Listener not found.");
        return false;
    }
    std::lock_guard guard(PendingLock);
    TClockListener* entry = nullptr;
    for (TClockListener& candidate : Pending)
        if (candidate.Free) {
            entry = &candidate;
            break;
        }
    if (!entry) {
        const size_t used = Pending.size();
        Pending.resize(used + 10);
        entry = &Pending[used];
    }
    entry->Listener = listener;
    entry->Period = period;
    entry->Countdown = period;
    entry->Enabled = false;
    entry->Free = false;
    entry->ListenerName = listener->GetName();
    entry->ListenerID = listener->GetID();
    return true;
}

// Searches main, then pending, then main again; a miss records an error text even when a later
// search succeeds.
bool CClock::SetEnabled(CClocked* listener, bool enabled) {
    try {
        auto setIn = [&](std::vector<TClockListener>& list) {
            for (TClockListener& entry : list)
                if (!entry.Free && entry.Listener == listener) {
                    entry.Enabled = enabled;
                    return true;
                }
            return false;
        };
        {
            LockMain();
            const bool found = setIn(Main);
            UnlockMain();
            if (found) return true;
        }
        SetLastError("listener not found into main list");
        {
            std::lock_guard guard(PendingLock);
            if (setIn(Pending)) return true;
        }
        SetLastError("listener not found into pending list");
        // The entry may have moved from the pending list to the main list meanwhile.
        LockMain();
        const bool found = setIn(Main);
        UnlockMain();
        return found;
    } catch (...) {
        SetLastError("Exception");
        return false;
    }
}

bool CClock::EnableClockListener(CClocked* listener) {
    return SetEnabled(listener, true);
}

bool CClock::DisableClockListener(CClocked* listener) {
    return SetEnabled(listener, false);
}

bool CClock::RemoveClockListener(CClocked* listener) {
    try {
        auto removeFrom = [&](std::vector<TClockListener>& list) {
            for (TClockListener& entry : list)
                if (!entry.Free && entry.Listener == listener) {
                    // The slot is reset in place rather than erased, so positions in Main stay
                    // stable for a DoClock loop paused between listener calls.
                    entry = TClockListener{};
                    return true;
                }
            return false;
        };
        LockMain();
        const bool inMain = removeFrom(Main);
        UnlockMain();
        if (inMain) return true;
        SetLastError("Listener not found.");
        std::lock_guard guard(PendingLock);
        if (removeFrom(Pending)) return true;
        SetLastError("Listener not found.");
        return false;
    } catch (...) {
        SetLastError("Exception on \"RemoveClockListener\"");
        return false;
    }
}

void CClock::DoClock() {
    // Whether this tick holds the main lock, so that an error cannot leave it held.
    bool mainHeld = false;
    try {
        const uint32_t tickStart = GetTickCount();
        // 1. New registrations join the main list.
        LockMain();
        mainHeld = true;
        {
            std::lock_guard guard(PendingLock);
            // The pending vector keeps its size. Each moved entry goes to the first free Main slot
            // or the end, and its pending slot is freed.
            for (TClockListener& entry : Pending) {
                if (entry.Free) continue;
                bool placed = false;
                for (TClockListener& slot : Main)
                    if (slot.Free) {
                        slot = entry;
                        placed = true;
                        break;
                    }
                if (!placed) Main.push_back(entry);
                entry = TClockListener{};
            }
        }
        // 2. Now and then trim the free entries off the end.
        if (CompactCountdown > 0) {
            // Compaction runs every 201st tick: the counter takes 200 ticks to reach zero, and the
            // next tick compacts and reloads it. Only trailing free entries go, so live entries
            // keep their positions.
            --CompactCountdown;
        } else {
            CompactCountdown = 200;
            while (!Main.empty() && Main.back().Free)
                Main.pop_back();
        }
        // 3. Call the listeners that are due. The lock is released between two calls so
        // that other threads get a chance; entries are never moved meanwhile.
        int32_t active = 0, calls = 0;
        for (size_t index = 0; index < Main.size(); ++index) {
            TClockListener& entry = Main[index];
            if (entry.Free) continue;
            ++active;
            bool call = false;
            // Example with Period 500 and TickPeriod 20: after 25 ticks Countdown reaches 0, is
            // reloaded to 500 and the listener is called if enabled. Disabled entries keep
            // counting, and an entry registered with a period of 0 or less is never called.
            if (entry.Countdown > 0) {
                entry.Countdown -= TickPeriod;
                if (entry.Countdown < 1) {
                    entry.Countdown = entry.Period;
                    call = entry.Enabled;
                }
            }
            if (call) {
                ++calls;
                CClocked* listener = entry.Listener;
                // Copied before the call, since the listener may remove its own entry during it
                // through the recursive main lock.
                const std::string name = entry.ListenerName;
                const int32_t listenerId = entry.ListenerID;
                const uint32_t callStart = GetTickCount();
                try {
                    listener->OnClockTick(ClockID, entry.Period);
                } catch (...) {
                    try {
                        // The listener is dropped from the clock for good.
                        if (index < Main.size() && Main[index].Listener == listener)
                            Main[index] = TClockListener{};
                        WriteLog(ClockID,
                                 "Exception " + name + " at index: " + std::to_string(index));
                    } catch (...) {
                        WriteLog(ClockID, "Exception on Exception handling " + name +
                                              " at index: " + std::to_string(index));
                    }
                }
                // Unsigned subtraction gives the right duration even across a wrap of the tick
                // counter.
                const uint32_t took = GetTickCount() - callStart;
                if (took > 500)
                    WriteLog(listenerId, "Warning!! Listner " + name +
                                             " -> processing time: " + std::to_string(took));
                // mainHeld is cleared before unlocking so the outer handler never unlocks a lock
                // this tick does not hold.
                mainHeld = false;
                UnlockMain();
                LockMain();
                mainHeld = true;
            }
        }
        mainHeld = false;
        UnlockMain();
        // 4. Statistics.
        const uint32_t tickTook = GetTickCount() - tickStart;
        if (tickTook > FMaxTickMs) FMaxTickMs = tickTook;
        if (active > FMaxActive) FMaxActive = active;
        if (calls > FMaxCalls) FMaxCalls = calls;
    } catch (...) {
        if (mainHeld) UnlockMain();
        WriteLog(ClockID, "Exception external");
    }
}
