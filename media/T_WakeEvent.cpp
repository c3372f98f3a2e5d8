/*
 * Wraps a non-blocking eventfd: Signal adds one to its counter and Clear reads it back to zero
 * without blocking; every call does nothing if creation failed.
 */
#include "T_WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

TWakeEvent::TWakeEvent() : Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeEvent::~TWakeEvent() {
    if (Fd >= 0) close(Fd);
}

void TWakeEvent::Signal() {
    if (Fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(Fd, &one, sizeof one);
}

void TWakeEvent::Clear() {
    if (Fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(Fd, &count, sizeof count);
}
