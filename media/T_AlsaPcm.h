// One open ALSA PCM in non-blocking mode with interleaved little-endian samples, set up
// for fixed periods (the terminals use 20 ms). Owns the handle; closing is automatic.
// Every operation returns 0 (or a count) on success and a negative ALSA error code on
// failure; ErrorText turns a code into words. The operations are virtual so that tests can
// stand a scripted PCM in for a device.
#pragma once

#include <cstdint>
#include <string>

#include "T_AlsaDevices.h"
#include "T_WaveFormat.h"

typedef struct _snd_pcm snd_pcm_t;

class TAlsaPcm {
public:
    TAlsaPcm() = default;
    virtual ~TAlsaPcm();
    TAlsaPcm(const TAlsaPcm&) = delete;
    TAlsaPcm& operator=(const TAlsaPcm&) = delete;

    // Opens `pcmName` for the format (8 or 16 bits, any channel count the device takes,
    // the exact rate, resampled by ALSA when the device needs it) with periods of
    // `periodFrames` and room for `bufferPeriods` of them. Playback starts with the
    // first frame written; capture starts on Start.
    virtual int Open(const std::string& pcmName, TAlsaDevices::TDirection direction,
                     const TWaveFormat& format, uint32_t periodFrames, uint32_t bufferPeriods);
    // Closes the handle (playback still queued is dropped); nothing when not open.
    virtual int Close();
    virtual bool IsOpen() const { return Pcm != nullptr; }

    virtual int Prepare();
    virtual int Start();
    // Stops at once, dropping what is queued.
    virtual int Drop();
    // Frames moved, or a negative code (-EAGAIN when nothing can move now, -EPIPE after an
    // overrun or underrun).
    virtual long Read(void* data, uint32_t frames);
    virtual long Write(const void* data, uint32_t frames);
    // Frames that can be read or written now; negative after an xrun or a device failure.
    virtual long Avail();
    // Frames written that have not yet left the device (its whole queued delay, the sound
    // server's included); negative after an xrun or a device failure.
    virtual long Delay();
    // Brings the PCM back after an xrun or a suspend; 0 when it could.
    virtual int Recover(int error);
    // Waits until the PCM is ready (1), `wakeFd` is readable or `timeoutMs` passes (0), or
    // the device fails (negative). A time-out below 0 waits without limit.
    virtual int Wait(int wakeFd, int timeoutMs);
    virtual bool IsXrun() const;

    virtual uint32_t PeriodFrames() const { return FPeriodFrames; }
    virtual uint32_t BufferFrames() const { return FBufferFrames; }
    virtual uint32_t FrameBytes() const { return FFrameBytes; }

    static std::string ErrorText(int code);
    // The standard format bits (11025, 22050, 44100, 48000 and 96000 Hz, mono and
    // stereo, 8 and 16 bits) the PCM accepts; 0 when it cannot be opened.
    static uint32_t ProbeFormats(const std::string& pcmName, TAlsaDevices::TDirection direction);

private:
    snd_pcm_t* Pcm = nullptr;
    uint32_t FPeriodFrames = 0;
    uint32_t FBufferFrames = 0;
    uint32_t FFrameBytes = 0;
};
