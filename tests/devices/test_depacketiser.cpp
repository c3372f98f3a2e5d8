// Pins down the controller's depacketiser: each payload type decoded to the samples and
// rate the playback terminal receives, CSRC lists, header extensions and padding honoured,
// malformed packets dropped, payloads longer than the decode buffer cut at it, the
// two-stream SSRC rule, video and image packets of the call left unplayed, and a terminal
// that refuses a frame. The jitter buffer behind the terminal is left to the playback
// terminal's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "controller_test_support.h"

using namespace controller_test;

namespace {

class DepacketiserTest : public ::testing::Test {
protected:
    // Init runs in SetUp, so every test starts on an initialised controller and StartPlay alone
    // selects the codec.
    void SetUp() override { ASSERT_TRUE(Controller->Init(false)); }
    void StartPlay(int32_t payloadType, int32_t channels = 1) {
        ASSERT_TRUE(Controller->StartPlay(payloadType, channels, 60));
    }

    TCodecFactory Factory;
    std::unique_ptr<TTestController> Controller = std::make_unique<TTestController>();
};

std::vector<uint8_t> Bytes(size_t count, uint8_t first = 0) {
    // The bytes count up from first and wrap at 256 through the uint8_t cast, so the payload is
    // not uniform.
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST_F(DepacketiserTest, EachPayloadTypeReachesTheTerminalAtItsRate) {
    CConverter& converter = *Factory.GetConverter();
    // Real G722 and G729 payloads need the codec plug-ins, and the ASSERT stops the test if they
    // are absent.
    ASSERT_TRUE(converter.HasG722() && converter.HasG729()) << "codec plug-ins missing";
    // Real coded payloads for the plug-in codecs.
    converter.InitG722Encoder();
    converter.InitG729Encoder();
    const std::vector<int16_t> wide = codec_test::Tone(1000, 16000, 320, 8000);
    const std::vector<int16_t> narrow = codec_test::Tone(1000, 8000, 160, 8000);
    std::vector<uint8_t> g722(160);
    std::vector<uint8_t> g729(20);
    // Each output buffer is sized to its capacity, then shrunk to the byte count the encoder
    // returns.
    g722.resize(static_cast<size_t>(converter.EncodeG722(wide.data(), 320, g722.data(), 160)));
    g729.resize(static_cast<size_t>(converter.EncodeG729(narrow.data(), 160, g729.data(), 20)));

    struct TCase {
        const char* Name;
        uint8_t PayloadType;
        std::vector<uint8_t> Payload;
        int Frames;  // 0: nothing played
        size_t Samples;
        int32_t Rate;
    };
    // L16 turns 8 bytes into 4 samples at 16000 Hz (two bytes per sample). GSM yields a frame with
    // no samples. Payload type 101 yields no frame at all.
    const TCase cases[] = {
        {"PCMU", 0, Bytes(160), 1, 160, 8000},
        {"PCMA", 8, Bytes(160), 1, 160, 8000},
        {"G722", 9, g722, 1, 320, 16000},
        {"G729", 18, g729, 1, 160, 8000},
        {"L16", 117, Bytes(8), 1, 4, 16000},
        {"GSM", 3, Bytes(33), 1, 0, 8000},
        {"telephone-event", 101, Bytes(4), 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartPlay(c.PayloadType);
        Deliver(*Controller, RtpPacket(c.PayloadType, c.Payload));
        const auto frames = Controller->Play->TakeFrames();
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.Frames));
        // Rows with no frame skip StopPlay, so such a row has to stay last or the next StartPlay
        // would run on a controller that is still playing.
        if (c.Frames == 0) continue;
        EXPECT_EQ(frames[0].Samples.size(), c.Samples);
        EXPECT_EQ(frames[0].Rate, c.Rate);
        EXPECT_EQ(frames[0].Stream, 0);
        // A mono call tags each frame as stream 0 with the stereo flag at 0.
        EXPECT_EQ(frames[0].Stereo, 0);
        Controller->StopPlay();
    }
}

TEST_F(DepacketiserTest, SamplesAreDecodedFromThePayload) {
    CConverter& converter = *Factory.GetConverter();
    StartPlay(8);
    Deliver(*Controller, RtpPacket(8, {0xD5, 0x55, 0x2A}));
    // This L16 packet is played although StartPlay chose 8, so each packet's own payload type
    // picks the decoder. The bytes are read big-endian: 0x12 0x34 gives 0x1234, and 0xFF 0xFE
    // gives -2.
    Deliver(*Controller, RtpPacket(117, {0x12, 0x34, 0xFF, 0xFE}));
    const auto frames = Controller->Play->TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Samples,
              (std::vector<int16_t>{converter.G711ToLinear(CConverter::kALaw, 0xD5),
                                    converter.G711ToLinear(CConverter::kALaw, 0x55),
                                    converter.G711ToLinear(CConverter::kALaw, 0x2A)}));
    EXPECT_EQ(frames[1].Samples, (std::vector<int16_t>{0x1234, -2}));
}

