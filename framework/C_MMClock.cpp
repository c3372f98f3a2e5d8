/*
 * Drives the fine clock's ticks from a Linux timerfd instead of the base clock's own wait, and
 * falls back to that wait when the timer cannot be made. The constructor arms the timer,
 * WaitForTick blocks on it, and the destructor calls Terminate before closing the descriptor.
 */
#include "C_MMClock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

CMMClock::CMMClock(int32_t clockId) : CClock(clockId, nullptr, 10, TThreadPriority::TimeCritical) {
    ClockName = "MMClock";
    FTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (FTimer >= 0) {
        itimerspec period{};
        // First expiry and interval are both 10 ms, matching the period given to the base clock.
        period.it_interval.tv_nsec = 10 * 1000 * 1000;
        period.it_value.tv_nsec = 10 * 1000 * 1000;
        timerfd_settime(FTimer, 0, &period, nullptr);
    }
}

CMMClock::~CMMClock() {
    Terminate();
    if (FTimer >= 0) ::close(FTimer);
}

bool CMMClock::WaitForTick(std::stop_token& stop) {
    if (FTimer < 0) return CClock::WaitForTick(stop);
    // Wake at each timer expiry; the short poll limit lets a stop request end the wait.
    while (!stop.stop_requested()) {
        pollfd fd{FTimer, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            uint64_t expirations = 0;
            // One read returns and clears the whole expiry count, so several missed expirations
            // still give a single tick.
            if (::read(FTimer, &expirations, sizeof expirations) == sizeof expirations)
                return !stop.stop_requested();
        }
    }
    // Reached only once a stop is requested, returning false as the in-loop path does for a stop.
    return false;
}
