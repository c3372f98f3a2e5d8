/*
 * Captures microphone audio and hands it to the owner frame by frame. Start opens the device,
 * readies all eight buffers and queues the first four. After that, the device thread only records
 * finished buffers in the ring (DataDone) or notes a failure (DeviceFailed), then wakes the notify
 * thread. On each wake the notify thread first drains the ring (ProcessBuffers) and then handles
 * any failure (ProcessFailure). Stop, the destructor and a failure all close the device through
 * CloseDevice, which first sets Paused so that buffers returned during the reset are skipped.
 */
#include "C_RecAudioTerminal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "T_AlsaWaveIn.h"
#include "T_NotifyThread.h"

CRecAudioTerminal::CRecAudioTerminal(int32_t deviceId, bool traceEnabled)
    : CRecAudioTerminal(deviceId, traceEnabled, nullptr) {}

namespace {

std::unique_ptr<IRecDevice> AlsaInput(const TAlsaDevices::TDevice& device,
                                      std::unique_ptr<TAlsaPcm> pcm) {
    auto input =
        pcm ? std::make_unique<TAlsaWaveIn>(std::move(pcm)) : std::make_unique<TAlsaWaveIn>();
    input->SetDevice(device);
    return input;
}

}  // namespace

CRecAudioTerminal::CRecAudioTerminal(int32_t deviceId, bool traceEnabled,
                                     std::unique_ptr<IRecDevice> device)
    : CRecAudioTerminal(deviceId, traceEnabled, std::string(), std::move(device)) {}

CRecAudioTerminal::CRecAudioTerminal(const TAlsaDevices::TDevice& device, int32_t deviceId,
                                     bool traceEnabled, std::unique_ptr<TAlsaPcm> pcm)
    : CRecAudioTerminal(deviceId, traceEnabled, device.PcmName, AlsaInput(device, std::move(pcm))) {
}

CRecAudioTerminal::CRecAudioTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName,
                                     std::unique_ptr<IRecDevice> device)
    : CRecTerminal(deviceId, traceEnabled, std::move(pcmName)), Handle(std::move(device)) {
    // With no device given, capture goes through the default ALSA input.
    if (!Handle) Handle = std::make_unique<TAlsaWaveIn>();
    // Every signal from DataDone or DeviceFailed runs both steps in this order, so frames that
    // were already filled are delivered before a failure closes the device.
    NotifyThread = std::make_unique<TNotifyThread>(
        [this] {
            ProcessBuffers();
            ProcessFailure();
        },
        "REC NOTIFY");
    OpenTrace("RecTerminal");
}

CRecAudioTerminal::~CRecAudioTerminal() {
    try {
        // When a device is open but not running, it is still closed, because otherwise the device
        // thread could keep calling DataDone on a terminal that is being destroyed.
        if (Running) {
            Stop();
        } else if (Handle->IsOpen()) {
            std::lock_guard guard(Lock);
            Paused = true;
            Handle->Close();
        }
    } catch (...) {
        // A destructor reports nothing and never throws.
    }
    // The device is closed: nothing signals the notify thread any more.
    NotifyThread.reset();
    CloseTrace();
}

bool CRecAudioTerminal::Prepare() {
    std::lock_guard guard(Lock);
    SampleRate = 8000;
    FramesPerSecond = 50;
    FrameSamples = 160;
    Channels = 1;
    Format = TWaveFormat{};
    PayloadType = -1;
    return true;
}

bool CRecAudioTerminal::SetOnFrame(TFrameHandler handler) {
    try {
        std::shared_ptr<const TFrameHandler> next;
        // The handler is allocated before the lock is taken. The replaced handler lives on in
        // `next` and is released only after the guard, which was declared later, has let go of the
        // lock.
        if (handler) next = std::make_shared<const TFrameHandler>(std::move(handler));
        std::lock_guard guard(Lock);
        OnFrame.swap(next);
        return true;
    } catch (...) {
        SetLastError("Exception on \"SetOnFrame\"");
        return false;
    }
}

bool CRecAudioTerminal::SetOnFailure(TFailureHandler handler) {
    try {
        std::lock_guard guard(Lock);
        OnFailure = std::move(handler);
        return true;
    } catch (...) {
        SetLastError("Exception on \"SetOnFailure\"");
        return false;
    }
}