TEST_F(DepacketiserTest, HeaderVariantsAreHonouredAndMalformedPacketsDropped) {
    const std::vector<uint8_t> payload{0x01, 0x02, 0x03, 0x04};
    // CSRC list of two.
    std::vector<uint8_t> csrc = RtpPacket(0, {});
    // The low four bits of the first byte are the CSRC count. A count of 2 means two 4-byte ids (8
    // bytes) come before the payload.
    csrc[0] |= 2;
    csrc.insert(csrc.end(), 8, 0xEE);
    csrc.insert(csrc.end(), payload.begin(), payload.end());
    // Header extension of one word.
    std::vector<uint8_t> extension = RtpPacket(0, {});
    // 0x10 sets the extension bit. The extension is a profile word, a length of 1 counted in
    // 32-bit words, and that one word.
    extension[0] |= 0x10;
    for (uint8_t byte : {0xBE, 0xDE, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD})
        extension.push_back(byte);
    extension.insert(extension.end(), payload.begin(), payload.end());
    // Three bytes of padding.
    std::vector<uint8_t> padded = RtpPacket(0, payload);
    // 0x20 sets the padding bit, and the final byte, 3, counts the padding bytes including itself.
    padded[0] |= 0x20;
    padded.insert(padded.end(), {0x00, 0x00, 0x03});

    std::vector<uint8_t> version1 = RtpPacket(0, payload);
    // 0x40 puts 1 in the top two version bits.
    version1[0] = 0x40;
    std::vector<uint8_t> csrcOverrun = RtpPacket(0, payload);
    // A CSRC count of 15 claims 60 bytes of ids, but only 4 payload bytes follow.
    csrcOverrun[0] |= 0x0F;
    // The extension claims 9 words (36 bytes), but nothing follows the header.
    std::vector<uint8_t> extensionOverrun = RtpPacket(0, {0xBE, 0xDE, 0x00, 0x09});
    extensionOverrun[0] |= 0x10;
    // A padding count of 255 (0xFF) is larger than the 2-byte payload.
    std::vector<uint8_t> paddingOverrun = RtpPacket(0, {0x01, 0xFF});
    paddingOverrun[0] |= 0x20;
    // 11 bytes is one short of the 12-byte fixed header.
    const std::vector<uint8_t> shortPacket(11, 0x80);

    struct TCase {
        const char* Name;
        std::vector<uint8_t> Packet;
        bool Played;
    };
    const TCase cases[] = {
        {"CSRC", csrc, true},
        {"extension", extension, true},
        {"padding", padded, true},
        {"version 1", version1, false},
        {"CSRC past the end", csrcOverrun, false},
        {"extension past the end", extensionOverrun, false},
        {"padding past the payload", paddingOverrun, false},
        {"shorter than a header", shortPacket, false},
    };
    StartPlay(0);
    CConverter& converter = *Factory.GetConverter();
    std::vector<int16_t> expected;
    for (uint8_t byte : payload)
        expected.push_back(converter.G711ToLinear(CConverter::kMuLaw, byte));
    uint32_t dropped = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Deliver(*Controller, c.Packet);
        const auto frames = Controller->Play->TakeFrames();
        ASSERT_EQ(frames.size(), c.Played ? 1u : 0u);
        if (c.Played) {
            EXPECT_EQ(frames[0].Samples, expected);
        } else {
            ++dropped;
        }
        // GetDroppedPackets is cumulative, so each malformed row must raise it by exactly one and
        // each good row must leave it unchanged.
        EXPECT_EQ(Controller->GetDroppedPackets(), dropped);
    }
    // No packet at all.
    Controller->PlayFrame(nullptr, nullptr, TMediaDescriptor{12, 1, 0});
    EXPECT_TRUE(Controller->Play->TakeFrames().empty());
}

