// Cost of one WriteFrame of the playback terminal's jitter buffer (mono 8000 Hz, mono
// 8000 Hz frames upsampled for a 16000 Hz device, two streams as stereo) on a device that
// finishes one buffer per frame, as a device in step with the sender does; then the
// capture latency, from the moment the device has a 20 ms period complete to the frame
// handler's call, as median and 99th percentile over 30 s (3 s with VIDIV_BENCH_QUICK=1)
// of capture from a PulseAudio null sink that the benchmark starts itself. Without
// PulseAudio that figure is skipped with a note.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/e2e/audio/T_PulseSandbox.h"
#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "IPlayDevice.h"

namespace {

// A device that takes every buffer and finishes the oldest one at each look.
class TSteadyDevice : public IPlayDevice {
public:
    int GetCaps(int32_t, TCaps& caps, bool) override {
        caps.Name = "steady";
        return 0;
    }
    int Open(int32_t, const TWaveFormat&) override {
        Opened = true;
        return 0;
    }
    int Write(TWaveHeader& header) override {
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        Queue.push_back(&header);
        return 0;
    }
    void Update() override {
        if (Queue.size() <= 2) return;  // keeps the queue primed, as a playing device does
        Queue.front()->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        Queue.pop_front();
    }
    int Reset() override {
        for (TWaveHeader* header : Queue)
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        Queue.clear();
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    std::string ErrorText(int) const override { return {}; }

private:
    bool Opened = false;
    std::deque<TWaveHeader*> Queue;
};

enum TMode { Mono8k, Upsampled16k, Stereo };

void BM_WriteFrame(benchmark::State& state, TMode mode) {
    CPlayAudioTerminal terminal(0, false, std::make_unique<TSteadyDevice>());
    const int32_t payloadType = mode == Upsampled16k ? 9 : 0;
    if (!terminal.Start(payloadType, mode == Stereo ? 2 : 1)) {
        state.SkipWithError("start failed");
        return;
    }
    std::vector<int16_t> samples(160);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 8000));
    TPlayFrame frame;
    frame.Samples = samples.data();
    frame.SampleCount = 160;
    frame.SampleRate = 8000;
    frame.Stereo = mode == Stereo ? 1 : 0;
    int32_t stream = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(terminal.WriteFrame(frame, stream));
        // Two streams arrive in turn; each pair makes one stereo buffer.
        if (mode == Stereo) stream = 1 - stream;
    }
    const auto stats = terminal.GetStatistics();
    state.counters["queue"] = stats.Inserted - stats.Played;
    state.counters["qsize"] = stats.QSize;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(
        values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

void CaptureLatency(bool quick) {
    TPulseSandbox sandbox;
    std::string error;
    if (!sandbox.Start(error)) {
        std::printf("Capture latency: skipped, no PulseAudio (%s)\n", error.c_str());
        return;
    }
    const auto seconds = quick ? std::chrono::seconds(3) : std::chrono::seconds(30);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<double> latencies;  // milliseconds
    latencies.reserve(static_cast<size_t>(seconds.count()) * 60);
    // The first half second is left out: on opening, the device hands over at once what
    // it gathered meanwhile, which says nothing about the steady path.
    constexpr size_t kWarmUpFrames = 25;
    size_t frames = 0;
    {
        CRecAudioTerminal terminal(-1, false);  // default capture: the "mic" sink's monitor
        terminal.Prepare();
        terminal.SetOnFrame([&](const TRecordedFrame& frame) {
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            std::lock_guard guard(lock);
            if (++frames > kWarmUpFrames && frame.CaptureTime > 0)
                latencies.push_back((now - frame.CaptureTime) / 1000.0);
            changed.notify_all();
        });
        if (!terminal.Start(0)) {
            std::printf("Capture latency: skipped, capture failed (%s)\n",
                        terminal.GetLastError().c_str());
            return;
        }
        // The frames arrive by the device's clock: as many as the time asks for.
        const size_t wanted = static_cast<size_t>(seconds.count()) * 50;
        std::unique_lock wait(lock);
        changed.wait_for(wait, seconds * 2 + std::chrono::seconds(5),
                         [&] { return latencies.size() >= wanted; });
        wait.unlock();
        terminal.Stop();
    }
    std::lock_guard guard(lock);
    std::printf(
        "Capture latency, device period to OnFrame, %zu frames over %llds after %zu of "
        "warm-up: median %.3f ms, 99th percentile %.3f ms, worst %.3f ms\n",
        latencies.size(), static_cast<long long>(seconds.count()), kWarmUpFrames,
        Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteFrame, mono_8k, Mono8k)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteFrame, mono_16k_upsampled, Upsampled16k)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteFrame, stereo_8k, Stereo)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CaptureLatency(std::getenv("VIDIV_BENCH_QUICK") != nullptr);
    return 0;
}
