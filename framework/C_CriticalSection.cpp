/*
 * Wraps a recursive mutex with a depth counter and logs its life cycle through the optional
 * logger.
 */
#include "C_CriticalSection.h"

#include "C_TxtLogger.h"
#include "DateTime.h"

CCriticalSection::CCriticalSection(int32_t tag, CTxtLogger* logger) : Tag(tag), Logger(logger) {
    WriteLog("Create");
}

CCriticalSection::~CCriticalSection() {
    WriteLog("Destroy");
}

void CCriticalSection::WriteLog(const std::string& text) {
    if (Logger) Logger->WriteLine("LockData", Now(), Tag, text);
}

void CCriticalSection::Acquire() {
    Lock.lock();
    ++Depth;
}

void CCriticalSection::Release() {
    // fetch_sub returns the old depth. At 0 the counter would go to -1, so it is restored to 0,
    // the message shows -1 and the mutex is left alone.
    const int32_t before = Depth.fetch_sub(1);
    if (before == 0) {
        // Unbalanced: nothing to leave, only the warning.
        WriteLog("Warning - Release (" + std::to_string(before - 1) + ")");
        Depth = 0;
        return;
    }
    Lock.unlock();
}

void CCriticalSection::Release(const std::string& caller) {
    const int32_t before = Depth.fetch_sub(1);
    if (before == 0) {
        WriteLog("Warning - Release - " + caller + " (" + std::to_string(before - 1) + ")");
        Depth = 0;
        return;
    }
    Lock.unlock();
}
