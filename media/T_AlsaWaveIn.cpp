#include "T_AlsaWaveIn.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "ThreadPriority.h"

namespace {

constexpr int kWaitMilliseconds = 1000;  // a silent device is looked at again this often
constexpr int kFailureLimit = 10;        // recoveries in a row before the reader gives up
// Room at the device for half a second: only how late the reader may be, not how late
// frames arrive, depends on it.
constexpr uint32_t kBufferPeriods = 25;

int64_t SteadyMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TAlsaWaveIn::TAlsaWaveIn() : TAlsaWaveIn(std::make_unique<TAlsaPcm>()) {}

TAlsaWaveIn::TAlsaWaveIn(std::unique_ptr<TAlsaPcm> pcm) : Pcm(std::move(pcm)) {}

bool TAlsaWaveIn::FindDevice(int32_t deviceId, TAlsaDevices::TDevice& device,
                             std::string& error) const {
    if (Chosen) {
        device = *Chosen;
        return true;
    }
    return TAlsaDevices::Resolve(deviceId, TAlsaDevices::TDirection::Capture, device, error);
}

TAlsaWaveIn::~TAlsaWaveIn() {
    Close();
}

int TAlsaWaveIn::Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
                      TFailed onFailed) {
    Close();
    LastErrorCode = 0;
    LastErrorText.clear();
    if (!Wake.IsValid()) return LastErrorCode = -EMFILE;
    TAlsaDevices::TDevice device;
    if (!FindDevice(deviceId, device, LastErrorText)) {
        return LastErrorCode = -ENODEV;
    }
    const uint32_t period = format.SamplesPerSec / 50;  // 20 ms
    const int rc = Pcm->Open(device.PcmName, TAlsaDevices::TDirection::Capture, format,
                             period ? period : 1, kBufferPeriods);
    if (rc < 0) {
        LastErrorCode = rc;
        LastErrorText = device.Name + ": " + TAlsaPcm::ErrorText(rc);
        return rc;
    }
    Format = format;
    DeviceName = device.Name;
    OnDone = std::move(onDone);
    OnFailed = std::move(onFailed);
    Scratch.assign(static_cast<size_t>(Pcm->PeriodFrames()) * Pcm->FrameBytes(), 0);
    DroppedPeriods = 0;
    return 0;
}

int TAlsaWaveIn::AddBuffer(TWaveHeader& header) {
    if (!Pcm->IsOpen()) return -EBADFD;
    if (!(header.Flags.load(std::memory_order_acquire) & TWaveHeader::kPrepared)) return -EINVAL;
    std::lock_guard guard(QueueLock);
    if (QueueCount == kQueueSize) return -ENOBUFS;
    header.BytesRecorded = 0;
    header.Flags.store(TWaveHeader::kPrepared | TWaveHeader::kInQueue, std::memory_order_release);
    Queue[(QueueHead + QueueCount) % kQueueSize] = &header;
    ++QueueCount;
    return 0;
}

int TAlsaWaveIn::Start() {
    if (!Pcm->IsOpen()) return -EBADFD;
    if (Reader.joinable()) return 0;
    const int rc = Pcm->Start();
    if (rc < 0) return rc;
    Wake.Clear();
    Reader = std::jthread([this](std::stop_token stop) { Run(stop); });
    return 0;
}

int TAlsaWaveIn::Reset() {
    if (!Pcm->IsOpen()) return -EBADFD;
    StopReader();
    Pcm->Drop();
    // Every buffer still queued comes back empty, as from a reset wave input.
    for (;;) {
        TWaveHeader* header = nullptr;
        {
            std::lock_guard guard(QueueLock);
            header = Front();
            if (!header) break;
            PopFront();
        }
        header->BytesRecorded = 0;
        header->Flags.store(TWaveHeader::kPrepared | TWaveHeader::kDone, std::memory_order_release);
        if (OnDone) OnDone(header);
    }
    return Pcm->Prepare();
}

int TAlsaWaveIn::Close() {
    if (!Pcm->IsOpen()) return 0;
    Reset();
    OnDone = nullptr;
    OnFailed = nullptr;
    DeviceName.clear();
    return Pcm->Close();
}

std::string TAlsaWaveIn::ErrorText(int code) const {
    if (code == LastErrorCode && !LastErrorText.empty()) return LastErrorText;
    return TAlsaPcm::ErrorText(code);
}

