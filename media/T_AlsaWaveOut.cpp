#include "T_AlsaWaveOut.h"

TAlsaWaveOut::TAlsaWaveOut() : TAlsaWaveOut(std::make_unique<TAlsaPcm>()) {}

TAlsaWaveOut::TAlsaWaveOut(std::unique_ptr<TAlsaPcm> pcm) : Pcm(std::move(pcm)) {}

bool TAlsaWaveOut::FindDevice(int32_t deviceId, TAlsaDevices::TDevice& device,
                              std::string& error) const {
    if (Chosen) {
        device = *Chosen;
        return true;
    }
    return TAlsaDevices::Resolve(deviceId, TAlsaDevices::TDirection::Playback, device, error);
}

TAlsaWaveOut::~TAlsaWaveOut() {
    Close();
}

int TAlsaWaveOut::GetCaps(int32_t deviceId, TCaps& caps, bool withFormats) {
    caps = {};
    TAlsaDevices::TDevice device;
    std::string error;
    if (!FindDevice(deviceId, device, error)) {
        LastErrorCode = -ENODEV;
        LastErrorText = error;
        return -ENODEV;
    }
    caps.Name = device.Name;
    // An ALSA PCM has neither a volume of its own nor a playback-rate control.
    caps.Support = 0;
    if (withFormats)
        caps.Formats = TAlsaPcm::ProbeFormats(device.PcmName, TAlsaDevices::TDirection::Playback);
    return 0;
}

int TAlsaWaveOut::Open(int32_t deviceId, const TWaveFormat& format) {
    Close();
    LastErrorCode = 0;
    LastErrorText.clear();
    TAlsaDevices::TDevice device;
    if (!FindDevice(deviceId, device, LastErrorText)) {
        return LastErrorCode = -ENODEV;
    }
    const uint32_t period = format.SamplesPerSec / 50;  // 20 ms
    const int rc = Pcm->Open(device.PcmName, TAlsaDevices::TDirection::Playback, format,
                             period ? period : 1, kBufferPeriods);
    if (rc < 0) {
        LastErrorCode = rc;
        LastErrorText = device.Name + ": " + TAlsaPcm::ErrorText(rc);
        return rc;
    }
    DeviceName = device.Name;
    return 0;
}

int TAlsaWaveOut::Write(TWaveHeader& header) {
    if (!Pcm->IsOpen()) return -EBADFD;
    if (!header.IsFree() || !header.Data) return -EINVAL;
    if (QueueCount == kQueueSize) return -ENOBUFS;
    const uint32_t frames = header.BufferLength / Pcm->FrameBytes();
    if (frames == 0) return -EINVAL;
    // After an underrun the device waits to be prepared; the write then starts it.
    if (Pcm->IsXrun()) {
        Pcm->Prepare();
        ++RecoveredUnderruns;
    }
    long written = Pcm->Write(header.Data, frames);
    if (written == -EPIPE || written == -ESTRPIPE) {
        if (Pcm->Recover(static_cast<int>(written)) == 0) written = Pcm->Write(header.Data, frames);
    }
    if (written == -EAGAIN) {
        // The device has less room than the terminal queues: the buffer is dropped as if
        // played, and the jitter depth falls back on the next look.
        header.Flags.store(TWaveHeader::kPrepared | TWaveHeader::kDone, std::memory_order_release);
        ++DroppedBuffers;
        return 0;
    }
    if (written < 0) {
        LastErrorCode = static_cast<int>(written);
        LastErrorText.clear();
        return LastErrorCode;
    }
    header.Flags.store(TWaveHeader::kPrepared | TWaveHeader::kInQueue, std::memory_order_release);
    // A device with less room than asked for takes part of the buffer; only that part
    // is waited for.
    Queue[(QueueHead + QueueCount) % kQueueSize] = {&header, static_cast<uint32_t>(written)};
    ++QueueCount;
    QueuedFrames += static_cast<uint64_t>(written);
    return 0;
}

void TAlsaWaveOut::Update() {
    if (!Pcm->IsOpen()) return;
    const long avail = Pcm->Avail();
    if (avail == -EPIPE || avail == -ESTRPIPE) {
        // The pulse plugin tells of an underrun only here: its state still says running
        // and it goes on taking writes that never play, so a call would fall silent for
        // good. Nothing queued will play; the PCM is made ready and the next write starts
        // it again. Asked even with nothing queued, so that the next write finds it ready.
        while (QueueCount)
            FinishFront();
        if (Pcm->Recover(static_cast<int>(avail)) == 0) ++RecoveredUnderruns;
        return;
    }
    if (!QueueCount) return;
    // After a failure nothing queued will play any more.
    uint64_t stillQueued = 0;
    if (avail >= 0 && static_cast<uint64_t>(avail) < Pcm->BufferFrames())
        stillQueued = Pcm->BufferFrames() - static_cast<uint64_t>(avail);
    // The oldest buffer is finished once every frame still in the device lies behind it.
    while (QueueCount && QueuedFrames - Queue[QueueHead].Frames >= stillQueued)
        FinishFront();
}

long TAlsaWaveOut::GetHeldFrames() {
    if (!Pcm->IsOpen()) return -EBADFD;
    const long avail = Pcm->Avail();
    if (avail < 0) return avail;
    const long buffer = static_cast<long>(Pcm->BufferFrames());
    return avail < buffer ? buffer - avail : 0;
}

void TAlsaWaveOut::FinishFront() {
    TQueued& front = Queue[QueueHead];
    QueuedFrames -= front.Frames;
    front.Header->Flags.store(TWaveHeader::kPrepared | TWaveHeader::kDone,
                              std::memory_order_release);
    front = {};
    QueueHead = (QueueHead + 1) % kQueueSize;
    --QueueCount;
}

int TAlsaWaveOut::Reset() {
    if (!Pcm->IsOpen()) return -EBADFD;
    Pcm->Drop();
    while (QueueCount)
        FinishFront();
    return Pcm->Prepare();
}

int TAlsaWaveOut::Close() {
    if (!Pcm->IsOpen()) return 0;
    Reset();
    DeviceName.clear();
    return Pcm->Close();
}

std::string TAlsaWaveOut::ErrorText(int code) const {
    if (code == LastErrorCode && !LastErrorText.empty()) return LastErrorText;
    return TAlsaPcm::ErrorText(code);
}
