// Pins down how the ALSA playback device keeps its queue of buffers in step with a PCM
// that runs dry: buffers are finished as the PCM's room grows, and an underrun, whether
// the PCM's state shows it or only the room it reports (as the pulse plugin does), ends
// everything queued and brings the PCM back before the next write. The PCM is scripted;
// real ALSA is left to the real-audio tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "C_PlayAudioTerminal.h"
#include "T_AlsaPcm.h"
#include "T_AlsaWaveOut.h"
#include "T_WaveHeader.h"

namespace {

// A PCM whose room and state the test sets. While `Dry` it takes writes without playing
// them, as the pulse plugin does after an underrun until it is prepared again.
class TScriptedPcm : public TAlsaPcm {
public:
    int Open(const std::string&, TAlsaDevices::TDirection, const TWaveFormat& format,
             uint32_t periodFrames, uint32_t bufferPeriods) override {
        Opened = true;
        Bytes = format.Channels * 2u;
        Buffer = periodFrames * bufferPeriods;
        Room = static_cast<long>(Buffer);
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    int Prepare() override {
        ++Prepares;
        Dry = false;
        Xrun = false;
        Room = static_cast<long>(Buffer);
        return 0;
    }
    int Drop() override { return 0; }
    long Write(const void*, uint32_t frames) override {
        if (!Dry) {
            // A non-blocking write takes what fits.
            if (Room <= 0) return -EAGAIN;
            frames = std::min(frames, static_cast<uint32_t>(Room));
            Room -= frames;
        }
        Played.push_back(!Dry);
        return frames;
    }
    long Avail() override { return Room; }
    int Recover(int error) override {
        RecoveredFrom.push_back(error);
        return Prepare();
    }
    bool IsXrun() const override { return Xrun; }
    uint32_t BufferFrames() const override { return Buffer; }
    uint32_t FrameBytes() const override { return Bytes; }

    bool Opened = false;
    uint32_t Bytes = 2;
    uint32_t Buffer = 0;
    long Room = 0;  // what Avail reports; a negative error code after an underrun
    bool Dry = false;
    bool Xrun = false;
    int Prepares = 0;
    std::vector<int> RecoveredFrom;
    std::vector<bool> Played;  // per write: whether it reached a playing PCM
};

class AlsaWaveOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pcm = std::make_unique<TScriptedPcm>();
        Pcm = pcm.get();
        Device = std::make_unique<TAlsaWaveOut>(std::move(pcm));
        TWaveFormat format;
        format.Channels = 1;
        format.SamplesPerSec = 16000;
        format.BitsPerSample = 16;
        format.BlockAlign = 2;
        format.AvgBytesPerSec = 32000;
        ASSERT_EQ(Device->Open(-1, format), 0);
        for (size_t i = 0; i < Headers.size(); ++i) {
            Headers[i].Data = Data[i].data();
            Headers[i].BufferLength = kFrames * 2;
            Device->PrepareHeader(Headers[i]);
        }
    }
    void WriteAll() {
        for (TWaveHeader& header : Headers)
            ASSERT_EQ(Device->Write(header), 0);
    }
    int Done() const {
        int done = 0;
        for (const TWaveHeader& header : Headers)
            if (header.Flags.load() & TWaveHeader::kDone) ++done;
        return done;
    }

    static constexpr uint32_t kFrames = 320;  // 20 ms at 16000 Hz
    TScriptedPcm* Pcm = nullptr;
    std::unique_ptr<TAlsaWaveOut> Device;
    std::array<std::array<int16_t, kFrames>, 3> Data{};
    std::array<TWaveHeader, 3> Headers;
};

TEST_F(AlsaWaveOutTest, BuffersFinishAsThePcmPlaysThem) {
    WriteAll();
    Device->Update();
    EXPECT_EQ(Done(), 0);
    Pcm->Room += kFrames + kFrames / 2;  // one buffer and a half played
    Device->Update();
    EXPECT_EQ(Done(), 1);
    Pcm->Room += kFrames * 2;
    Device->Update();
    EXPECT_EQ(Done(), 3);
    EXPECT_TRUE(Pcm->RecoveredFrom.empty());
    EXPECT_EQ(Device->GetRecoveredUnderruns(), 0u);
}