bool CRecAudioTerminal::Start(int32_t payloadType, int32_t /*channels*/) {
    // If only the payload type changes, the skip does not apply: the coder is swapped and the
    // device is reopened.
    if (Running && payloadType == PayloadType) {
        Trace("Start skipped");
        return true;
    }
    std::lock_guard guard(Lock);
    // `step` is traced if an exception occurs, showing which phase threw.
    int step = 1;
    try {
        FrameCount = 0;
        StartTime = Now();
        // The old coder is freed with the old payload type before PayloadType is changed.
        FreeCoder(PayloadType, true);
        InitCoder(payloadType, true);
        SetFormat(payloadType, 1);
        PayloadType = payloadType;
        step = 2;
        if (Handle->IsOpen()) {
            // Running is cleared before the close, so a failure reported during the reopen is not
            // taken as belonging to a running capture.
            Running = false;
            CloseDevice();
        }
        step = 3;
        Trace("Start");
        int rc = Handle->Open(
            DeviceId, Format, [this](TWaveHeader* header) { DataDone(header); },
            [this](int code) { DeviceFailed(code); });
        Trace("Start. WaveInOpen :" + std::to_string(rc));
        if (rc != 0) {
            SetLastError(Handle->ErrorText(rc));
            Trace(GetLastError());
            Running = false;
            return false;
        }
        step = 4;
        Paused = false;
        RingRead = 0;
        RingWrite = 0;
        for (int i = 0; i < kBufferCount; ++i) {
            TWaveHeader& header = Buffers[static_cast<size_t>(i)];
            header.Data = BufferData[static_cast<size_t>(i)].data();
            // BufferLength is in bytes: 160 samples at 8000 Hz gives 320 bytes, which is one 20 ms
            // frame.
            header.BufferLength = static_cast<uint32_t>(FrameSamples) * 2;
            header.BytesRecorded = 0;
            header.Flags = 0;
            Handle->PrepareHeader(header);
            // Buffers 0 to 3 go to the device now. The other buffers wait until ProcessBuffers
            // queues them.
            if (i < kQueuedBuffers) Handle->AddBuffer(header);
        }
        step = 5;
        rc = Handle->Start();
        Running = rc == 0;
        if (!Running) {
            SetLastError(Handle->ErrorText(rc));
            Trace("Start. WaveInStart :" + std::to_string(rc) + " " + GetLastError());
            // An open device that does not run would stay open behind "Stop skipped".
            CloseDevice();
        }
        return Running;
    } catch (...) {
        Trace("Exception on Rec Start. LogVar :" + std::to_string(step));
        SetLastError("Exception on \"Start\"");
        return false;
    }
}

bool CRecAudioTerminal::Stop() {
    if (!Running) {
        Trace("Stop skipped");
        return true;
    }
    std::lock_guard guard(Lock);
    try {
        Trace("Stop");
        CloseDevice();
        FlushTrace();
        FrameCount = 0;
        FreeCoder(kG729Payload, true);
        FreeCoder(kG722Payload, true);
    } catch (...) {
        SetLastError("Exception on \"Stop\"");
    }
    Running = false;
    // Resetting the payload type to -1 means the next Start cannot be skipped, whatever payload it
    // asks for.
    PayloadType = -1;
    return true;
}

void CRecAudioTerminal::CloseDevice() {
    // Paused must be set before Reset. Buffers the device hands back while resetting then fail the
    // check in ProcessBuffers and are not queued again.
    Paused = true;
    int rc = Handle->Reset();
    Trace("Stop. WaveInReset: " + std::to_string(rc));
    for (TWaveHeader& header : Buffers) {
        rc = Handle->UnprepareHeader(header);
        Trace("Stop. WaveInUnprepare: " + std::to_string(rc));
    }
    rc = Handle->Close();
    Trace("Stop. WaveInClose: " + std::to_string(rc) + "\n");
    // A failure that arrived while this device was closing must not stop the device opened next.
    DeviceFailure = 0;
}

void CRecAudioTerminal::DataDone(TWaveHeader* header) {
    // Only the device thread writes here. The header is stored first and then RingWrite is
    // released, so the reader never sees an index whose slot is not yet filled.
    const uint32_t index = RingWrite.load(std::memory_order_relaxed);
    Ring[index].store(header, std::memory_order_release);
    RingWrite.store((index + 1) % kBufferCount, std::memory_order_release);
    NotifyThread->Signal();
}

