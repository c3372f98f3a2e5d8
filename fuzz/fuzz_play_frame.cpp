// Received media packets: whatever a datagram holds, the controller's depacketiser stays
// inside it and inside its decode buffer, whichever codec the call uses (mono and
// two-stream calls alike), and hands the playback terminal no more samples than a packet
// may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "C_Converter.h"
#include "C_Factory.h"
#include "C_PlayTerminal.h"
#include "C_RecAudioTerminal.h"
#include "C_TerminalController.h"
#include "IRecDevice.h"
#include "vidiv_codec_paths.h"

namespace {

// Checks each frame it is given.
class TCheckingPlayTerminal : public CPlayTerminal {
public:
    TCheckingPlayTerminal() : CPlayTerminal(-1, false) {}
    bool Start(int32_t payloadType, int32_t channels) override {
        SetFormat(payloadType, channels);
        InitCoder(payloadType, false);
        return true;
    }
    bool Stop() override { return true; }
    volatile int32_t Sink = 0;
    bool WriteFrame(const TPlayFrame& frame, int32_t stream) override {
        if (frame.SampleCount < 0 || frame.SampleCount > CTerminalController::kMaxPlaySamples ||
            (frame.SampleCount > 0 && !frame.Samples) || stream < 0 || stream > 1)
            std::abort();
        // Read every sample, so that the sanitizer sees one outside the buffer.
        int32_t sum = 0;
        for (int32_t i = 0; i < frame.SampleCount; ++i)
            sum += frame.Samples[i];
        Sink = sum;
        return true;
    }
};

// Capture is never started: the controller only needs a terminal to exist.
class TSilentRecDevice : public IRecDevice {
public:
    int Open(int32_t, const TWaveFormat&, TDataDone, TFailed) override { return -19; }
    int AddBuffer(TWaveHeader&) override { return 0; }
    int Start() override { return 0; }
    int Reset() override { return 0; }
    int Close() override { return 0; }
    bool IsOpen() const override { return false; }
    std::string ErrorText(int) const override { return "silent"; }
};

class TFuzzController : public CTerminalController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
        return std::make_unique<TCheckingPlayTerminal>();
    }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override {
        return std::make_unique<CRecAudioTerminal>(-1, false, std::make_unique<TSilentRecDevice>());
    }
};

class TFuzzFactory : public CFactory {
public:
    TFuzzFactory() {
        SetManualClock(true);
        FConverter = std::make_unique<CConverter>(VIDIV_BUILD_CODEC_DIR);
    }
    CConverter* GetConverter() override { return FConverter.get(); }

private:
    std::unique_ptr<CConverter> FConverter;
};

struct TRig {
    TFuzzFactory Factory;
    TFuzzController Mono;
    TFuzzController Stereo;
    int32_t MonoPayload = -1;
    int32_t StereoPayload = -1;
    TRig() {
        Mono.Init(false);
        Stereo.Init(false);
    }
};

TRig& Rig() {
    static TRig* rig = new TRig();  // kept to the end of the process
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    TRig& rig = Rig();
    // The first byte picks the call's codec and channels; the rest is the packet.
    static constexpr int32_t kPayloads[] = {0, 8, 9, 18, 117, 3};
    const int32_t payloadType = kPayloads[data[0] % std::size(kPayloads)];
    const bool stereo = (data[0] & 0x80) != 0;
    TFuzzController& controller = stereo ? rig.Stereo : rig.Mono;
    // Restarting forgets the two-stream sources, so only a change of codec restarts.
    int32_t& started = stereo ? rig.StereoPayload : rig.MonoPayload;
    if (started != payloadType) {
        controller.StartPlay(payloadType, stereo ? 2 : 1, 60);
        started = payloadType;
    }
    controller.PlayFrame(nullptr, data + 1,
                         TMediaDescriptor{static_cast<uint32_t>(size - 1), 1, 0});
    return 0;
}
