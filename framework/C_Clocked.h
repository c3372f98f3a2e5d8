// A loggable object that receives clock ticks: on each of its ticks its queue is
// processed in the clock's thread, then its own ProcessClockEvent runs.
#pragma once

#include "C_Loggable.h"

class CClocked : public CLoggable {
public:
    CClocked(int32_t id, bool hasThread);

    virtual bool ProcessClockEvent(int32_t clockId, int32_t period);
    // Called by the clock for each due tick.
    virtual bool OnClockTick(int32_t clockId, int32_t period);
    void SetClockID(int32_t clockId) { ClockID = clockId; }
    int32_t GetClockID() const { return ClockID; }

protected:
    int32_t ClockID = 0;  // the clock this object listens to
};
