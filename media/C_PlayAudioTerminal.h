// Plays decoded call audio on a sound output device through a jitter buffer: a ring of
// 20 buffers queued at the device, a jitter depth (QSize) that adapts to how many buffers
// the device finishes between frames, frames dropped when the queue is deeper than that,
// comfort noise when it runs dry, and a device restart when the device stops finishing
// buffers. Finished buffers are found by asking the device at each frame. Short frames
// and the two streams of a two-stream call wait in per-stream stores; 8000 Hz frames are
// doubled in rate for a 16000 Hz device. A WAV file can loop on a second output.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "C_PlayTerminal.h"
#include "DateTime.h"
#include "ILoopPlayer.h"
#include "IPlayDevice.h"
#include "T_AlsaDevices.h"
#include "T_AlsaPcm.h"
#include "T_Upsampler.h"
#include "T_WaveHeader.h"

class CPlayAudioTerminal : public CPlayTerminal {
public:
    static constexpr int kBufferCount = 20;
    static constexpr int kBufferBytes = 1766;
    static constexpr int kStoreSize = 1024;
    static constexpr int kStartQSize = 10;
    static constexpr int kMaxQSize = 18;
    // A device that finishes no buffer for this long while buffers wait at it has
    // stopped and is restarted. Judged by time: a burst of packets after a network stall
    // brings many calls in a few milliseconds without the device being late.
    static constexpr uint32_t kLockMilliseconds = 1000;
    // Until the device finishes its first buffer: a sound server's new stream can take
    // more than a second to begin, and a restart then only starts the wait again (with
    // the pulse plugin it left the call silent for good).
    static constexpr uint32_t kFirstBufferMilliseconds = 3000;

    // The jitter buffer's counters.
    struct TStatistics {
        int32_t Inserted = 0;  // buffers written to the device
        int32_t Played = 0;    // buffers the device finished
        int32_t QSize = kStartQSize;
        double QAverage = kStartQSize;
        int32_t PlayHead = 0;  // the buffer written last
        int32_t SavedPlayHead = 0;
    };

    // Plays on `deviceId` through ALSA.
    CPlayAudioTerminal(int32_t deviceId, bool traceEnabled);
    // Plays on the device given (the jitter-buffer tests bring a scripted one), and loops
    // WAV files on `loop` (none: on ALSA).
    CPlayAudioTerminal(int32_t deviceId, bool traceEnabled, std::unique_ptr<IPlayDevice> device,
                       std::unique_ptr<ILoopPlayer> loop = nullptr);
    // Plays on the PCM of `device` through ALSA, whatever number it has by the time the
    // terminal starts; `deviceId` is the number it had when chosen, for the traces.
    // `pcm`: the PCM layer (none: ALSA's; tests bring a scripted one). The ring-back
    // loops on the same PCM.
    CPlayAudioTerminal(const TAlsaDevices::TDevice& device, int32_t deviceId, bool traceEnabled,
                       std::unique_ptr<TAlsaPcm> pcm = nullptr,
                       std::unique_ptr<ILoopPlayer> loop = nullptr);
    ~CPlayAudioTerminal() override;

    std::string GetDefaultName() const override { return "PlayTerminal"; }

    // `channels` 2 plays two streams as left and right; anything else plays mono.
    bool Start(int32_t payloadType, int32_t channels) override;
    bool Stop() override;
    bool WriteFrame(const TPlayFrame& frame, int32_t stream) override;

    // Stored only: a sound device reached through ALSA has no volume of its own.
    void SetVolume(int32_t level);
    // Loops a canonical PCM WAV file (8 or 16 bits) on a second output of the device
    // until StopWaveFileInaLoop; false when the file cannot be played. Neither takes the
    // playback lock: opening a device and waiting for a thread would hold up WriteFrame.
    bool PlayWaveFileInaLoop(const std::string& fileName);
    void StopWaveFileInaLoop();

    TStatistics GetStatistics();
    int32_t GetPlayed();
    int32_t GetFramesReceived(int32_t stream = 0);
    // Frames of the first stream received per second since the start.
    double FrameRate();
    int32_t LevelDb(int32_t stream = 0);
    int32_t GetLevel(int32_t stream = 0);
    int32_t GetLockCounter();
    int32_t GetStoreLength(int32_t stream);
    int32_t GetVolume();
    bool IsPlaying() const { return Playing; }
    bool IsLooping() const;
    bool GetCanSetVolume() const { return CanSetVolume; }
    bool GetCanSetRate() const { return CanSetRate; }

private:
    static constexpr int kBufferSamples = kBufferBytes / 2;

    CPlayAudioTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName,
                       std::unique_ptr<IPlayDevice> device, std::unique_ptr<ILoopPlayer> loop);

    bool DoWriteFrame(const TPlayFrame& frame, int32_t stream);
    // Adds samples to a store; when the store already holds a frame or more it first
    // gives up as many samples as are added, so a store fed faster than it is played
    // does not grow. What does not fit is left out.
    void AppendToStore(size_t stream, const int16_t* samples, int32_t count, bool trimFirst);
    void ShiftStore(size_t stream, int32_t count);
    // Finished buffers become free again; returns how many, and how many stay queued.
    void Harvest(int32_t& finished, int32_t& queued);
    // Two buffers of comfort noise; false when the device refused one, `dropped` when no
    // buffer was free.
    bool WriteComfortNoise(bool stereo, bool& dropped);
    void AdaptDepth(int32_t written, int32_t finished);
    // Counts calls without a finished buffer and tells whether the device has finished
    // nothing for too long.
    bool LockDetected(int32_t finished, int32_t queued);
    // The buffer after PlayHead when it is free (looking `lookahead` buffers ahead), or -1.
    int NextFreeBuffer(int lookahead) const;
    // Resets, unprepares and closes the device; the close result.
    int CloseDevice();
    std::string DeviceErrorText(int code) const;

    std::unique_ptr<IPlayDevice> Device;
    std::array<TWaveHeader, kBufferCount> Buffers;
    std::array<std::array<int16_t, kBufferSamples>, kBufferCount> BufferData{};
    TStatistics Stats;
    std::atomic<bool> Playing{false};
    int32_t Volume = 0;
    // Calls in a row without a finished buffer (negative: calls forgiven after a slow
    // start); traced with skipped frames.
    int32_t LockCounter = 0;
    // The tick at which the device last showed it was playing: a buffer finished, or
    // nothing waited at it.
    uint32_t LastProgressTick = 0;
    // How long the device may finish nothing: kLockMilliseconds once it has played;
    // before that kFirstBufferMilliseconds plus the time a slow start took.
    uint32_t LockMilliseconds = kLockMilliseconds;
    // Restarts in a row after which the device still finished nothing. Each doubles the
    // wait (up to kMaxLockDoublings times), so that a device slower to start than the
    // wait is not restarted for the whole call.
    uint32_t RestartsWithoutProgress = 0;
    static constexpr uint32_t kMaxLockDoublings = 2;
    bool CanSetVolume = false;
    bool CanSetRate = false;
    std::array<int32_t, 2> Levels{};
    std::array<int32_t, 2> FramesReceived{};
    TDateTime StartTime = 0;
    // Serialises the loop's Play and Stop. Never held together with Lock.
    std::mutex LoopLock;
    std::unique_ptr<ILoopPlayer> Loop;
    std::array<std::array<int16_t, kStoreSize>, 2> Stores{};
    std::array<int32_t, 2> StoreLengths{};
    TUpsampler Upsampler;
    std::array<int16_t, 2 * TUpsampler::kMaxInput> Upsampled{};
    std::minstd_rand Random;
};
