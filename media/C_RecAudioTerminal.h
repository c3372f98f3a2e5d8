// Captures 16-bit PCM from a sound input device in 20 ms frames and hands each frame to
// a handler (in a call, the device controller's packetiser). Eight buffers are used, four
// of them always queued at the device (80 ms); the device reports filled buffers through
// a ring, and a time-critical notify thread copies each frame out, queues the buffer
// again and calls the handler.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "C_RecTerminal.h"
#include "DateTime.h"
#include "IRecDevice.h"
#include "T_AlsaDevices.h"
#include "T_AlsaPcm.h"
#include "T_RecordedFrame.h"
#include "T_WaveHeader.h"

class TNotifyThread;

class CRecAudioTerminal : public CRecTerminal {
public:
    using TFrameHandler = std::function<void(const TRecordedFrame& frame)>;
    // `error`: why capture stopped.
    using TFailureHandler = std::function<void(const std::string& error)>;

    static constexpr int kBufferCount = 8;
    static constexpr int kQueuedBuffers = 4;
    static constexpr int kMaxFrameSamples = 320;

    // Captures from `deviceId` through ALSA.
    CRecAudioTerminal(int32_t deviceId, bool traceEnabled);
    // Captures from the device given (tests bring a scripted one).
    CRecAudioTerminal(int32_t deviceId, bool traceEnabled, std::unique_ptr<IRecDevice> device);
    // Captures from the PCM of `device` through ALSA, whatever number it has by the time
    // the terminal starts; `deviceId` is the number it had when chosen, for the traces.
    // `pcm`: the PCM layer (none: ALSA's; tests bring a scripted one).
    CRecAudioTerminal(const TAlsaDevices::TDevice& device, int32_t deviceId, bool traceEnabled,
                      std::unique_ptr<TAlsaPcm> pcm = nullptr);
    ~CRecAudioTerminal() override;

    std::string GetDefaultName() const override { return "RecTerminal"; }

    // 8000 Hz mono 16-bit, no payload type.
    bool Prepare() override;
    // Capture is mono whatever `channels` says.
    bool Start(int32_t payloadType, int32_t channels) override;
    bool Start(int32_t payloadType) { return Start(payloadType, 1); }
    bool Stop() override;

    // Called on the notify thread with each frame; an empty handler detaches capture.
    // False only when memory ran out.
    bool SetOnFrame(TFrameHandler handler);
    // Called on the notify thread, without the terminal's lock, when the device stopped
    // capturing by itself (unplugged): the terminal has closed it and is no longer
    // running, so the next Start opens it again.
    bool SetOnFailure(TFailureHandler handler);

    // Frames delivered per second since the start.
    double FrameRate();
    // The input level in dB (0 when nearly silent).
    int32_t LevelDb();
    int32_t GetLevel();
    int32_t GetFrameCount();
    bool IsRunning() const { return Running; }

private:
    CRecAudioTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName,
                      std::unique_ptr<IRecDevice> device);

    // Device thread: a buffer is done.
    void DataDone(TWaveHeader* header);
    // Notify thread: every filled buffer in the ring, in order.
    void ProcessBuffers();
    // Device thread: capture has stopped for good.
    void DeviceFailed(int code);
    // Notify thread: closes a device that failed and tells the owner.
    void ProcessFailure();
    // Resets, unprepares and closes the device, tracing each step.
    void CloseDevice();

    // Shared so that the notify thread holds the handler it calls even when the handler
    // replaces or clears itself, without copying a function per frame.
    std::shared_ptr<const TFrameHandler> OnFrame;
    TFailureHandler OnFailure;
    std::unique_ptr<TNotifyThread> NotifyThread;
    std::array<TWaveHeader, kBufferCount> Buffers;
    std::array<std::array<int16_t, kMaxFrameSamples>, kBufferCount> BufferData{};
    // Set while the device is reset or stopped: buffers it returns then are dropped.
    std::atomic<bool> Paused{false};
    std::unique_ptr<IRecDevice> Handle;
    int32_t FrameCount = 0;
    int32_t Level = 0;
    TDateTime StartTime = 0;
    std::atomic<bool> Running{false};
    // The error code of a failure the device reported and the notify thread has not
    // handled yet (0: none). Cleared whenever the device is closed, so that a failure of
    // a device already closed does not stop the next one.
    std::atomic<int> DeviceFailure{0};

    // Filled buffers as the device reports them; written by the device's thread only,
    // read by the notify thread only (the indices count modulo kBufferCount).
    std::array<std::atomic<TWaveHeader*>, kBufferCount> Ring{};
    std::atomic<uint32_t> RingWrite{0};
    std::atomic<uint32_t> RingRead{0};
    std::array<int16_t, kMaxFrameSamples> Frame{};  // the copy handed to the handler
};
