// A sound output device seen the way the playback terminal drives it: buffers are
// written in order, the device plays them and marks those it has finished as done when
// asked (no completion callback, no device thread touching the terminal). The product
// uses ALSA (TAlsaWaveOut); the jitter-buffer tests use a scripted device.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "T_WaveFormat.h"
#include "T_WaveHeader.h"

class IPlayDevice {
public:
    // What a device offers, read without opening it for playback.
    struct TCaps {
        std::string Name;
        uint32_t Support = 0;  // 0x2 playback rate, 0x4 volume
        uint32_t Formats = 0;  // standard format bits (11025 Hz mono 8-bit = 0x1 ...)
    };

    virtual ~IPlayDevice() = default;

    // Every operation returning int gives 0 or a negative error code. Finding the formats
    // may mean opening the device, so it is asked for only when wanted.
    virtual int GetCaps(int32_t deviceId, TCaps& caps, bool withFormats) = 0;
    virtual int Open(int32_t deviceId, const TWaveFormat& format) = 0;
    // Queues a prepared buffer (BufferLength bytes) behind those already queued.
    virtual int Write(TWaveHeader& header) = 0;
    // Marks the queued buffers the device has finished with as done.
    virtual void Update() = 0;
    // Stops playback at once; every queued buffer becomes done.
    virtual int Reset() = 0;
    virtual int Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual std::string ErrorText(int code) const = 0;

    virtual int PrepareHeader(TWaveHeader& header) {
        header.Flags.store(TWaveHeader::kPrepared, std::memory_order_release);
        return 0;
    }
    virtual int UnprepareHeader(TWaveHeader& header) {
        if (header.Flags.load(std::memory_order_acquire) & TWaveHeader::kInQueue) return -EBUSY;
        header.Flags.store(0, std::memory_order_release);
        return 0;
    }
};
