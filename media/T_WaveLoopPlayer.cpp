/*
 * Play opens the device and starts Run, which writes as many frames as the device has room for,
 * wrapping to the start of Data at its end, then sleeps in Pcm.Wait until room frees up or Wake
 * fires. Stop signals Wake so that this sleep ends at once, joins the thread and closes the
 * device; Play always stops first.
 */
#include "T_WaveLoopPlayer.h"

#include <algorithm>

#include "ThreadPriority.h"

namespace {

constexpr uint32_t kBufferPeriods = 10;  // 200 ms queued at the device
constexpr int kWaitMilliseconds = 1000;
constexpr int kFailureLimit = 10;

}  // namespace

TWaveLoopPlayer::~TWaveLoopPlayer() {
    Stop();
}

int TWaveLoopPlayer::Play(int32_t deviceId, const std::string& pcmName, const TWaveFormat& format,
                          std::vector<uint8_t> data) {
    Stop();
    LastErrorCode = 0;
    LastErrorText.clear();
    if (!Wake.IsValid()) return LastErrorCode = -EMFILE;
    if (format.BlockAlign == 0 || data.size() < format.BlockAlign) return LastErrorCode = -EINVAL;
    TAlsaDevices::TDevice device{pcmName, pcmName};
    // A non-empty pcmName is opened directly under its own name; only an empty one is looked up by
    // device number.
    if (pcmName.empty() && !TAlsaDevices::Resolve(deviceId, TAlsaDevices::TDirection::Playback,
                                                  device, LastErrorText)) {
        return LastErrorCode = -ENODEV;
    }
    // One period is 20 ms, e.g. 160 frames at 8000 Hz; ten periods queue 200 ms.
    const uint32_t period = std::max<uint32_t>(format.SamplesPerSec / 50, 1);
    const int rc = Pcm.Open(device.PcmName, TAlsaDevices::TDirection::Playback, format, period,
                            kBufferPeriods);
    if (rc < 0) {
        LastErrorCode = rc;
        LastErrorText = device.Name + ": " + TAlsaPcm::ErrorText(rc);
        return rc;
    }
    // A partial final frame is trimmed: 1001 bytes of 2-byte frames play as 1000.
    data.resize(data.size() - data.size() % Pcm.FrameBytes());
    Data = std::move(data);
    Offset = 0;
    Rounds = 0;
    Playing = true;
    // Without this, a signal left over from an earlier Stop would wake the new thread's first wait
    // at once.
    Wake.Clear();
    Thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    return 0;
}

void TWaveLoopPlayer::Stop() {
    if (Thread.joinable()) {
        Thread.request_stop();
        Wake.Signal();
        Thread.join();
        Thread = std::jthread();
    }
    Playing = false;
    Pcm.Close();
    Data.clear();
    Data.shrink_to_fit();
}

std::string TWaveLoopPlayer::ErrorText(int code) const {
    if (code == LastErrorCode && !LastErrorText.empty()) return LastErrorText;
    return TAlsaPcm::ErrorText(code);
}

void TWaveLoopPlayer::Run(std::stop_token stop) {
    SetCurrentThreadName("WAVE LOOP");
    const uint32_t frameBytes = Pcm.FrameBytes();
    int failures = 0;
    while (!stop.stop_requested()) {
        long avail = Pcm.Avail();
        while (avail > 0 && !stop.stop_requested()) {
            const size_t left = (Data.size() - Offset) / frameBytes;
            const long written = Pcm.Write(
                Data.data() + Offset,
                static_cast<uint32_t>(std::min<size_t>(left, static_cast<size_t>(avail))));
            // Zero frames written leaves avail at 0 and falls through to the wait as "no room"; a
            // negative result is handled below.
            if (written <= 0) {
                avail = written;
                break;
            }
            failures = 0;
            avail -= written;
            Offset += static_cast<size_t>(written) * frameBytes;
            if (Offset >= Data.size()) {
                Offset = 0;
                ++Rounds;
            }
        }
        // -EAGAIN means only that there is no room, so it waits just as a full buffer does.
        if (avail < 0 && avail != -EAGAIN) {
            // An underrun is mended and the loop goes on; a device that keeps failing
            // ends it.
            if (++failures > kFailureLimit || Pcm.Recover(static_cast<int>(avail)) < 0) break;
            continue;
        }
        // Failed waits count toward the same limit, and only a successful write resets it.
        if (Pcm.Wait(Wake.Descriptor(), kWaitMilliseconds) < 0 && ++failures > kFailureLimit) break;
    }
    Playing = false;
}
