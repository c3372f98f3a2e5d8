// Runs the audio terminals on real ALSA against a PulseAudio daemon of the test's own
// (T_PulseSandbox.h): devices are found by name in the enumeration; a 1 kHz tone played
// into the "mic" sink is captured at 50 frames a second with its level; frames written to
// the playback terminal come out of "call_out" with the tone intact (recorded with parec,
// measured with sox); a looped WAV file plays until stopped; missing devices fail
// cleanly. The jitter-buffer and capture edge cases are pinned down on scripted devices
// by the unit tests. Waits are on audio arriving, with generous limits; amounts of audio
// are counted in the devices' samples, and gaps a busy machine may cause (a late writer,
// a late loop thread) are told apart from faults rather than forbidden.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "T_AlsaDevices.h"
#include "e2e/audio/T_PulseSandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr double kFullScale = 32768.0;

// One daemon for the whole program: ALSA reads its configuration once per process.
class TAudioEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Ready = Sandbox.Start(Error); }
    void TearDown() override { Sandbox.Stop(); }

    static TPulseSandbox Sandbox;
    static bool Ready;
    static std::string Error;
};
TPulseSandbox TAudioEnvironment::Sandbox;
bool TAudioEnvironment::Ready = false;
std::string TAudioEnvironment::Error;
[[maybe_unused]] ::testing::Environment* const g_Environment =
    ::testing::AddGlobalTestEnvironment(new TAudioEnvironment);

double Rms(const int16_t* samples, size_t count) {
    if (count == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}

int SignChanges(const int16_t* samples, size_t count) {
    int changes = 0;
    for (size_t i = 1; i < count; ++i)
        changes += (samples[i - 1] < 0) != (samples[i] < 0);
    return changes;
}

// What the capture handler received, with the meter's value before each frame.
class TCaptured {
public:
    void Add(const TRecordedFrame& frame, int32_t levelBefore) {
        std::lock_guard guard(Lock);
        Frames.emplace_back(frame.Samples, frame.Samples + frame.SampleCount);
        LevelsBefore.push_back(levelBefore);
        CaptureTimes.push_back(frame.CaptureTime);
        Changed.notify_all();
    }
    size_t Count() {
        std::lock_guard guard(Lock);
        return Frames.size();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, limit, [&] { return Frames.size() >= count; });
    }

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::vector<int16_t>> Frames;
    std::vector<int32_t> LevelsBefore;
    std::vector<int64_t> CaptureTimes;
};

// parec of call_out.monitor into a raw file of 8000 Hz mono 16-bit samples.
class TRecorder {
public:
    explicit TRecorder(TPulseSandbox& sandbox)
        : Sandbox(sandbox), File(sandbox.Folder() + "/call_out.raw") {
        Pid = Sandbox.Spawn({"parec", "--device=call_out.monitor", "--rate=8000", "--channels=1",
                             "--format=s16le", "--latency-msec=20", "--raw"},
                            File, Sandbox.Folder() + "/parec.log");
    }
    ~TRecorder() { Stop(); }

    bool Running() const { return Pid > 0; }
    size_t Samples() const {
        struct stat info {};
        return stat(File.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) / 2 : 0;
    }
    // Waits until `count` more samples than now have been recorded.
    bool WaitMore(size_t count) {
        const size_t target = Samples() + count;
        return TPulseSandbox::WaitUntil([&] { return Samples() >= target; }, 30s);
    }
    void Stop() {
        Sandbox.Kill(Pid);
        Pid = 0;
    }
    std::vector<int16_t> Read() const {
        const std::string bytes = TPulseSandbox::ReadText(File);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    const std::string& FileName() const { return File; }

private:
    TPulseSandbox& Sandbox;
    std::string File;
    pid_t Pid = 0;
};

// The RMS (fraction of full scale) and rough frequency sox finds in part of a recording.
struct TSoxStat {
    double Rms = -1;
    double Frequency = -1;
};

TSoxStat SoxStat(TPulseSandbox& sandbox, const std::string& raw, double start, double length) {
    std::string output;
    sandbox.Run({"sox", "-t", "raw", "-r", "8000", "-e", "signed-integer", "-b", "16", "-c", "1",
                 raw, "-n", "trim", std::to_string(start), std::to_string(length), "stat"},
                &output);
    TSoxStat stat;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const double value = std::atof(line.c_str() + colon + 1);
        if (line.rfind("RMS     amplitude", 0) == 0) stat.Rms = value;
        if (line.rfind("Rough   frequency", 0) == 0) stat.Frequency = value;
    }
    return stat;
}

