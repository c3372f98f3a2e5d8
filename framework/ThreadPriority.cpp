/*
 * Adjusts the calling thread's scheduling and name through POSIX threads on Linux.
 */
#include "ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

void SetCurrentThreadPriority(TThreadPriority priority) {
    // Only the two highest levels change anything; every lower level leaves the thread's
    // scheduling as it is.
    if (priority != TThreadPriority::TimeCritical && priority != TThreadPriority::Highest) return;
    sched_param param{};
    param.sched_priority = priority == TThreadPriority::TimeCritical ? 10 : 5;
    // Refused without the right to real-time scheduling: then normal priority it is.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void SetCurrentThreadName(const char* name) {
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    // strncpy leaves no terminator when the name fills the buffer, and Linux accepts at most 15
    // characters plus the terminator.
    shortName[sizeof shortName - 1] = 0;
    pthread_setname_np(pthread_self(), shortName);
}
