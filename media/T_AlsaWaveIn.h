// Capture on ALSA in the manner of a wave input device: buffers are queued, a reader
// thread of the device fills them one period at a time in queue order and reports each
// one done. A period that arrives while no buffer is queued is dropped, as a wave input
// device drops what it has nowhere to put.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IRecDevice.h"
#include "T_AlsaPcm.h"
#include "T_WakeEvent.h"

class TAlsaWaveIn : public IRecDevice {
public:
    TAlsaWaveIn();
    // Captures through the PCM given (tests bring a scripted one).
    explicit TAlsaWaveIn(std::unique_ptr<TAlsaPcm> pcm);
    ~TAlsaWaveIn() override;

    int Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
             TFailed onFailed) override;
    int AddBuffer(TWaveHeader& header) override;
    int Start() override;
    int Reset() override;
    int Close() override;
    bool IsOpen() const override { return Pcm->IsOpen(); }
    std::string ErrorText(int code) const override;

    // Name of the open device (its hint description), empty when closed.
    // Opens this PCM whatever device number Open is given, so that a device chosen by
    // name stays the one opened when devices come or go before the open.
    void SetDevice(TAlsaDevices::TDevice device) { Chosen = std::move(device); }
    const std::string& GetDeviceName() const { return DeviceName; }
    // Periods dropped because no buffer was queued, since Open.
    uint64_t GetDroppedPeriods() const { return DroppedPeriods; }

private:
    static constexpr size_t kQueueSize = 16;

    void Run(std::stop_token stop);
    // Reads what the device has into queued buffers; 0, or the device's error code.
    // `missingFrames` tells how many more frames the next buffer waits for.
    int Collect(const std::stop_token& stop, bool& readSomething, long& missingFrames);
    // Waits on the wake descriptor alone for the time `missingFrames` take to arrive, and
    // for a quarter of a period at least.
    void Nap(long missingFrames);
    bool RecoverCapture(int error);
    void StopReader();
    TWaveHeader* Front();
    void PopFront();

    std::unique_ptr<TAlsaPcm> Pcm;
    TWakeEvent Wake;
    TDataDone OnDone;
    TFailed OnFailed;
    TWaveFormat Format;
    // The device given by SetDevice, or the device number (-1/-2: "default") looked up
    // in the enumeration; false with the reason when there is no such device.
    bool FindDevice(int32_t deviceId, TAlsaDevices::TDevice& device, std::string& error) const;

    std::optional<TAlsaDevices::TDevice> Chosen;
    std::string DeviceName;
    int LastErrorCode = 0;
    std::string LastErrorText;  // a failure that has no ALSA text of its own
    std::mutex QueueLock;       // the queue is filled by the owner, emptied by the reader
    std::array<TWaveHeader*, kQueueSize> Queue{};
    size_t QueueHead = 0;
    size_t QueueCount = 0;
    std::vector<uint8_t> Scratch;  // where a period goes that no buffer waits for
    std::atomic<uint64_t> DroppedPeriods{0};
    std::jthread Reader;
};