// The same measures of a pure tone made by sox: its rough frequency is an estimate with
// a bias of its own, so a recording is compared with this rather than with the number.
TSoxStat PureToneStat(TPulseSandbox& sandbox, double frequency, double volume, double seconds) {
    const std::string file = sandbox.Folder() + "/pure.raw";
    sandbox.Run({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                 "raw", file, "synth", std::to_string(seconds), "sine", std::to_string(frequency),
                 "vol", std::to_string(volume)});
    return SoxStat(sandbox, file, 0, seconds);
}

// 20 ms blocks of a recording whose RMS is above `threshold`: first and last index.
std::pair<int, int> ToneSpan(const std::vector<int16_t>& samples, double threshold) {
    int first = -1;
    int last = -1;
    for (size_t block = 0; (block + 1) * 160 <= samples.size(); ++block) {
        if (Rms(samples.data() + block * 160, 160) > threshold) {
            if (first < 0) first = static_cast<int>(block);
            last = static_cast<int>(block);
        }
    }
    return {first, last};
}

class RealAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TAudioEnvironment::Ready) << TAudioEnvironment::Error;
        Headset = DeviceNumber(TAlsaDevices::TDirection::Playback, "Test USB Headset");
        Microphone = DeviceNumber(TAlsaDevices::TDirection::Capture, "Test USB Headset");
        ASSERT_GE(Headset, 0);
        ASSERT_GE(Microphone, 0);
    }

    static int32_t DeviceNumber(TAlsaDevices::TDirection direction, const std::string& name) {
        const std::vector<std::string> names = TAlsaDevices::DeviceNames(direction);
        const auto found = std::find(names.begin(), names.end(), name);
        return found == names.end() ? -1 : static_cast<int32_t>(found - names.begin());
    }

    // A WAV file made by sox: `effects` after "synth".
    std::string MakeWave(const std::string& name, const std::vector<std::string>& synth) {
        const std::string file = Sandbox().Folder() + "/" + name;
        std::vector<std::string> command = {"sox", "-n", "-r", "8000",           "-c", "1",
                                            "-b",  "16", "-e", "signed-integer", file, "synth"};
        command.insert(command.end(), synth.begin(), synth.end());
        std::string output;
        EXPECT_EQ(Sandbox().Run(command, &output), 0) << output;
        return file;
    }

    static TPulseSandbox& Sandbox() { return TAudioEnvironment::Sandbox; }

    int32_t Headset = -1;
    int32_t Microphone = -1;
};

TEST_F(RealAudio, DevicesAreListedByNameInAStableOrder) {
    for (const auto direction :
         {TAlsaDevices::TDirection::Playback, TAlsaDevices::TDirection::Capture}) {
        const std::vector<std::string> names = TAlsaDevices::DeviceNames(direction);
        EXPECT_NE(std::find(names.begin(), names.end(), "Test USB Headset"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "Test Speakers"), names.end());
        EXPECT_EQ(TAlsaDevices::DeviceNames(direction), names);
        for (const TAlsaDevices::TDevice& device : TAlsaDevices::Enumerate(direction)) {
            EXPECT_NE(device.PcmName, "default");
            EXPECT_NE(device.PcmName, "null");
        }
        TAlsaDevices::TDevice device;
        std::string error;
        for (const int32_t id : {-1, -2}) {
            ASSERT_TRUE(TAlsaDevices::Resolve(id, direction, device, error));
            EXPECT_EQ(device.PcmName, "default");
        }
        const auto count = static_cast<int32_t>(names.size());
        ASSERT_TRUE(TAlsaDevices::Resolve(DeviceNumber(direction, "Test Speakers"), direction,
                                          device, error));
        EXPECT_EQ(device.PcmName, "test_speakers");
        EXPECT_FALSE(TAlsaDevices::Resolve(count, direction, device, error));
        EXPECT_NE(error.find("device " + std::to_string(count)), std::string::npos) << error;
    }
}

