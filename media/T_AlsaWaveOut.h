// Playback on ALSA in the manner of a wave output device without callbacks: buffers are
// written in order and Update marks as done those whose frames have all left the
// device's buffer, judged from the room the device reports. An underrun ends what was
// queued; the next write starts the device again. An underrun is looked for both in the
// PCM's state and in the room it reports: the pulse plugin reports it only as the latter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "IPlayDevice.h"
#include "T_AlsaPcm.h"

class TAlsaWaveOut : public IPlayDevice {
public:
    TAlsaWaveOut();
    // Plays through the PCM given (tests bring a scripted one).
    explicit TAlsaWaveOut(std::unique_ptr<TAlsaPcm> pcm);
    ~TAlsaWaveOut() override;

    int GetCaps(int32_t deviceId, TCaps& caps, bool withFormats) override;
    int Open(int32_t deviceId, const TWaveFormat& format) override;
    int Write(TWaveHeader& header) override;
    void Update() override;
    int Reset() override;
    int Close() override;
    bool IsOpen() const override { return Pcm->IsOpen(); }
    std::string ErrorText(int code) const override;

    // Opens this PCM whatever device number Open is given, so that a device chosen by
    // name stays the one opened when devices come or go before the open.
    void SetDevice(TAlsaDevices::TDevice device) { Chosen = std::move(device); }
    const std::string& GetDeviceName() const { return DeviceName; }
    // Buffers dropped because the device had no room for them.
    uint64_t GetDroppedBuffers() const { return DroppedBuffers; }
    // Underruns brought back, from the state or the reported room.
    uint64_t GetRecoveredUnderruns() const { return RecoveredUnderruns; }
    // Frames written that have not yet been heard (snd_pcm_delay); negative when the
    // device has run dry or failed. Allocates nothing, for measuring the playback delay.
    long GetDelayFrames() { return Pcm->Delay(); }
    // Frames the device's room says it still holds, the sound server's own queue left
    // out; negative when the device has run dry or failed.
    long GetHeldFrames();
    // Buffers written and not yet finished.
    size_t GetQueuedBuffers() const { return QueueCount; }

private:
    // More than the playback terminal ever queues.
    static constexpr size_t kQueueSize = 32;
    // Periods of room asked of the device: the terminal's ring of 20 buffers and a little
    // more. The terminal's jitter depth, not this room, bounds how much is queued; a
    // smaller room refused buffers the terminal meant to play, and they went unheard.
    static constexpr uint32_t kBufferPeriods = 24;

    struct TQueued {
        TWaveHeader* Header = nullptr;
        uint32_t Frames = 0;
    };

    void FinishFront();

    std::unique_ptr<TAlsaPcm> Pcm;
    // The device given by SetDevice, or the device number (-1/-2: "default") looked up
    // in the enumeration; false with the reason when there is no such device.
    bool FindDevice(int32_t deviceId, TAlsaDevices::TDevice& device, std::string& error) const;

    std::optional<TAlsaDevices::TDevice> Chosen;
    std::string DeviceName;
    int LastErrorCode = 0;
    std::string LastErrorText;
    std::array<TQueued, kQueueSize> Queue{};
    size_t QueueHead = 0;
    size_t QueueCount = 0;
    uint64_t QueuedFrames = 0;  // frames of the buffers in Queue
    uint64_t DroppedBuffers = 0;
    uint64_t RecoveredUnderruns = 0;
};