TEST_F(DepacketiserTest, VideoAndImagePacketsOfTheCallAreNotPlayed) {
    StartPlay(0);
    const std::vector<uint8_t> packet = RtpPacket(0, Bytes(160));
    for (const uint8_t kind : {2, 6})
        Controller->PlayFrame(nullptr, packet.data(),
                              TMediaDescriptor{static_cast<uint32_t>(packet.size()), kind, 0});
    EXPECT_TRUE(Controller->Play->TakeFrames().empty());
    Deliver(*Controller, packet);
    EXPECT_EQ(Controller->Play->TakeFrames().size(), 1u);
}

TEST_F(DepacketiserTest, LongPayloadsAreCutAtTheDecodeBuffer) {
    StartPlay(0);
    // 1400 PCMU bytes and 2800 L16 bytes would each give 1400 samples, and each frame stops at
    // kMaxPlaySamples.
    Deliver(*Controller, RtpPacket(0, Bytes(1400)));
    Deliver(*Controller, RtpPacket(117, Bytes(2800)));
    const auto frames = Controller->Play->TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Samples.size(), size_t{CTerminalController::kMaxPlaySamples});
    EXPECT_EQ(frames[1].Samples.size(), size_t{CTerminalController::kMaxPlaySamples});
}

TEST_F(DepacketiserTest, TwoStreamCallsFollowTheTwoLastSources) {
    constexpr uint32_t A = 0xA, B = 0xB, C = 0xC;
    struct TStep {
        uint32_t Ssrc;
        int32_t Stream;  // -1: dropped
    };
    // A new source is dropped once and becomes the first stream; the one before it
    // becomes the second.
    const TStep steps[] = {{A, -1}, {A, 0}, {B, -1}, {B, 0}, {A, 1}, {C, -1},
                           {C, 0},  {B, 1}, {A, -1}, {A, 0}, {C, 1}};
    // G.722's decoder is made at the start; G.711 needs none.
    StartPlay(9, 2);
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        Deliver(*Controller, RtpPacket(0, Bytes(160), steps[i].Ssrc));
        const auto frames = Controller->Play->TakeFrames();
        ASSERT_EQ(frames.size(), steps[i].Stream < 0 ? 0u : 1u);
        if (frames.empty()) continue;
        EXPECT_EQ(frames[0].Stream, steps[i].Stream);
        // Frames of a two-channel call carry the stereo flag 1.
        EXPECT_EQ(frames[0].Stereo, 1);
    }
    // The plug-in codecs play only the first stream: the second gives an empty frame.
    Deliver(*Controller, RtpPacket(18, Bytes(20), C));
    Deliver(*Controller, RtpPacket(9, Bytes(160), A));
    const auto frames = Controller->Play->TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Stream, 1);
    EXPECT_TRUE(frames[0].Samples.empty());
    EXPECT_EQ(frames[1].Stream, 0);
    EXPECT_EQ(frames[1].Samples.size(), 320u);

    // A mono call plays every source as the first stream.
    Controller->StopPlay();
    StartPlay(0, 1);
    Deliver(*Controller, RtpPacket(0, Bytes(160), A));
    // In mono, the new source B is not dropped, and both packets play on stream 0.
    Deliver(*Controller, RtpPacket(0, Bytes(160), B));
    const auto mono = Controller->Play->TakeFrames();
    ASSERT_EQ(mono.size(), 2u);
    EXPECT_EQ(mono[1].Stream, 0);
}

TEST_F(DepacketiserTest, RefusedFrameDisconnectsTheController) {
    StartPlay(0);
    ASSERT_TRUE(Controller->IsConnected());
    // A terminal that refuses a frame disconnects the controller at once, and the refusal is
    // logged before the disconnect.
    Controller->Play->Refuse = true;
    Deliver(*Controller, RtpPacket(0, Bytes(160)));
    EXPECT_FALSE(Controller->IsConnected());
    const std::string log = Factory.LogText();
    EXPECT_NE(log.find("PlayFrame - **********: device refused"), std::string::npos);
    EXPECT_NE(log.find("TerminalController.SetIsConnected : 0"), std::string::npos);
}

}  // namespace
