// The seven-step thread priority scale, mapped onto Linux scheduling.
#pragma once

enum class TThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

// Applies to the calling thread. Time-critical asks for real-time scheduling and quietly
// stays at normal priority when that is not permitted.
void SetCurrentThreadPriority(TThreadPriority priority);
// Names the calling thread for debuggers and `top` (cut to 15 characters).
void SetCurrentThreadName(const char* name);
