/*
 * Opens and configures an ALSA PCM in two stages, hardware parameters step by step and then
 * software parameters, and prepares it. It keeps the period and buffer sizes ALSA actually
 * granted, along with the frame size. The other operations pass straight to ALSA and return
 * -EBADFD while nothing is open. Wait polls the PCM's descriptors together with a caller's wake
 * descriptor, and ProbeFormats opens its own short-lived handle to test the standard formats.
 */
#include "T_AlsaPcm.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <array>
#include <memory>
#include <vector>

namespace {

struct THwParamsDeleter {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct TSwParamsDeleter {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};

snd_pcm_stream_t StreamOf(TAlsaDevices::TDirection direction) {
    return direction == TAlsaDevices::TDirection::Playback ? SND_PCM_STREAM_PLAYBACK
                                                           : SND_PCM_STREAM_CAPTURE;
}

}  // namespace

TAlsaPcm::~TAlsaPcm() {
    Close();
}

int TAlsaPcm::Open(const std::string& pcmName, TAlsaDevices::TDirection direction,
                   const TWaveFormat& format, uint32_t periodFrames, uint32_t bufferPeriods) {
    // Reopening first releases any handle already held.
    Close();
    // Formats and sizes that cannot be set up are refused before any device is touched.
    if (format.FormatTag != TWaveFormat::kPcmTag ||
        (format.BitsPerSample != 8 && format.BitsPerSample != 16) || format.Channels == 0 ||
        format.SamplesPerSec == 0 || periodFrames == 0 || bufferPeriods < 2)
        return -EINVAL;
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, pcmName.c_str(), StreamOf(direction), SND_PCM_NONBLOCK);
    if (rc < 0) return rc;
    // The handle is stored before configuration so that every failure path, through fail, drops
    // and closes it.
    Pcm = pcm;
    const auto fail = [this](int code) {
        Close();
        return code;
    };

    snd_pcm_hw_params_t* hwRaw = nullptr;
    if ((rc = snd_pcm_hw_params_malloc(&hwRaw)) < 0) return fail(rc);
    const std::unique_ptr<snd_pcm_hw_params_t, THwParamsDeleter> hw(hwRaw);
    snd_pcm_uframes_t period = periodFrames;
    // For example, 160 frames at 8000 Hz times 25 periods asks for 4000 frames.
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(periodFrames) * bufferPeriods;
    int step = 0;
    // Each step narrows the configuration space; the first refusal is the answer.
    for (; rc >= 0 && step < 8; ++step) {
        switch (step) {
            case 0:
                rc = snd_pcm_hw_params_any(pcm, hwRaw);
                break;
            case 1:
                rc = snd_pcm_hw_params_set_rate_resample(pcm, hwRaw, 1);
                break;
            case 2:
                rc = snd_pcm_hw_params_set_access(pcm, hwRaw, SND_PCM_ACCESS_RW_INTERLEAVED);
                break;
            case 3:
                rc = snd_pcm_hw_params_set_format(
                    pcm, hwRaw,
                    format.BitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE);
                break;
            case 4:
                rc = snd_pcm_hw_params_set_channels(pcm, hwRaw, format.Channels);
                break;
            case 5:
                rc = snd_pcm_hw_params_set_rate(pcm, hwRaw, format.SamplesPerSec, 0);
                break;
            case 6:
                // The _near calls may change period and buffer to what the device allows; both
                // values are read back after installation.
                rc = snd_pcm_hw_params_set_period_size_near(pcm, hwRaw, &period, nullptr);
                break;
            case 7:
                rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hwRaw, &buffer);
                break;
        }
    }
    // Installing the parameters fixes the configuration, and the granted sizes are read back from
    // it.
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hwRaw);
    if (rc >= 0) rc = snd_pcm_hw_params_get_period_size(hwRaw, &period, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_get_buffer_size(hwRaw, &buffer);
    if (rc < 0) return fail(rc);

    snd_pcm_sw_params_t* swRaw = nullptr;
    if ((rc = snd_pcm_sw_params_malloc(&swRaw)) < 0) return fail(rc);
    const std::unique_ptr<snd_pcm_sw_params_t, TSwParamsDeleter> sw(swRaw);
    rc = snd_pcm_sw_params_current(pcm, swRaw);
    // Avail_min of one period makes the poll descriptors signal only once a whole period can move.
    if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(pcm, swRaw, period);
    // Playback begins with the first frame, as a wave output does; capture waits for
    // Start, so that the queue of buffers exists first.
    const snd_pcm_uframes_t threshold =
        direction == TAlsaDevices::TDirection::Playback ? 1 : buffer * 2;
    // A capture threshold of twice the buffer can never be reached by arriving frames, so capture
    // starts only on an explicit Start.
    if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(pcm, swRaw, threshold);
    if (rc >= 0) rc = snd_pcm_sw_params(pcm, swRaw);
    if (rc >= 0) rc = snd_pcm_prepare(pcm);
    if (rc < 0) return fail(rc);

    FPeriodFrames = static_cast<uint32_t>(period);
    FBufferFrames = static_cast<uint32_t>(buffer);
    // For example, 2 channels of 16 bits give 4 bytes per frame.
    FFrameBytes = static_cast<uint32_t>(format.Channels) * (format.BitsPerSample / 8u);
    return 0;
}

