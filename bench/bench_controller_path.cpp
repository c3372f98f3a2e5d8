// Per-packet cost of the terminal controller's media path, send (captured frame ->
// encode -> RTP -> send target) and receive (RTP -> checks -> decode -> jitter buffer),
// for PCMU, G.722 and G.729, and the heap allocations per packet on each path (operator
// new is replaced in this program to count them). Every allocation figure should read 0;
// the program fails otherwise.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/media/audio_alloc_support.h"
#include "../tests/support/TestSupport.h"
#include "C_Converter.h"
#include "C_TerminalController.h"
#include "vidiv_codec_paths.h"

namespace {

struct TCodec {
    const char* Name;
    int32_t PayloadType;
    int32_t FrameSamples;
};
constexpr TCodec kCodecs[] = {{"PCMU", 0, 160}, {"G722", 9, 320}, {"G729", 18, 160}};
constexpr int kCountedPackets = 2000;

// A factory without a log, with the codec plug-ins of the build.
class TBenchFactory : public TTestFactory {
public:
    TBenchFactory()
        : TTestFactory(false), FConverter(std::make_unique<CConverter>(VIDIV_BUILD_CODEC_DIR)) {}
    ~TBenchFactory() override { FConverter.reset(); }
    CConverter* GetConverter() override { return FConverter.get(); }

private:
    std::unique_ptr<CConverter> FConverter;
};

// The real terminals on devices that allocate nothing; the playback device finishes one
// buffer each time the jitter buffer looks, as a device keeping pace does.
class TBenchController : public CTerminalController {
public:
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool) override {
        return std::make_unique<CPlayAudioTerminal>(
            -1, false, std::make_unique<AudioAlloc::TQuietPlayDevice>());
    }
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool) override {
        return std::make_unique<CRecAudioTerminal>(-1, false,
                                                   std::make_unique<AudioAlloc::TQuietRecDevice>());
    }
};

std::vector<int16_t> Speechlike(int32_t count, int32_t rate) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        samples[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                          3000 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    return samples;
}

// One codec's call: the controller started both ways, a captured frame, and the packets
// the packetiser made of it (which the receive path plays back).
class TCall {
public:
    explicit TCall(const TCodec& codec) : Codec(codec) {
        Controller.Init(false);
        Controller.StartRec(codec.PayloadType);
        Controller.StartPlay(codec.PayloadType, 1, 60);
        Samples = Speechlike(codec.FrameSamples, codec.PayloadType == 9 ? 16000 : 8000);
        Frame.Samples = Samples.data();
        Frame.SampleCount = codec.FrameSamples;
        Frame.ByteCount = 2 * codec.FrameSamples;
        Controller.SetSendTarget([this](const uint8_t* data, const TMediaDescriptor& descriptor) {
            if (Recording) Packets.emplace_back(data, data + descriptor.Length);
            Bytes += descriptor.Length;
            return true;
        });
        for (int i = 0; i < 50; ++i)
            Send();
        Recording = false;
    }
    ~TCall() {
        Controller.StopRec();
        Controller.StopPlay();
        Controller.SetSendTarget(CTerminalController::TSendTarget());
    }

    void Send() { Controller.ProcessRecordedFrame(Frame); }
    void Receive(size_t index) {
        const std::vector<uint8_t>& packet = Packets[index % Packets.size()];
        Controller.PlayFrame(nullptr, packet.data(),
                             TMediaDescriptor{static_cast<uint32_t>(packet.size()), 1, 0});
    }
    bool HasPackets() const { return !Packets.empty(); }

    const TCodec& Codec;
    uint64_t Bytes = 0;

private:
    TBenchController Controller;
    std::vector<int16_t> Samples;
    TRecordedFrame Frame;
    std::vector<std::vector<uint8_t>> Packets;
    bool Recording = true;  // keeps the packets of the setup only
};

template <typename TStep>
double AllocationsPerPacket(TStep step) {
    AudioAlloc::Allocations = 0;
    AudioAlloc::Counting = true;
    for (int i = 0; i < kCountedPackets; ++i)
        step(i);
    AudioAlloc::Counting = false;
    return static_cast<double>(AudioAlloc::Allocations.load()) / kCountedPackets;
}

}  // namespace

int main(int argc, char** argv) {
    TBenchFactory factory;
    std::vector<std::unique_ptr<TCall>> calls;
    int failures = 0;
    for (const TCodec& codec : kCodecs) {
        auto call = std::make_unique<TCall>(codec);
        if (!call->HasPackets()) {
            std::printf("%s: no packets (codec plug-in missing?)\n", codec.Name);
            ++failures;
            continue;
        }
        TCall* c = call.get();
        const double send = AllocationsPerPacket([c](int) { c->Send(); });
        const double receive =
            AllocationsPerPacket([c](int i) { c->Receive(static_cast<size_t>(i)); });
        std::printf("Allocations per packet, send %s: %g\n", codec.Name, send);
        std::printf("Allocations per packet, receive %s: %g\n", codec.Name, receive);
        failures += (send != 0.0) + (receive != 0.0);
        benchmark::RegisterBenchmark((std::string("Send/") + codec.Name).c_str(),
                                     [c](benchmark::State& state) {
                                         for (auto _ : state)
                                             c->Send();
                                         state.SetItemsProcessed(state.iterations());
                                     })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("Receive/") + codec.Name).c_str(),
                                     [c](benchmark::State& state) {
                                         size_t i = 0;
                                         for (auto _ : state)
                                             c->Receive(i++);
                                         state.SetItemsProcessed(state.iterations());
                                     })
            ->Unit(benchmark::kMicrosecond);
        calls.push_back(std::move(call));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    calls.clear();
    return failures == 0 ? 0 : 1;
}