// The playback terminal queues up to its whole ring at the device, as its jitter depth
// allows: a device with less room refuses some, and they are never heard. The room stays
// close to the ring, as every frame of it a sound server may hold back too.
TEST_F(AlsaWaveOutTest, TheDeviceHoldsTheTerminalsWholeRing) {
    constexpr size_t kRing = CPlayAudioTerminal::kBufferCount;
    EXPECT_GE(Pcm->Buffer, kRing * kFrames);
    EXPECT_LE(Pcm->Buffer, (kRing + 4) * kFrames);

    std::array<std::array<int16_t, kFrames>, kRing> data{};
    std::array<TWaveHeader, kRing> ring;
    for (size_t i = 0; i < kRing; ++i) {
        ring[i].Data = data[i].data();
        ring[i].BufferLength = kFrames * 2;
        Device->PrepareHeader(ring[i]);
        ASSERT_EQ(Device->Write(ring[i]), 0);
    }
    EXPECT_EQ(Device->GetDroppedBuffers(), 0u);
    EXPECT_EQ(Device->GetQueuedBuffers(), kRing);
    EXPECT_EQ(Device->GetHeldFrames(), static_cast<long>(kRing * kFrames));
    Device->Update();
    for (const TWaveHeader& header : ring)
        EXPECT_FALSE(header.Flags.load() & TWaveHeader::kDone);
}

// A buffer the device has no room for is dropped as if played; one it has room for only
// in part waits for that part alone.
TEST_F(AlsaWaveOutTest, BuffersBeyondTheRoomAreDroppedAsPlayed) {
    struct TCase {
        const char* Name;
        long Room;  // before the three writes
        int DoneAtOnce;
        uint64_t Dropped;
        long StillHeld;  // frames the device then still holds
        int DoneThen;
    };
    const TCase cases[] = {
        {"room for two", 2 * kFrames, 1, 1, kFrames, 2},
        // Counting the half buffer as whole would finish the second buffer too early.
        {"room for two and a half", 2 * kFrames + kFrames / 2, 0, 0, kFrames / 2 + 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        Pcm->Room = c.Room;
        WriteAll();
        EXPECT_EQ(Pcm->Room, 0);
        Device->Update();
        EXPECT_EQ(Done(), c.DoneAtOnce);
        EXPECT_EQ(Device->GetDroppedBuffers(), c.Dropped);
        Pcm->Room = static_cast<long>(Pcm->Buffer) - c.StillHeld;
        Device->Update();
        EXPECT_EQ(Done(), c.DoneThen);
        Pcm->Room = static_cast<long>(Pcm->Buffer);
        Device->Update();
        EXPECT_EQ(Done(), 3);
    }
}

// However the PCM tells of running dry, nothing queued will play, and the buffers written
// afterwards must reach a playing PCM.
TEST_F(AlsaWaveOutTest, AnUnderrunEndsTheQueueAndTheNextWritePlays) {
    struct TCase {
        const char* Name;
        long Room;  // what the PCM reports once dry
        bool Xrun;  // what its state says
        std::vector<int> RecoveredFrom;
        int Prepares;
    };
    const TCase cases[] = {
        {"room only, state still running", -EPIPE, false, {-EPIPE}, 1},
        {"suspended", -ESTRPIPE, false, {-ESTRPIPE}, 1},
        {"state", static_cast<long>(24 * kFrames), true, {}, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        WriteAll();
        Pcm->Dry = true;
        Pcm->Room = c.Room;
        Pcm->Xrun = c.Xrun;
        Device->Update();
        EXPECT_EQ(Done(), 3) << "queued buffers left waiting";
        for (TWaveHeader& header : Headers)
            header.Flags = TWaveHeader::kPrepared;  // collected by the terminal
        ASSERT_EQ(Device->Write(Headers[0]), 0);
        EXPECT_EQ(Pcm->RecoveredFrom, c.RecoveredFrom);
        EXPECT_EQ(Pcm->Prepares, c.Prepares);
        ASSERT_FALSE(Pcm->Played.empty());
        EXPECT_TRUE(Pcm->Played.back()) << "written to a PCM that plays nothing";
        EXPECT_EQ(Device->GetRecoveredUnderruns(), 1u);
        // The buffer written afterwards waits for the PCM again.
        Device->Update();
        EXPECT_EQ(Done(), 0);
    }
}

}  // namespace