TEST_F(RealAudio, CaptureDeliversFiftyFramesASecondAtTheToneLevel) {
    // Half a second of silence, one second of 1 kHz at half of full scale, half a second
    // of silence.
    const std::string burst =
        MakeWave("burst.wav", {"1", "sine", "1000", "vol", "0.5", "pad", "0.5", "0.5"});
    CRecAudioTerminal terminal(Microphone, true);
    ASSERT_TRUE(terminal.Prepare());
    TCaptured captured;
    terminal.SetOnFrame([&](const TRecordedFrame& frame) {
        captured.Add(frame, terminal.GetLevel());  // the handler runs before the meter moves
    });
    ASSERT_TRUE(terminal.Start(0)) << terminal.GetLastError();
    ASSERT_TRUE(captured.WaitFor(10));  // capture runs

    // The whole file goes to the server at once (a latency longer than the file), so the
    // sink plays it without a gap however late the player itself runs.
    const pid_t player = Sandbox().Spawn({"paplay", "--device=mic", "--latency-msec=3000", burst});
    ASSERT_GT(player, 0);
    ASSERT_TRUE(Sandbox().WaitExit(player));
    ASSERT_TRUE(captured.WaitFor(captured.Count() + 40));  // the tail drains
    EXPECT_GT(terminal.FrameRate(), 0);
    ASSERT_TRUE(terminal.Stop());

    std::lock_guard guard(captured.Lock);
    const double toneRms = 0.5 * kFullScale / std::numbers::sqrt2;
    double toneEnergy = 0;
    int32_t loudest = 0;
    for (size_t i = 0; i < captured.Frames.size(); ++i) {
        const std::vector<int16_t>& frame = captured.Frames[i];
        ASSERT_EQ(frame.size(), 160u);
        EXPECT_GT(captured.CaptureTimes[i], 0);
        if (i > 0) {
            // The meter moved by the previous frame exactly as the level rule says.
            EXPECT_EQ(captured.LevelsBefore[i],
                      CTerminal::NextLevel(captured.LevelsBefore[i - 1],
                                           captured.Frames[i - 1].data(), 160, 160))
                << i;
        }
        loudest = std::max(loudest, captured.LevelsBefore[i]);
        const double rms = Rms(frame.data(), frame.size());
        toneEnergy += rms * rms * 160;
        if (rms < toneRms / 4) continue;
        // Whole frames of the tone: the right loudness and 20 cycles (40 sign changes). A
        // frame that is 95 % tone (an edge) still has less than 38.
        if (rms > toneRms * 0.99) {
            EXPECT_NEAR(rms, toneRms, toneRms * 0.05) << i;
            EXPECT_NEAR(SignChanges(frame.data(), frame.size()), 40, 2) << i;
        }
    }
    // One second of tone is fifty frames of the device's clock however the edges split:
    // counted by its energy, a frame lost or repeated shows as a whole frame. A period the
    // device captured while the notify thread had no buffer back yet (a busy machine) is
    // dropped, as a wave input drops it; the capture times show it as a gap.
    int missedInTone = 0;
    int missedAtEdges = 0;
    for (size_t i = 1; i < captured.Frames.size(); ++i) {
        const auto periods = std::llround(
            static_cast<double>(captured.CaptureTimes[i] - captured.CaptureTimes[i - 1]) / 20000);
        if (periods <= 1) continue;
        const bool before = Rms(captured.Frames[i - 1].data(), 160) >= toneRms / 4;
        const bool after = Rms(captured.Frames[i].data(), 160) >= toneRms / 4;
        if (before && after) {
            missedInTone += static_cast<int>(periods - 1);
        } else if (before || after) {
            missedAtEdges += static_cast<int>(periods - 1);
        }
    }
    const double energyFrames = toneEnergy / (toneRms * toneRms * 160);
    EXPECT_GE(energyFrames + missedInTone + missedAtEdges, 49.5) << missedInTone << " missed";
    EXPECT_LE(energyFrames, 50.5);  // nothing delivered twice
    // 160 × (11585 div 160)² is 838 kilo: 118 dB.
    EXPECT_NEAR(CTerminal::LevelToDb(loudest), 118, 1);
}

