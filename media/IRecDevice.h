// A sound input device seen the way the capture terminal drives it: buffers are queued,
// the device fills them in order and reports each one done from a thread of its own.
// The product uses ALSA (TAlsaWaveIn); tests use a scripted device.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "T_WaveFormat.h"
#include "T_WaveHeader.h"

class IRecDevice {
public:
    // Called on the device's thread for each buffer it has finished (filled, or returned
    // empty by Reset).
    using TDataDone = std::function<void(TWaveHeader* header)>;
    // Called on the device's thread when capture has stopped by itself for good (the
    // device went away); the device stays open until closed.
    using TFailed = std::function<void(int code)>;

    virtual ~IRecDevice() = default;

    // Every operation returns 0 or a negative error code (ErrorText describes it).
    virtual int Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
                     TFailed onFailed) = 0;
    virtual int AddBuffer(TWaveHeader& header) = 0;
    virtual int Start() = 0;
    // Stops capture and returns every queued buffer as done.
    virtual int Reset() = 0;
    virtual int Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual std::string ErrorText(int code) const = 0;

    virtual int PrepareHeader(TWaveHeader& header) {
        header.Flags.store(TWaveHeader::kPrepared, std::memory_order_release);
        return 0;
    }
    // A buffer still queued at the device cannot be unprepared.
    virtual int UnprepareHeader(TWaveHeader& header) {
        if (header.Flags.load(std::memory_order_acquire) & TWaveHeader::kInQueue) return -EBUSY;
        header.Flags.store(0, std::memory_order_release);
        return 0;
    }
};
