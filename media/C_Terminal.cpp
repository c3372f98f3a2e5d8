/*
 * Shared base for a sound terminal. It holds the stream format that SetFormat derives from a
 * payload type and hands out through getters under Lock, the static level meter arithmetic, a
 * per-terminal trace file, and codec setup through the factory's converter. Trace output goes
 * nowhere until a subclass calls OpenTrace; after that, Trace and FlushTrace write to that file
 * until CloseTrace or the destructor. Trace state has its own TraceLock, separate from Lock, so
 * writing a trace line never blocks a format read.
 */
#include "C_Terminal.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "C_Converter.h"
#include "C_Factory.h"
#include "DateTime.h"

namespace {

// Uses $HOME when it is set and non-empty, then the password database entry, then /tmp, so
// TraceFolder always gets a non-empty base.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/tmp";
}

}  // namespace

CTerminal::CTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName)
    : DeviceId(deviceId), PcmName(std::move(pcmName)), TraceEnabled(traceEnabled) {
    // Without a factory, Converter stays null and InitCoder/FreeCoder do nothing.
    if (CFactory* factory = Factory()) Converter = factory->GetConverter();
}

CTerminal::~CTerminal() {
    CloseTrace();
}

bool CTerminal::Prepare() {
    // The base has nothing to prepare and always succeeds; subclasses may override it.
    return true;
}

int32_t CTerminal::GetChannels() {
    // Lock is recursive, so a subclass method that already holds it can call these getters on the
    // same thread.
    std::lock_guard guard(Lock);
    return Channels;
}

int32_t CTerminal::GetFrameSamples() {
    std::lock_guard guard(Lock);
    return FrameSamples;
}

int32_t CTerminal::GetFramesPerSecond() {
    std::lock_guard guard(Lock);
    return FramesPerSecond;
}

int32_t CTerminal::GetSampleRate() {
    std::lock_guard guard(Lock);
    return SampleRate;
}

TWaveFormat CTerminal::GetFormat() {
    std::lock_guard guard(Lock);
    return Format;
}

std::string CTerminal::GetTraceFileName() {
    std::lock_guard guard(TraceLock);
    return TraceFileName;
}

std::string CTerminal::TraceFolder() {
    const char* value = std::getenv("XDG_STATE_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    std::string base = (value && value[0] == '/') ? value : HomeFolder() + "/.local/state";
    // Cannot be empty here: an accepted value starts with '/', and the fallback carries a suffix.
    if (base.back() != '/') base += '/';
    return base + "Sonivert/log/";
}

int32_t CTerminal::NextLevel(int32_t previous, const int16_t* samples, int32_t count,
                             int32_t divisor, int32_t stride) {
    // Null samples or a non-positive divisor or stride leave the meter unchanged; a count of 0 or
    // less gives energy 0, so the meter halves.
    if (!samples || divisor <= 0 || stride <= 0) return previous;
    int64_t energy = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t scaled =
            samples[static_cast<size_t>(i) * static_cast<size_t>(stride)] / divisor;
        energy += scaled * scaled;
    }
    // Example: samples {1000, -2000}, divisor 100 give 10² + 20² = 500. A previous value of 300
    // becomes 500, and a previous value of 800 becomes 400. An equal energy also halves.
    if (previous >= energy) return static_cast<int32_t>(std::nearbyint(previous * 0.5));
    return static_cast<int32_t>(std::min<int64_t>(energy, INT32_MAX));
}

int32_t CTerminal::LevelToDb(int32_t level) {
    // Example: 1000 gives 20 × 3 = 60, and 500 gives 53.98, rounded to 54.
    if (level < 2) return 0;
    return static_cast<int32_t>(std::nearbyint(20.0 * std::log10(static_cast<double>(level))));
}

void CTerminal::SetFormat(int32_t payloadType, int32_t channels) {
    switch (payloadType) {
        case 0:
        case 3:
        case 8:
        case 18:
            SampleRate = 8000;
            FramesPerSecond = 50;
            break;
        case 9:
        case 117:
            SampleRate = 16000;
            FramesPerSecond = 50;
            break;
        default:
            break;
    }
    // Always 20 ms of samples, whatever the payload: 8000 Hz gives 160 and 16000 Hz gives 320. An
    // unknown type keeps the previous rate and therefore the same size.
    FrameSamples = SampleRate / 50;
    Channels = channels;
    Format.FormatTag = TWaveFormat::kPcmTag;
    Format.Channels = static_cast<uint16_t>(channels);
    Format.SamplesPerSec = static_cast<uint32_t>(SampleRate);
    // Two bytes per 16-bit sample per channel: 16000 Hz stereo gives 64000 bytes per second and a
    // block of 4 bytes.
    Format.AvgBytesPerSec = static_cast<uint32_t>(SampleRate * 2 * channels);
    Format.BlockAlign = static_cast<uint16_t>(2 * channels);
    Format.BitsPerSample = 16;
    Format.ExtraSize = 0;
    // The check comes before the concatenation, so nothing is built while tracing is off.
    if (TraceEnabled) Trace("Local frq updated to: " + std::to_string(SampleRate));
}

