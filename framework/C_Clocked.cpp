/*
 * Routes a clock tick: ticks from its own clock drain the queue first, and ProcessClockEvent runs
 * only while the object is running.
 */
#include "C_Clocked.h"

CClocked::CClocked(int32_t id, bool hasThread) : CLoggable(id, hasThread) {}

bool CClocked::ProcessClockEvent(int32_t, int32_t) {
    return true;
}

bool CClocked::OnClockTick(int32_t clockId, int32_t period) {
    bool queued = true;
    if (clockId == ClockID) queued = ProcessQueue();
    // A stopped object returns the queue result, and a failed queue pass skips the event.
    if (!IsRunning()) return queued;
    if (!queued) return false;
    try {
        return ProcessClockEvent(clockId, period);
    } catch (...) {
        SetLastError("Exception while \"ProcessClockEvent\" function executing");
        return false;
    }
}
