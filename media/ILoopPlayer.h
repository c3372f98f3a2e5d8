// Something that plays a block of PCM data again and again on an output device of its
// own until told to stop (the ring-back tone). The product uses ALSA (TWaveLoopPlayer);
// tests use a scripted one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "T_WaveFormat.h"

class ILoopPlayer {
public:
    virtual ~ILoopPlayer() = default;

    // Opens the device (the PCM `pcmName`, or device number `deviceId` when it is empty)
    // and starts the loop over `data` (whole blocks of `format`); 0 or a negative error
    // code. A loop already playing is stopped first.
    virtual int Play(int32_t deviceId, const std::string& pcmName, const TWaveFormat& format,
                     std::vector<uint8_t> data) = 0;
    // Stops the loop and closes the device; may wait for the device's thread.
    virtual void Stop() = 0;
    // False once stopped, or when the device failed for good.
    virtual bool IsPlaying() const = 0;
    virtual std::string ErrorText(int code) const = 0;
};
