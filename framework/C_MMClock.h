// The fine clock: a 10 ms timer at time-critical priority. Only server-side file
// sessions would use it; the user agent never does.
#pragma once

#include "C_Clock.h"

class CMMClock : public CClock {
public:
    explicit CMMClock(int32_t clockId);
    ~CMMClock() override;

protected:
    bool WaitForTick(std::stop_token& stop) override;

private:
    int FTimer = -1;  // timerfd on CLOCK_MONOTONIC
};