TEST_F(RealAudio, CaptureFollowsThePayloadRate) {
    const std::string tone = MakeWave("tone.wav", {"30", "sine", "1000", "vol", "0.5"});
    // Three seconds at the server: the tone has no gaps however late the player runs.
    const pid_t player = Sandbox().Spawn({"paplay", "--device=mic", "--latency-msec=3000", tone});
    ASSERT_GT(player, 0);
    CRecAudioTerminal terminal(Microphone, false);
    ASSERT_TRUE(terminal.Prepare());
    TCaptured captured;
    terminal.SetOnFrame([&](const TRecordedFrame& frame) { captured.Add(frame, 0); });
    ASSERT_TRUE(terminal.Start(8));
    ASSERT_TRUE(captured.WaitFor(10));
    ASSERT_TRUE(terminal.Start(9));  // G.722 captures at 16000 Hz
    EXPECT_EQ(terminal.GetFrameSamples(), 320);
    const size_t before = captured.Count();
    ASSERT_TRUE(captured.WaitFor(before + 30));
    ASSERT_TRUE(terminal.Stop());
    Sandbox().Kill(player);

    std::lock_guard guard(captured.Lock);
    int wideToneFrames = 0;
    for (size_t i = before; i < captured.Frames.size(); ++i) {
        const std::vector<int16_t>& frame = captured.Frames[i];
        ASSERT_EQ(frame.size(), 320u);
        // Whole frames of the tone only (its RMS is 11585): an edge has fewer cycles.
        if (Rms(frame.data(), frame.size()) < 11585 * 0.99) continue;
        ++wideToneFrames;
        EXPECT_NEAR(SignChanges(frame.data(), frame.size()), 40, 2) << i;  // still 1 kHz
    }
    EXPECT_GE(wideToneFrames, 20);
}

TEST_F(RealAudio, MissingDevicesFailClearly) {
    CRecAudioTerminal capture(999, false);
    ASSERT_TRUE(capture.Prepare());
    EXPECT_FALSE(capture.Start(0));
    EXPECT_NE(capture.GetLastError().find("No capture device 999"), std::string::npos)
        << capture.GetLastError();
    EXPECT_TRUE(capture.Stop());

    CPlayAudioTerminal playback(999, false);
    EXPECT_FALSE(playback.Start(0, 1));
    EXPECT_NE(playback.GetLastError().find("No playback device 999"), std::string::npos)
        << playback.GetLastError();
    TPlayFrame frame;
    EXPECT_TRUE(playback.WriteFrame(frame, 0));
    const std::string wave = MakeWave("short.wav", {"0.1", "sine", "1000"});
    EXPECT_FALSE(playback.PlayWaveFileInaLoop(wave));
    EXPECT_FALSE(playback.IsLooping());
}