int TAlsaPcm::Close() {
    if (!Pcm) return 0;
    // The handle is cleared before closing, so IsOpen is false even when the close fails.
    snd_pcm_t* pcm = Pcm;
    Pcm = nullptr;
    FPeriodFrames = FBufferFrames = FFrameBytes = 0;
    snd_pcm_drop(pcm);
    return snd_pcm_close(pcm);
}

int TAlsaPcm::Prepare() {
    return Pcm ? snd_pcm_prepare(Pcm) : -EBADFD;
}

int TAlsaPcm::Start() {
    return Pcm ? snd_pcm_start(Pcm) : -EBADFD;
}

int TAlsaPcm::Drop() {
    return Pcm ? snd_pcm_drop(Pcm) : -EBADFD;
}

long TAlsaPcm::Read(void* data, uint32_t frames) {
    return Pcm ? snd_pcm_readi(Pcm, data, frames) : -EBADFD;
}

long TAlsaPcm::Write(const void* data, uint32_t frames) {
    return Pcm ? snd_pcm_writei(Pcm, data, frames) : -EBADFD;
}

long TAlsaPcm::Avail() {
    return Pcm ? snd_pcm_avail(Pcm) : -EBADFD;
}

long TAlsaPcm::Delay() {
    if (!Pcm) return -EBADFD;
    snd_pcm_sframes_t frames = 0;
    const int rc = snd_pcm_delay(Pcm, &frames);
    return rc < 0 ? rc : static_cast<long>(frames);
}

int TAlsaPcm::Recover(int error) {
    // The final 1 asks snd_pcm_recover to print no messages.
    return Pcm ? snd_pcm_recover(Pcm, error, 1) : -EBADFD;
}

bool TAlsaPcm::IsXrun() const {
    return Pcm && snd_pcm_state(Pcm) == SND_PCM_STATE_XRUN;
}

int TAlsaPcm::Wait(int wakeFd, int timeoutMs) {
    if (!Pcm) return -EBADFD;
    const int count = snd_pcm_poll_descriptors_count(Pcm);
    if (count <= 0) return count < 0 ? count : -EIO;
    // The array has 16 slots, one of them kept for wakeFd, so a PCM may use at most 15
    // descriptors.
    std::array<pollfd, 16> fds{};
    if (static_cast<size_t>(count) + 1 > fds.size()) return -ENOMEM;
    const int got = snd_pcm_poll_descriptors(Pcm, fds.data(), static_cast<unsigned>(count));
    if (got < 0) return got;
    // The wake descriptor goes right after those ALSA filled in.
    fds[static_cast<size_t>(got)] = {wakeFd, POLLIN, 0};
    const int ready = poll(fds.data(), static_cast<nfds_t>(got + 1), timeoutMs);
    // An interrupted poll counts as a time-out rather than an error.
    if (ready < 0) return errno == EINTR ? 0 : -errno;
    // A readable wake descriptor returns 0 even if the PCM is ready too.
    if (ready == 0 || (fds[static_cast<size_t>(got)].revents & POLLIN)) return 0;
    unsigned short events = 0;
    // ALSA turns the raw descriptor events into the PCM's own POLLIN/POLLOUT/POLLERR meaning.
    const int rc =
        snd_pcm_poll_descriptors_revents(Pcm, fds.data(), static_cast<unsigned>(got), &events);
    if (rc < 0) return rc;
    if (events & (POLLERR | POLLNVAL)) return -EIO;
    return (events & (POLLIN | POLLOUT)) ? 1 : 0;
}

std::string TAlsaPcm::ErrorText(int code) {
    // Code 0 is mapped here to its own text instead of being passed to snd_strerror.
    return code == 0 ? "no error" : snd_strerror(code);
}

uint32_t TAlsaPcm::ProbeFormats(const std::string& pcmName, TAlsaDevices::TDirection direction) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, pcmName.c_str(), StreamOf(direction), SND_PCM_NONBLOCK) < 0) return 0;
    uint32_t formats = 0;
    snd_pcm_hw_params_t* hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) >= 0) {
        const std::unique_ptr<snd_pcm_hw_params_t, THwParamsDeleter> owner(hw);
        if (snd_pcm_hw_params_any(pcm, hw) >= 0) {
            static constexpr std::array<unsigned, 5> kRates = {11025, 22050, 44100, 48000, 96000};
            // Within one rate: mono 8, stereo 8, mono 16, stereo 16 bits.
            uint32_t bit = 1;
            for (const unsigned rate : kRates) {
                // Every test runs against the full configuration space, so each rate, format and
                // channel count is checked on its own and not in combination with the others.
                const bool rateOk = snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0;
                for (const snd_pcm_format_t sampleFormat :
                     {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE}) {
                    const bool formatOk = snd_pcm_hw_params_test_format(pcm, hw, sampleFormat) == 0;
                    for (const unsigned channels : {1u, 2u}) {
                        if (rateOk && formatOk &&
                            snd_pcm_hw_params_test_channels(pcm, hw, channels) == 0)
                            formats |= bit;
                        // The bit moves on whether or not the test passed, so each combination has
                        // a fixed place: 44100 Hz is the third rate, at bits 8 to 11, and stereo
                        // 16 bits there is bit 11 (0x800).
                        bit <<= 1;
                    }
                }
            }
        }
    }
    // The probe handle is always closed, also when parameter allocation fails.
    snd_pcm_close(pcm);
    return formats;
}
