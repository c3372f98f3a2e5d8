/*
 * Converts between civil dates and TDateTime values (days since 1899-12-30 plus a day fraction)
 * using integer day arithmetic, and routes Now and GetTickCount through an optional process-wide
 * ITimeSource. Encoding and decoding share DaysFromCivil, CivilFromDays and kEpochOffset, and
 * every formatter decodes first, so all text forms round alike. SetTimeSource may swap the source
 * at any time; readers see it on their next call.
 */
#include "DateTime.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<ITimeSource*> g_TimeSource{nullptr};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years start in March so February 29 is the year's last day; with 400-year eras of 146097
    // days, 1970-01-01 traces to era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    // The inverse of DaysFromCivil: shift to the March-based count, split off eras, then year of
    // era and day of year; shifted months 10 and 11 are January and February of the next civil
    // year.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// Equals -25569, so 1970-01-01 encodes as 25569.0.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

uint32_t RealTickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Truncated to 32 bits, the count wraps about every 49.7 days.
    return static_cast<uint32_t>(ms.count());
}

}  // namespace

TManualTimeSource::TManualTimeSource(uint32_t tick, TDateTime now) : FTick(tick), FNow(now) {}

uint32_t TManualTimeSource::TickCount() {
    return FTick;
}

TDateTime TManualTimeSource::Now() {
    return FNow;
}

void TManualTimeSource::Advance(uint32_t milliseconds) {
    FTick += milliseconds;
    // 43200000 ms adds 0.5 days, keeping Now in step with the tick count.
    FNow.store(FNow.load() + milliseconds / 86400000.0);
}

uint32_t GetTickCount() {
    ITimeSource* source = g_TimeSource.load(std::memory_order_acquire);
    // The acquire load pairs with the release store in SetTimeSource, so a source installed on one
    // thread is seen fully built by another.
    return source ? source->TickCount() : RealTickCount();
}

TDateTime Now() {
    ITimeSource* source = g_TimeSource.load(std::memory_order_acquire);
    return source ? source->Now() : TimePointToDateTime(std::chrono::system_clock::now());
}

void SetTimeSource(ITimeSource* source) {
    g_TimeSource.store(source, std::memory_order_release);
}

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point point) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(ms % 1000));
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kEpochOffset;
    const double fraction =
        (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
    return static_cast<double>(days) + fraction;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond) {
    // NaN, infinities and values outside this range decode as 0, which is 1899-12-30 00:00:00.000.
    if (!std::isfinite(value) || value > 2958465.0 || value < -693593.0) value = 0;
    // Round to whole milliseconds first so 23:59:59.9996 does not print as 24:00.
    int64_t totalMs = static_cast<int64_t>(std::llround(value * 86400000.0));
    int64_t days = totalMs / 86400000;
    int64_t msOfDay = totalMs % 86400000;
    // Division truncates toward zero, so a negative value takes back one day: -0.25 gives
    // -21600000 ms, then day -1 at 64800000 ms, that is 1899-12-29 18:00.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    CivilFromDays(days + kEpochOffset, year, month, day);
    hour = static_cast<int>(msOfDay / 3600000);
    minute = static_cast<int>(msOfDay / 60000 % 60);
    second = static_cast<int>(msOfDay / 1000 % 60);
    millisecond = static_cast<int>(msOfDay % 1000);
}

std::string FormatLogTime(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%02d/%02d/%02d %02d.%02d.%02d.%03d", y % 100, mo, d, h,
                  mi, s, ms);
    return buffer;
}

std::string FormatShortDateTimeFull(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%02d/%02d/%02d %02d.%02d.%02d", d, mo, y % 100, h, mi, s);
    return buffer;
}

std::string FormatShortDateTime(TDateTime value) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    if (h == 0 && mi == 0 && s == 0 && ms == 0) {
        char buffer[20];
        std::snprintf(buffer, sizeof buffer, "%02d/%02d/%02d", d, mo, y % 100);
        return buffer;
    }
    return FormatShortDateTimeFull(value);
}

bool ParseShortDateTime(const std::string& text, TDateTime& value) {
    int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // %c catches any text after the seconds and makes seven fields, which is refused, as are
    // counts of 4 or 5.
    int fields =
        std::sscanf(text.c_str(), "%2d/%2d/%4d %2d.%2d.%2d%c", &d, &mo, &y, &h, &mi, &s, &tail);
    if (fields != 3 && fields != 6) return false;
    // A date followed by a space but no readable time is refused rather than read as midnight.
    if (fields == 3 && text.find(' ') != std::string::npos) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 0 || h > 23 || mi > 59 || s > 59 || h < 0 ||
        mi < 0 || s < 0)
        return false;
    // 24 reads as 2024 and 75 as 1975; years of 100 and above are kept as given.
    if (y < 100) y += y < 50 ? 2000 : 1900;  // two-digit years as the short form writes them
    value = EncodeDateTime(y, mo, d, h, mi, s, 0);
    return true;
}