TEST_F(RealAudio, PlaybackKeepsTheToneIntact) {
    TRecorder recorder(Sandbox());
    ASSERT_TRUE(recorder.Running());
    ASSERT_TRUE(recorder.WaitMore(1600));  // recording runs
    CPlayAudioTerminal terminal(Headset, true);
    ASSERT_TRUE(terminal.Start(0, 1)) << terminal.GetLastError();

    // 1 kHz at 8000 Hz fits 20 whole cycles in a frame: every frame is the same, so a
    // frame the jitter buffer drops leaves no seam.
    std::vector<int16_t> tone(160);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * i / 8)));
    TPlayFrame frame;
    frame.Samples = tone.data();
    frame.SampleCount = 160;
    // Paced like packets arriving, until the device has played three seconds by its own
    // clock: a writer held up by a busy machine makes the call longer, not the sound
    // shorter.
    constexpr int32_t kPlayed = 150;
    constexpr int kMostFrames = 50 * 60;  // a device that never plays ends the test
    auto next = std::chrono::steady_clock::now();
    int32_t deepest = 0;
    int frames = 0;
    while (terminal.GetStatistics().Played < kPlayed) {
        ASSERT_LT(frames, kMostFrames) << "the device plays nothing";
        std::this_thread::sleep_until(next);
        next += 20ms;
        ASSERT_TRUE(terminal.WriteFrame(frame, 0));
        ++frames;
        const auto stats = terminal.GetStatistics();
        EXPECT_LE(stats.Played, stats.Inserted);
        EXPECT_LE(stats.QSize, CPlayAudioTerminal::kMaxQSize);
        // Frames are written only up to the depth, then at most two of noise and one more.
        EXPECT_LE(stats.Inserted - stats.Played, stats.QSize + 3);
        deepest = std::max(deepest, stats.Inserted - stats.Played);
    }
    EXPECT_EQ(terminal.GetFramesReceived(0), frames);
    EXPECT_GT(terminal.LevelDb(0), 0);
    ASSERT_TRUE(recorder.WaitMore(8000));  // a second more: all of it has played
    ASSERT_TRUE(terminal.Stop());
    EXPECT_EQ(terminal.GetPlayed(), 0);
    EXPECT_EQ(terminal.GetFramesReceived(0), 0);
    recorder.Stop();

    const std::vector<int16_t> recorded = recorder.Read();
    const double toneRms = 8000 / std::numbers::sqrt2;
    const auto [first, last] = ToneSpan(recorded, toneRms / 3);
    ASSERT_GE(first, 0) << "no tone recorded; deepest queue " << deepest;
    // Leave the priming noise at the start and the end of the queue aside.
    const int from = first + 25;
    const int to = last - 10;
    ASSERT_GE(to - from, 60) << "tone for " << (last - first) << " blocks only";
    // A writer held up longer than the queue (the machine busy elsewhere) lets the device
    // run dry: comfort noise then fills the gap, as it should. What is judged is that
    // every block is either the tone, intact, or comfort noise, and that mixed blocks
    // appear only where one meets the other.
    int toneBlocks = 0;
    int noise = 0;
    int seams = 0;
    int mixed = 0;
    int longestRun = 0;
    int runFrom = from;
    int runStart = from;
    bool wasTone = true;
    for (int block = from; block < to; ++block) {
        const int16_t* samples = recorded.data() + static_cast<size_t>(block) * 160;
        const double rms = Rms(samples, 160);
        const bool isTone = rms > toneRms * 0.8 && rms < toneRms * 1.25;
        if (isTone) {
            ++toneBlocks;
            // Whole blocks of the tone keep its 20 cycles.
            if (rms > toneRms * 0.99) {
                EXPECT_NEAR(SignChanges(samples, 160), 40, 2) << "block " << block;
            }
            if (!wasTone) {
                runStart = block;
                ++seams;
            }
            if (block + 1 - runStart > longestRun) {
                longestRun = block + 1 - runStart;
                runFrom = runStart;
            }
        } else if (rms < 50) {
            ++noise;
        } else {
            ++mixed;
        }
        wasTone = isTone;
    }
    EXPECT_LE(mixed, 2 * seams + 2) << "blocks neither tone nor comfort noise";
    EXPECT_GE(toneBlocks, (to - from) / 2)
        << "blocks with the tone's level; " << noise << " of noise";
    // The longest stretch of tone sounds like the tone sox makes.
    ASSERT_GE(longestRun, 10);
    const double seconds = longestRun * 0.02;
    const TSoxStat stat = SoxStat(Sandbox(), recorder.FileName(), runFrom * 0.02, seconds);
    const TSoxStat pure =
        PureToneStat(Sandbox(), 1000, toneRms * std::numbers::sqrt2 / kFullScale, seconds);
    ASSERT_GT(pure.Frequency, 0);
    EXPECT_NEAR(stat.Frequency, pure.Frequency, pure.Frequency * 0.02);
    EXPECT_NEAR(stat.Rms, pure.Rms, 0.1 * pure.Rms);
}

