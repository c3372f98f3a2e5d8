// Date-time values and the millisecond tick count, with a replaceable time source so
// that tests can move time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// Days since 1899-12-30 in local time; the fraction is the time of day.
using TDateTime = double;

// Where the process reads "now" and the millisecond tick count from.
class ITimeSource {
public:
    virtual ~ITimeSource() = default;
    // Milliseconds since an arbitrary start, wrapping at 32 bits.
    virtual uint32_t TickCount() = 0;
    virtual TDateTime Now() = 0;
};

// A time source that only moves when told to; for tests.
class TManualTimeSource : public ITimeSource {
public:
    explicit TManualTimeSource(uint32_t tick = 1000, TDateTime now = 46000.5);
    uint32_t TickCount() override;
    TDateTime Now() override;
    void Advance(uint32_t milliseconds);

private:
    // Advanced by a test's thread while socket and clock threads read it.
    std::atomic<uint32_t> FTick;
    std::atomic<TDateTime> FNow;
};

uint32_t GetTickCount();
TDateTime Now();
// Replaces the process-wide time source; nullptr restores the real clocks.
void SetTimeSource(ITimeSource* source);

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point point);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond);

// "yy/mm/dd hh.nn.ss.zzz", the log line time stamp.
std::string FormatLogTime(TDateTime value);
// "dd/mm/yy hh.nn.ss", the process-wide short form; a time of exactly midnight gives
// the date alone.
std::string FormatShortDateTime(TDateTime value);
// The short form with the time always present.
std::string FormatShortDateTimeFull(TDateTime value);
// Reads the short form back ("dd/mm/yy", optionally followed by " hh.nn.ss").
bool ParseShortDateTime(const std::string& text, TDateTime& value);
