// A terminal wraps one sound device in one direction. This base holds what capture and
// playback share: the device number, the lock, the shared codec converter, the stream
// format for the call's payload type, the level meter arithmetic and a private trace
// file.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "C_Object.h"
#include "T_WaveFormat.h"

class CConverter;

class CTerminal : public CObject {
public:
    static constexpr int32_t kDefaultDevice = -1;
    static constexpr int32_t kDefaultCommunicationDevice = -2;
    static constexpr int32_t kG722Payload = 9;
    static constexpr int32_t kG729Payload = 18;
    static constexpr int kTraceKeepDays = 7;

    // `deviceId`: a device number of the enumeration, or -1 / -2 for the default device.
    // `pcmName`, when given, is the device itself: the number then only names it in
    // traces, since devices plugged in later shift the numbers.
    CTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName = {});
    ~CTerminal() override;

    virtual bool Prepare();
    virtual bool Start(int32_t payloadType, int32_t channels) = 0;
    virtual bool Stop() = 0;

    int32_t GetDeviceId() const { return DeviceId; }
    // Empty for a terminal opened by device number.
    const std::string& GetPcmName() const { return PcmName; }
    int32_t GetPayloadType() const { return PayloadType; }
    int32_t GetChannels();
    int32_t GetFrameSamples();
    int32_t GetFramesPerSecond();
    int32_t GetSampleRate();
    TWaveFormat GetFormat();
    bool IsTraceEnabled() const { return TraceEnabled; }
    // Empty while tracing is off.
    std::string GetTraceFileName();
    // Writes out the trace lines kept in memory.
    void FlushTrace();

    // $XDG_STATE_HOME/Sonivert/log/ (default ~/.local/state/Sonivert/log/), ending with '/'.
    static std::string TraceFolder();
    // The level meter step shared by both directions: e = the sum of
    // (sample div `divisor`)² over `count` samples taken `stride` apart; the meter becomes
    // e when that is above the previous value, else half the previous value.
    static int32_t NextLevel(int32_t previous, const int16_t* samples, int32_t count,
                             int32_t divisor, int32_t stride = 1);
    // 0 below 2, else 20 × log10(level) rounded.
    static int32_t LevelToDb(int32_t level);

protected:
    // Rate and frame size for the payload type (8000 Hz for 0, 3, 8 and 18, 16000 Hz for
    // 9 and 117; other types keep the current rate), then the format for `channels`.
    void SetFormat(int32_t payloadType, int32_t channels);

    // Opens the trace "<name>_yyyy_mm_dd_hh_nn_ss_zzz.txt" after deleting that terminal's
    // traces older than a week; tracing is switched off when the file cannot be made.
    void OpenTrace(const std::string& name);
    // One line: local time hh:nn:ss.zzz, a TAB and the text. Nothing while tracing is off.
    // A view, so that a fixed text costs no allocation on the per-frame paths.
    void Trace(std::string_view text);
    void CloseTrace();

    // The converter's G.729 (18) or G.722 (9) coder of a payload type; other payload
    // types have nothing to make or free.
    void InitCoder(int32_t payloadType, bool encoder);
    void FreeCoder(int32_t payloadType, bool encoder);

    const int32_t DeviceId;
    const std::string PcmName;
    // Read before building a trace text, so that a silent terminal builds none.
    std::atomic<bool> TraceEnabled;
    std::recursive_mutex Lock;
    CConverter* Converter = nullptr;  // shared, owned by the factory; none without one
    std::atomic<int32_t> PayloadType{-1};
    int32_t Channels = 1;
    TWaveFormat Format;
    int32_t FrameSamples = 160;
    int32_t FramesPerSecond = 50;
    int32_t SampleRate = 8000;

private:
    std::mutex TraceLock;  // trace lines come from several threads
    std::ofstream TraceFile;
    std::string TraceFileName;
};