void CTerminal::OpenTrace(const std::string& name) {
    // Checked before the lock, so a terminal without tracing never touches the trace folder.
    if (!TraceEnabled) return;
    std::lock_guard guard(TraceLock);
    try {
        namespace fs = std::filesystem;
        const std::string folder = TraceFolder();
        std::error_code error;
        // The error is ignored here. If the folder cannot be made, the listing below ends at once
        // and the open fails, which switches tracing off.
        fs::create_directories(folder, error);
        // Linux keeps no settable creation time; a trace is written only while its
        // terminal lives, so its last change tells its age.
        const auto limit =
            fs::file_time_type::clock::now() - std::chrono::hours(24 * kTraceKeepDays);
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string file = it->path().filename().string();
            // Keeps only names that begin with this terminal's name and end in ".txt". The length
            // test keeps both compares inside the string.
            if (file.size() < name.size() + 4 || file.compare(0, name.size(), name) != 0 ||
                file.compare(file.size() - 4, 4, ".txt") != 0)
                continue;
            std::error_code fileError;
            if (!it->is_regular_file(fileError)) continue;
            const auto written = fs::last_write_time(it->path(), fileError);
            // Removal failures are ignored, and a file that cannot be read or dated is left alone.
            if (!fileError && written < limit) fs::remove(it->path(), fileError);
        }
        int year, month, day, hour, minute, second, millisecond;
        DecodeDateTime(Now(), year, month, day, hour, minute, second, millisecond);
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "_%04d_%02d_%02d_%02d_%02d_%02d_%03d", year, month, day,
                      hour, minute, second, millisecond);
        TraceFileName = folder + name + stamp + ".txt";
        // Appending: two terminals of one kind made within a millisecond share the file
        // rather than cut each other's lines away.
        TraceFile.open(TraceFileName, std::ios::out | std::ios::app);
        // On failure the name is cleared, so GetTraceFileName reports empty, and every later Trace
        // returns at its first check.
        if (!TraceFile.is_open()) {
            TraceFileName.clear();
            TraceEnabled = false;
        }
    } catch (...) {
        // Any exception leaves the same state as a failed open: no file name and tracing off.
        TraceFileName.clear();
        TraceEnabled = false;
    }
}

void CTerminal::Trace(std::string_view text) {
    if (!TraceEnabled) return;
    int year, month, day, hour, minute, second, millisecond;
    DecodeDateTime(Now(), year, month, day, hour, minute, second, millisecond);
    char stamp[16];
    // The stamp is formatted before TraceLock is taken, so the lock covers only the write. Lines
    // sit in the stream's buffer until FlushTrace or close.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", hour, minute, second, millisecond);
    std::lock_guard guard(TraceLock);
    if (TraceFile.is_open()) TraceFile << stamp << '\t' << text << '\n';
}

void CTerminal::FlushTrace() {
    std::lock_guard guard(TraceLock);
    if (TraceFile.is_open()) TraceFile.flush();
}

void CTerminal::CloseTrace() {
    std::lock_guard guard(TraceLock);
    if (TraceFile.is_open()) TraceFile.close();
}

void CTerminal::InitCoder(int32_t payloadType, bool encoder) {
    // Only the two payload constants make a coder; each call to InitCoder should be matched by
    // FreeCoder with the same payload type and direction.
    if (!Converter) return;
    if (payloadType == kG729Payload) {
        encoder ? Converter->InitG729Encoder() : Converter->InitG729Decoder();
    } else if (payloadType == kG722Payload) {
        encoder ? Converter->InitG722Encoder() : Converter->InitG722Decoder();
    }
}

void CTerminal::FreeCoder(int32_t payloadType, bool encoder) {
    if (!Converter) return;
    if (payloadType == kG729Payload) {
        encoder ? Converter->FreeG729Encoder() : Converter->FreeG729Decoder();
    } else if (payloadType == kG722Payload) {
        encoder ? Converter->FreeG722Encoder() : Converter->FreeG722Decoder();
    }
}