void CRecAudioTerminal::ProcessBuffers() {
    std::lock_guard guard(Lock);
    try {
        while (RingRead.load(std::memory_order_acquire) !=
               RingWrite.load(std::memory_order_acquire)) {
            const uint32_t index = RingRead.load(std::memory_order_relaxed);
            TWaveHeader* header = Ring[index].load(std::memory_order_acquire);
            // Pointers that are not one of this terminal's buffers give -1 and are skipped. The
            // ring entry is still consumed.
            const ptrdiff_t slot = header ? header - Buffers.data() : -1;
            if (slot >= 0 && slot < kBufferCount &&
                (header->Flags.load(std::memory_order_acquire) & TWaveHeader::kDone) && !Paused) {
                const int32_t samples = std::min(FrameSamples, kMaxFrameSamples);
                const int32_t recorded =
                    std::min<int32_t>(samples, static_cast<int32_t>(header->BytesRecorded / 2));
                std::memcpy(Frame.data(), header->Data, static_cast<size_t>(recorded) * 2);
                // A short recording is padded with silence, so the handler always gets a full
                // frame. For example, 100 recorded samples out of 160 leaves samples 100 to 159
                // set to zero.
                std::fill(Frame.begin() + recorded, Frame.begin() + samples, int16_t{0});
                // Keeps four buffers (80 ms) queued at the device.
                TWaveHeader& next =
                    Buffers[static_cast<size_t>((slot + kQueuedBuffers) % kBufferCount)];
                next.Flags.store(TWaveHeader::kPrepared, std::memory_order_release);
                Handle->AddBuffer(next);

                TRecordedFrame frame;
                frame.Samples = Frame.data();
                frame.SampleCount = samples;
                frame.ByteCount = samples * 2;
                frame.CaptureTime = header->TimeStamp;
                bool delivered = true;
                // The handler is copied as a shared_ptr, so it stays alive even if it calls
                // SetOnFrame during the call.
                if (const std::shared_ptr<const TFrameHandler> handler = OnFrame) {
                    try {
                        (*handler)(frame);
                    } catch (...) {
                        Trace("Swamping on assigned");
                        delivered = false;
                    }
                }
                ++FrameCount;
                // If the handler threw, the frame still counts toward FrameCount but does not
                // change the level.
                if (delivered) Level = NextLevel(Level, Frame.data(), samples, FrameSamples);
            }
            RingRead.store((index + 1) % kBufferCount, std::memory_order_release);
        }
    } catch (...) {
        // The notify thread must keep running; the next signal tries again.
    }
}

void CRecAudioTerminal::DeviceFailed(int code) {
    // Only noted here: the device's thread must not wait for the terminal's lock, which
    // a Stop holds while it waits for that thread to end.
    DeviceFailure = code != 0 ? code : -EIO;
    NotifyThread->Signal();
}

void CRecAudioTerminal::ProcessFailure() {
    // This check takes no lock, so a wake with no failure costs nothing.
    if (DeviceFailure.load() == 0) return;
    TFailureHandler handler;
    std::string error;
    {
        std::lock_guard guard(Lock);
        try {
            const int code = DeviceFailure.exchange(0);
            // A failure reported after a Stop, or one already taken, is ignored.
            if (code == 0 || !Running) return;
            error = "Capture device failed: " + Handle->ErrorText(code);
            Trace(error);
            CloseDevice();
            FlushTrace();
            SetLastError(error);
            handler = OnFailure;
        } catch (...) {
            SetLastError("Exception on \"ProcessFailure\"");
        }
        Running = false;
    }
    try {
        // The handler runs outside the lock, so it may call Start or Stop. When Start succeeds, a
        // new device is opened.
        if (handler) handler(error);
    } catch (...) {
        // The owner's handler reports its own failures.
    }
}

double CRecAudioTerminal::FrameRate() {
    std::lock_guard guard(Lock);
    // TDateTime counts in days, so this converts to seconds. For example, 250 frames over 5 s
    // gives 50 frames per second.
    const double seconds = (Now() - StartTime) * 86400.0;
    return seconds > 0 ? FrameCount / seconds : 0.0;
}

int32_t CRecAudioTerminal::LevelDb() {
    return LevelToDb(GetLevel());
}

int32_t CRecAudioTerminal::GetLevel() {
    std::lock_guard guard(Lock);
    return Level;
}

int32_t CRecAudioTerminal::GetFrameCount() {
    std::lock_guard guard(Lock);
    return FrameCount;
}