TEST_F(RealAudio, ALoopedWaveFilePlaysUntilStopped) {
    // A fifth of a second of tone, seamless when repeated.
    const std::string wave = MakeWave("loop.wav", {"0.2", "sine", "1000", "vol", "0.25"});
    TRecorder recorder(Sandbox());
    ASSERT_TRUE(recorder.WaitMore(1600));
    CPlayAudioTerminal terminal(Headset, true);
    const size_t start = recorder.Samples();
    ASSERT_TRUE(terminal.PlayWaveFileInaLoop(wave)) << terminal.GetLastError();
    EXPECT_TRUE(terminal.IsLooping());
    ASSERT_TRUE(recorder.WaitMore(16000));  // two seconds: ten rounds of the file
    EXPECT_TRUE(terminal.IsLooping());
    terminal.StopWaveFileInaLoop();
    EXPECT_FALSE(terminal.IsLooping());
    const size_t stopped = recorder.Samples();
    ASSERT_TRUE(recorder.WaitMore(8000));
    recorder.Stop();

    const std::vector<int16_t> recorded = recorder.Read();
    const double toneRms = 0.25 * kFullScale / std::numbers::sqrt2;
    const std::vector<int16_t> played(recorded.begin() + static_cast<ptrdiff_t>(start),
                                      recorded.begin() + static_cast<ptrdiff_t>(stopped));
    const auto [first, last] = ToneSpan(played, toneRms / 3);
    ASSERT_GE(first, 0);
    // Tone from its start until the stop. A seam at each round (every ten blocks) would
    // leave a tenth of the blocks quiet; the loop's thread held up longer than the 200 ms
    // queued at the device by a busy machine leaves a gap or two, which is no seam.
    int quiet = 0;
    for (int block = first; block <= last; ++block)
        quiet += Rms(played.data() + static_cast<size_t>(block) * 160, 160) < toneRms / 2;
    EXPECT_GE(last - first, 60);
    EXPECT_LE(quiet, (last - first) / 20);
    // Silence after the stop, once what was queued has played.
    const size_t tail = recorded.size() - 2400;
    EXPECT_LT(Rms(recorded.data() + tail, 2400), 50);
}

TEST_F(RealAudio, TheRingBackFileIsAPlayableWave) {
    const std::string bytes = TPulseSandbox::ReadText(VIDIV_FREE_TONE);
    ASSERT_GT(bytes.size(), 44u) << VIDIV_FREE_TONE;
    const auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                     static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1);      // PCM
    EXPECT_EQ(u16(22), 1);      // mono
    EXPECT_EQ(u32(24), 8000u);  // Hz
    EXPECT_EQ(u16(34), 16);     // bits
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32(40), bytes.size() - 44);

    TRecorder recorder(Sandbox());
    ASSERT_TRUE(recorder.WaitMore(1600));
    CPlayAudioTerminal terminal(-1, false);  // the default device plays into call_out
    const size_t start = recorder.Samples();
    ASSERT_TRUE(terminal.PlayWaveFileInaLoop(VIDIV_FREE_TONE)) << terminal.GetLastError();
    ASSERT_TRUE(recorder.WaitMore(12000));
    terminal.StopWaveFileInaLoop();
    recorder.Stop();
    const std::vector<int16_t> recorded = recorder.Read();
    const std::vector<int16_t> played(recorded.begin() + static_cast<ptrdiff_t>(start),
                                      recorded.end());
    const auto [first, last] = ToneSpan(played, 2000);
    ASSERT_GE(first, 0);
    // One second of tone, stretched at most by a gap if the loop's thread is held up.
    EXPECT_GE(last - first, 47);
    EXPECT_LE(last - first, 60);
    const TSoxStat stat =
        SoxStat(Sandbox(), recorder.FileName(), (start / 160.0 + first + 5) * 0.02, 0.8);
    EXPECT_NEAR(stat.Frequency, 425, 25);
}

}  // namespace
