// Pins down that the ALSA capture device's reader thread sleeps between periods instead of
// spinning when the PCM wakes it with too little to read: a poll that returns at once with
// nothing (as the pulse plugin's does for the first seconds of a capture), or "ready" at a
// period while the queued buffer holds two, or "ready" a few frames short of a period
// while frames come in whole chunks (as a sound server resampling an 8000 Hz source to
// 16000 Hz hands them over). The PCM is scripted and produces frames at its rate as time
// passes; what is counted is its waits per captured buffer, which a busy
// machine can only make fewer. Real ALSA is left to the real-audio tests.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "T_AlsaPcm.h"
#include "T_AlsaWaveIn.h"
#include "T_WaveHeader.h"

namespace {

// A capture PCM whose frames arrive at its rate from Start on, in chunks of `ChunkFrames`
// and `LagFrames` behind. For its first `DeafFrames` it has nothing to read and its Wait
// returns `DeafWait` at once; after that Wait sleeps until a period less `ShortFrames`
// can be read.
class TScriptedCapturePcm : public TAlsaPcm {
public:
    int Open(const std::string&, TAlsaDevices::TDirection, const TWaveFormat& format,
             uint32_t periodFrames, uint32_t bufferPeriods) override {
        Opened = true;
        Rate = format.SamplesPerSec;
        Bytes = format.Channels * 2u;
        Period = periodFrames;
        Buffer = periodFrames * bufferPeriods;
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    int Prepare() override { return 0; }
    int Start() override {
        Started = std::chrono::steady_clock::now();
        Consumed = 0;
        return 0;
    }
    int Drop() override { return 0; }
    long Read(void* data, uint32_t frames) override {
        if (Avail() < static_cast<long>(frames)) return -EAGAIN;
        std::memset(data, 0, static_cast<size_t>(frames) * Bytes);
        Consumed += frames;
        return frames;
    }
    long Avail() override {
        const long produced = Produced();
        return produced <= DeafFrames ? 0 : produced - DeafFrames - Consumed;
    }
    int Recover(int) override { return 0; }
    int Wait(int wakeFd, int timeoutMs) override {
        ++Waits;
        if (Produced() <= DeafFrames) {
            ++DeafWaits;
            return DeafWait;
        }
        const long ready = static_cast<long>(Period) - ShortFrames;
        if (Avail() < ready) {
            pollfd wake{wakeFd, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(std::min<long>(MillisecondsUntil(ready), timeoutMs)));
        }
        return Avail() >= ready ? 1 : 0;
    }
    bool IsXrun() const override { return false; }
    uint32_t PeriodFrames() const override { return Period; }
    uint32_t BufferFrames() const override { return Buffer; }
    uint32_t FrameBytes() const override { return Bytes; }

    long DeafFrames = 0;
    int DeafWait = 0;
    long ChunkFrames = 1;
    long LagFrames = 0;
    long ShortFrames = 0;
    std::atomic<long> Waits{0};
    std::atomic<long> DeafWaits{0};

private:
    long Elapsed() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - Started)
                                     .count());
    }
    long Produced() const {
        const long frames = Elapsed() * Rate / 1000000 / ChunkFrames * ChunkFrames;
        return std::max(0L, frames - LagFrames);
    }
    // Until the chunk that brings `frames` to read lands, rounded up.
    long MillisecondsUntil(long frames) const {
        const long total = DeafFrames + Consumed + frames + LagFrames;
        const long chunks = (total + ChunkFrames - 1) / ChunkFrames;
        const long due = (chunks * ChunkFrames * 1000000 + Rate - 1) / Rate;
        return std::max(0L, (due - Elapsed() + 999) / 1000);
    }

    bool Opened = false;
    long Rate = 8000;
    uint32_t Bytes = 2;
    uint32_t Period = 0;
    uint32_t Buffer = 0;
    std::chrono::steady_clock::time_point Started;
    long Consumed = 0;
};

TEST(AlsaWaveInTest, TheReaderSleepsUntilTheFramesItWaitsForAreDue) {
    struct TCase {
        const char* Name;
        uint32_t Rate;
        long DeafFrames;         // frames of the start with nothing to read
        int DeafWait;            // what Wait returns meanwhile
        uint32_t BufferPeriods;  // periods each queued buffer holds
        long ChunkFrames;        // frames arrive this many at a time
        long ShortFrames;        // Wait says ready this many frames short of a period
        long WakesPerBuffer;     // at most, after the deaf start
    };
    const TCase cases[] = {
        {"poll wakes at once, nothing ready", 8000, 800, 0, 1, 1, 0, 2},
        {"poll says ready, nothing to read", 8000, 800, 1, 1, 1, 0, 2},
        {"ready at a period, the buffer holds two", 8000, 0, 0, 2, 1, 0, 3},
        // Napping only for the frames missing woke the reader about ten times a buffer,
        // until the next chunk came.
        {"ready a little short, frames in 20 ms chunks", 16000, 0, 0, 1, 320, 17, 6},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto owned = std::make_unique<TScriptedCapturePcm>();
        TScriptedCapturePcm* pcm = owned.get();
        pcm->DeafFrames = c.DeafFrames;
        pcm->DeafWait = c.DeafWait;
        pcm->ChunkFrames = c.ChunkFrames;
        // The chunks lag behind the buffers, so each buffer waits for the next chunk.
        pcm->LagFrames = c.ShortFrames;
        pcm->ShortFrames = c.ShortFrames;
        const uint32_t period = c.Rate / 50;  // 20 ms
        TAlsaWaveIn device(std::move(owned));

        std::mutex lock;
        std::condition_variable changed;
        int done = 0;
        bool requeue = true;
        TWaveFormat format;
        format.Channels = 1;
        format.SamplesPerSec = c.Rate;
        format.BitsPerSample = 16;
        format.BlockAlign = 2;
        format.AvgBytesPerSec = c.Rate * 2;
        const auto onDone = [&](TWaveHeader* header) {
            std::lock_guard guard(lock);
            if (!requeue) return;
            ++done;
            header->Flags = TWaveHeader::kPrepared;
            device.AddBuffer(*header);
            changed.notify_all();
        };
        ASSERT_EQ(device.Open(-1, format, onDone, nullptr), 0);

        std::array<std::vector<int16_t>, 3> data;
        std::array<TWaveHeader, 3> headers;
        for (size_t i = 0; i < headers.size(); ++i) {
            data[i].assign(period * c.BufferPeriods, 0);
            headers[i].Data = data[i].data();
            headers[i].BufferLength = period * c.BufferPeriods * 2;
            device.PrepareHeader(headers[i]);
            ASSERT_EQ(device.AddBuffer(headers[i]), 0);
        }
        ASSERT_EQ(device.Start(), 0);
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(
                changed.wait_for(guard, std::chrono::seconds(20), [&] { return done >= 8; }))
                << "buffers captured: " << done;
            requeue = false;
        }
        device.Close();

        // A wake at each period at most while deaf, and a few per buffer after.
        const long deafPeriods = c.DeafFrames / period;
        EXPECT_LE(pcm->DeafWaits.load(), deafPeriods + 2);
        EXPECT_LE(pcm->Waits.load() - pcm->DeafWaits.load(),
                  static_cast<long>(done) * c.WakesPerBuffer + 2);
        EXPECT_EQ(device.GetDroppedPeriods(), 0u);
    }
}

}  // namespace