void TAlsaWaveIn::StopReader() {
    if (!Reader.joinable()) return;
    Reader.request_stop();
    Wake.Signal();
    Reader.join();
    Reader = std::jthread();
    Wake.Clear();
}

TWaveHeader* TAlsaWaveIn::Front() {
    return QueueCount ? Queue[QueueHead] : nullptr;
}

void TAlsaWaveIn::PopFront() {
    QueueHead = (QueueHead + 1) % kQueueSize;
    --QueueCount;
}

void TAlsaWaveIn::Run(std::stop_token stop) {
    SetCurrentThreadName("ALSA CAPTURE");
    // Stands in for the driver: it must not lag behind the device.
    SetCurrentThreadPriority(TThreadPriority::TimeCritical);
    int failures = 0;
    while (!stop.stop_requested()) {
        const int ready = Pcm->Wait(Wake.Descriptor(), kWaitMilliseconds);
        if (stop.stop_requested()) break;
        bool readSomething = false;
        long missingFrames = 0;
        const int rc = ready < 0 ? ready : Collect(stop, readSomething, missingFrames);
        if (rc < 0) {
            if (++failures > kFailureLimit || !RecoverCapture(rc)) {
                // Nothing will be captured any more (an unplugged headset): the owner
                // must hear of it, or it waits for frames forever.
                if (OnFailed) OnFailed(rc);
                break;
            }
            continue;
        }
        failures = 0;
        // The pulse plugin's descriptors wake the poll at once, with nothing to read, for
        // the first seconds of a capture, and any device says "ready" at a period when the
        // buffer waiting holds more. Waiting on it again at once would spin this thread at
        // real-time priority.
        if (!readSomething) Nap(missingFrames);
    }
}

void TAlsaWaveIn::Nap(long missingFrames) {
    if (missingFrames <= 0) missingFrames = Pcm->PeriodFrames();
    // A resampling sound server hands frames over in whole chunks and says "ready" a few
    // frames short of a period: napping for just those few frames woke this thread a
    // dozen times before the next chunk came. A quarter of a period is the least.
    missingFrames = std::max(missingFrames, static_cast<long>(Pcm->PeriodFrames() / 4));
    const long rate = Format.SamplesPerSec ? static_cast<long>(Format.SamplesPerSec) : 8000;
    const long milliseconds =
        std::clamp((missingFrames * 1000 + rate - 1) / rate, 1L, long{kWaitMilliseconds});
    pollfd wake{Wake.Descriptor(), POLLIN, 0};
    poll(&wake, 1, static_cast<int>(milliseconds));
}

int TAlsaWaveIn::Collect(const std::stop_token& stop, bool& readSomething, long& missingFrames) {
    for (;;) {
        if (stop.stop_requested()) return 0;
        const long avail = Pcm->Avail();
        if (avail < 0) return static_cast<int>(avail);
        TWaveHeader* header = nullptr;
        {
            std::lock_guard guard(QueueLock);
            header = Front();
        }
        const uint32_t frameBytes = Pcm->FrameBytes();
        const uint32_t frames = header ? header->BufferLength / frameBytes : Pcm->PeriodFrames();
        if (frames == 0 || avail < static_cast<long>(frames)) {
            missingFrames = static_cast<long>(frames) - avail;
            return 0;
        }
        void* target = header ? static_cast<void*>(header->Data) : Scratch.data();
        if (!header && Scratch.size() < static_cast<size_t>(frames) * frameBytes)
            Scratch.resize(static_cast<size_t>(frames) * frameBytes);
        const long got = Pcm->Read(target, frames);
        if (got == -EAGAIN) return 0;
        if (got < 0) return static_cast<int>(got);
        readSomething = true;
        if (!header) {
            ++DroppedPeriods;
            continue;
        }
        {
            std::lock_guard guard(QueueLock);
            PopFront();
        }
        // The last sample of this buffer arrived when the frames still waiting began.
        const long waiting = avail - got;
        header->TimeStamp =
            SteadyMicroseconds() - static_cast<int64_t>(waiting) * 1000000 / Format.SamplesPerSec;
        header->BytesRecorded = static_cast<uint32_t>(got) * frameBytes;
        header->Flags.store(TWaveHeader::kPrepared | TWaveHeader::kDone, std::memory_order_release);
        if (OnDone) OnDone(header);
    }
}

bool TAlsaWaveIn::RecoverCapture(int error) {
    if (Pcm->Recover(error) < 0) return false;
    return Pcm->Start() >= 0;
}
