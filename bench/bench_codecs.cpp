// Cost of encoding and decoding one 20 ms frame with each codec the user agent offers.
// The time columns and "us_per_frame" are microseconds per frame; "realtime_factor" is how
// many seconds of audio one second of processor time codes. G.722 and G.729 need the codec plug-ins
// of the build (target vidiv_codec_plugins).

#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "C_Converter.h"
#include "vidiv_codec_paths.h"

namespace {

// One frame's duration in seconds; Report multiplies it by the frame count to get the audio time
// coded for the realtime factor.
constexpr double kFrameSeconds = 0.020;
// Frame indices wrap modulo this count, so the timed loops walk the same 50 frames over and over
// and never read past the input.
constexpr int kFrames = 50;  // one second of audio, coded round and round

enum TCodec { PCMU, PCMA, G722, G729 };

// Built once on first use by a function-local static, with the G.729 and G.722 encoders and
// decoders set up before any benchmark codes. All benchmarks share this one converter.
CConverter& Converter() {
    static const std::unique_ptr<CConverter> converter = [] {
        auto made = std::make_unique<CConverter>(VIDIV_BUILD_CODEC_DIR);
        made->InitG729Encoder();
        made->InitG729Decoder();
        made->InitG722Encoder();
        made->InitG722Decoder();
        return made;
    }();
    return *converter;
}

// Samples in 20 ms: G.722 runs at 16000 Hz, so 320; the G.711 laws and G.729 run at 8000 Hz, so
// 160.
int FrameSamples(TCodec codec) {
    return codec == G722 ? 320 : 160;
}
// Coded bytes per frame: G.729 at 8 kbit/s gives 160 bits, or 20 bytes; G.711 gives one byte per
// sample; G.722 at 64 kbit/s also gives 160 bytes.
int FrameBytes(TCodec codec) {
    return codec == G729 ? 20 : 160;
}

// G.711 needs no plug-in, so only G.722 and G.729 can be reported absent; then the benchmark is
// marked skipped and its caller returns before timing.
bool Available(TCodec codec, benchmark::State& state) {
    const bool present = codec == G722   ? Converter().HasG722()
                         : codec == G729 ? Converter().HasG729()
                                         : true;
    if (!present) state.SkipWithError("codec plug-in not built");
    return present;
}

// Two tones at amplitudes 6000 and 3000 peak below 9000, inside the int16 range. The sample rate
// follows the codec, so each tone keeps its pitch.
std::vector<int16_t> Speechlike(TCodec codec) {
    const int rate = codec == G722 ? 16000 : 8000;
    std::vector<int16_t> samples(static_cast<size_t>(FrameSamples(codec) * kFrames));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        samples[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                          3000 * std::sin(2 * std::numbers::pi * 1250 * t));
    }
    return samples;
}

int32_t EncodeFrame(TCodec codec, const int16_t* samples, uint8_t* output) {
    CConverter& converter = Converter();
    switch (codec) {
        case PCMU:
            converter.EncodeG711(CConverter::kMuLaw, samples, 160, output);
            return 160;
        case PCMA:
            converter.EncodeG711(CConverter::kALaw, samples, 160, output);
            return 160;
        case G722:
            return converter.EncodeG722(samples, 320, output, 160);
        case G729:
            return converter.EncodeG729(samples, 160, output, 20);
    }
    return 0;
}

int32_t DecodeFrame(TCodec codec, const uint8_t* input, int16_t* output) {
    CConverter& converter = Converter();
    switch (codec) {
        case PCMU:
            converter.DecodeG711(CConverter::kMuLaw, input, 160, output);
            return 160;
        case PCMA:
            converter.DecodeG711(CConverter::kALaw, input, 160, output);
            return 160;
        case G722:
            return converter.DecodeG722(input, 160, output, 320);
        case G729:
            return converter.DecodeG729(input, 20, output, 160);
    }
    return 0;
}

// Processor time of the calling thread only, so time spent waiting or in other threads does not
// count.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Processor time per frame, and the audio time coded per unit of processor time.
void Report(benchmark::State& state, double seconds) {
    // With no iterations or no measured time, no counters are set, which avoids dividing by zero.
    // For example, 1000 frames in 0.01 s give 10 us per frame and a realtime factor of 1000 × 0.02
    // / 0.01 = 2000.
    const auto frames = static_cast<double>(state.iterations());
    if (frames <= 0 || seconds <= 0) return;
    state.counters["us_per_frame"] = seconds / frames * 1e6;
    state.counters["realtime_factor"] = frames * kFrameSeconds / seconds;
}

void BM_Encode(benchmark::State& state, TCodec codec) {
    if (!Available(codec, state)) return;
    const std::vector<int16_t> input = Speechlike(codec);
    std::vector<uint8_t> output(static_cast<size_t>(FrameBytes(codec)));
    int frame = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EncodeFrame(codec, input.data() + frame * FrameSamples(codec), output.data()));
        // Forces the coded output to be treated as written, so the work of each call cannot be
        // dropped.
        benchmark::ClobberMemory();
        frame = (frame + 1) % kFrames;
    }
    Report(state, ThreadSeconds() - start);
}

void BM_Decode(benchmark::State& state, TCodec codec) {
    if (!Available(codec, state)) return;
    const std::vector<int16_t> samples = Speechlike(codec);
    // All 50 frames are encoded before the clock starts, so the timed loop measures decoding
    // alone.
    std::vector<uint8_t> encoded(static_cast<size_t>(FrameBytes(codec) * kFrames));
    for (int f = 0; f < kFrames; ++f) {
        EncodeFrame(codec, samples.data() + f * FrameSamples(codec),
                    encoded.data() + f * FrameBytes(codec));
    }
    std::vector<int16_t> output(static_cast<size_t>(FrameSamples(codec)));
    int frame = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            DecodeFrame(codec, encoded.data() + frame * FrameBytes(codec), output.data()));
        benchmark::ClobberMemory();
        frame = (frame + 1) % kFrames;
    }
    Report(state, ThreadSeconds() - start);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, PCMU, PCMU)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, PCMA, PCMA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, G722, G722)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, G729, G729)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, PCMU, PCMU)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, PCMA, PCMA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, G722, G722)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, G729, G729)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
