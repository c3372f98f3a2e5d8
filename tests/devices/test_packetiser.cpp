// Pins down the controller's packetiser: the RTP header of each audio packet (sequence and
// timestamp from 1 and one frame, G.722's 8000 Hz clock, the fixed SSRC), the payload of
// each codec, and the RFC 2833 events that replace audio while a keypad digit is pending
// (only in the early and active states, and only when the remote party offered a
// telephone-event type). Capture itself is left to the capture terminal's tests: frames
// are handed to the packetiser directly.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "controller_test_support.h"

using namespace controller_test;

namespace {

// Start offers this payload type for telephone events, and every event packet carries it in its
// header.
constexpr int32_t kTelephoneEvent = 101;

// SetUp links the controller and has its packets collected for TakeSent. A test that changes the
// send target must call CollectPackets again to see packets.
class PacketiserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Controller->Init(false));
        Controller->CollectPackets();
    }
    // Capture starts in the codec's payload type, the event type is offered, and the state is set
    // to active. Digits go out only when early or active.
    void Start(int32_t payloadType) {
        ASSERT_TRUE(Controller->StartRec(payloadType));
        Controller->SetTelephoneEventType(kTelephoneEvent);
        Controller->SetState(CTerminalController::CALL_ACTIVE);
    }
    // Each frame is one Capture call of `samples` samples, so one audio packet per frame is
    // expected.
    void CaptureFrames(int count, int samples = 160) {
        for (int i = 0; i < count; ++i)
            Capture(*Controller, codec_test::Tone(1000, 8000, samples, 8000));
    }

    TCodecFactory Factory;
    std::unique_ptr<TTestController> Controller = std::make_unique<TTestController>();
};

// A header that fails to parse records a test failure, and a default header comes back so the
// checks can continue.
TRtpHeader Header(const std::vector<uint8_t>& packet) {
    TRtpHeader header;
    EXPECT_TRUE(ParseRtpHeader(packet.data(), packet.size(), header));
    return header;
}

struct TCodecCase {
    const char* Name;
    int32_t PayloadType;
    int FrameSamples;
    size_t PayloadBytes;
    // This is the RTP timestamp advance per packet, which is not always the frame's sample count.
    // G722 sends 320 samples and steps by 160.
    uint32_t TimestampStep;
    bool NeedsG722;
    bool NeedsG729;
};

TEST_F(PacketiserTest, AudioPacketsCountFromOneFrameByCodec) {
    // Worked example: G729 turns 160 samples into 20 payload bytes, and L16 turns 320 samples into
    // 640 bytes, two per sample. The third PCMU packet has sequence 3 and timestamp 480.
    const TCodecCase cases[] = {
        {"PCMU", 0, 160, 160, 160, false, false},  {"PCMA", 8, 160, 160, 160, false, false},
        {"G722", 9, 320, 160, 160, true, false},   {"G729", 18, 160, 20, 160, false, true},
        {"L16", 117, 320, 640, 320, false, false},
    };
    CConverter& converter = *Factory.GetConverter();
    for (const TCodecCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A codec plug-in that is absent fails only its own case, and the loop goes on with the
        // others.
        if ((c.NeedsG722 && !converter.HasG722()) || (c.NeedsG729 && !converter.HasG729())) {
            ADD_FAILURE() << "codec plug-in missing";
            continue;
        }
        Start(c.PayloadType);
        CaptureFrames(3, c.FrameSamples);
        const auto sent = Controller->TakeSent();
        ASSERT_EQ(sent.size(), 3u);
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i].size(), kRtpHeaderLength + c.PayloadBytes);
            // 0x80 is RTP version 2 with no padding, no extension and no contributing sources.
            EXPECT_EQ(sent[i][0], 0x80);
            const TRtpHeader header = Header(sent[i]);
            EXPECT_EQ(header.PayloadType, c.PayloadType);
            EXPECT_FALSE(header.Marker);
            EXPECT_EQ(header.Sequence, i + 1);
            EXPECT_EQ(header.Timestamp, c.TimestampStep * (i + 1));
            EXPECT_EQ(header.Ssrc, 0x01000000u);
        }
        EXPECT_EQ(Controller->Descriptors.back().Kind, 1);
        EXPECT_EQ(Controller->Descriptors.back().Tag, 0);
        // StopRec restarts numbering, so the next case again counts from 1. The descriptors are
        // cleared so each case checks only its own.
        ASSERT_TRUE(Controller->StopRec());
        Controller->Descriptors.clear();
    }
}

TEST_F(PacketiserTest, G711AndL16PayloadsCarryTheSamples) {
    const std::vector<int16_t> samples = codec_test::Tone(1000, 8000, 160, 12000);
    CConverter& converter = *Factory.GetConverter();
    for (const int32_t payloadType : {0, 8}) {
        Start(payloadType);
        Capture(*Controller, samples);
        const auto sent = Controller->TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        std::vector<uint8_t> expected(samples.size());
        converter.EncodeG711(payloadType == 8 ? CConverter::kALaw : CConverter::kMuLaw,
                             samples.data(), static_cast<int32_t>(samples.size()), expected.data());
        // The payload after the 12-byte header must equal the converter's own G.711 encoding of
        // the same samples.
        EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 12, sent[0].end()), expected);
        Controller->StopRec();
    }
    Start(117);
    Capture(*Controller, {0x1234, -2});
    const auto sent = Controller->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // L16 is big-endian, so 0x1234 gives 12 34 and -2 gives FF FE.
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 12, sent[0].end()),
              (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFE}));
}

TEST_F(PacketiserTest, StoppingCaptureRestartsSequenceAndTimestamp) {
    Start(0);
    // Five frames move the sequence to 5 and the timestamp to 800. After the restart these must
    // not carry over.
    CaptureFrames(5);
    ASSERT_TRUE(Controller->StopRec());
    Controller->TakeSent();
    Start(0);
    CaptureFrames(1);
    const auto sent = Controller->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Header(sent[0]).Sequence, 1);
    EXPECT_EQ(Header(sent[0]).Timestamp, 160u);
}

TEST_F(PacketiserTest, NothingIsSentWithoutTargetOrForOtherDataTags) {
    Start(0);
    // A frame tagged 3 instead of the default sends nothing.
    Capture(*Controller, std::vector<int16_t>(160), 3);
    EXPECT_TRUE(Controller->TakeSent().empty());
    // With an empty send target, the next frame is sent nowhere. The check below shows it is also
    // not counted.
    Controller->SetSendTarget(CTerminalController::TSendTarget());
    CaptureFrames(1);
    Controller->CollectPackets();
    CaptureFrames(1);
    const auto sent = Controller->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // Frames that found no target were not counted.
    EXPECT_EQ(Header(sent[0]).Sequence, 1);
}

// Two audio frames are followed by nine event packets, sequences 3 to 11, all with timestamp 480,
// where the digit began. Audio resumes at sequence 12 with timestamp 1920, counted as if the nine
// had been audio.
TEST_F(PacketiserTest, DigitDuringPcmaBecomesNineEventPacketsThenAudioResumes) {
    Start(8);
    CaptureFrames(2);
    Controller->SendDigit(5);
    CaptureFrames(10);
    const auto sent = Controller->TakeSent();
    ASSERT_EQ(sent.size(), 12u);

    // The duration grows by one 160-sample frame per packet, up to 1120 after seven. The last
    // three repeat it with the end bit set.
    const uint16_t durations[] = {160, 320, 480, 640, 800, 960, 1120, 1120, 1120};
    const uint32_t eventTimestamp = Header(sent[2]).Timestamp;
    EXPECT_EQ(eventTimestamp, 3u * 160);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE("event packet " + std::to_string(i));
        const std::vector<uint8_t>& packet = sent[2 + i];
        ASSERT_EQ(packet.size(), 16u);
        const TRtpHeader header = Header(packet);
        EXPECT_EQ(header.PayloadType, kTelephoneEvent);
        EXPECT_EQ(header.Marker, i == 0);
        EXPECT_EQ(header.Sequence, 3 + i);
        EXPECT_EQ(header.Timestamp, eventTimestamp);
        EXPECT_EQ(header.Ssrc, 0x01000000u);
        // The event payload is 4 bytes after the header: the digit, then the end flag in 0x80,
        // then a 16-bit big-endian duration.
        EXPECT_EQ(packet[12], 5);
        EXPECT_EQ(packet[13], i >= 7 ? 0x80 : 0x00);
        EXPECT_EQ(ReadBigEndian16(&packet[14]), durations[i]);
    }
    const TRtpHeader resumed = Header(sent[11]);
    EXPECT_EQ(resumed.PayloadType, 8);
    EXPECT_EQ(sent[11].size(), 12u + 160);
    EXPECT_EQ(resumed.Sequence, Header(sent[1]).Sequence + 10);
    EXPECT_EQ(resumed.Timestamp, 12u * 160);
}

TEST_F(PacketiserTest, DigitsAreSentOnlyWhenEarlyOrActive) {
    struct TStateCase {
        int32_t State;
        bool Sends;
    };
    // Only states 3 and 6 send events. Each digit fills nine frames, so the next state's first
    // frame is free of it.
    const TStateCase cases[] = {{0, false}, {1, false}, {2, false}, {3, true},
                                {4, false}, {5, false}, {6, true},  {7, false}};
    Start(0);
    for (const TStateCase& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.State));
        Controller->SetState(c.State);
        Controller->SendDigit(11);
        CaptureFrames(9);
        const auto sent = Controller->TakeSent();
        ASSERT_EQ(sent.size(), 9u);
        EXPECT_EQ(Header(sent[0]).PayloadType, c.Sends ? kTelephoneEvent : 0);
        EXPECT_EQ(Header(sent[8]).PayloadType, c.Sends ? kTelephoneEvent : 0);
        if (c.Sends) {
            EXPECT_EQ(sent[0][12], 11);
        }
    }
    // A digit outside 0 to 11 is not an event.
    Controller->SetState(CTerminalController::CALL_ACTIVE);
    // Digit 12 falls outside 0 to 11, so the next frame stays plain PCMU audio.
    Controller->SendDigit(12);
    CaptureFrames(1);
    EXPECT_EQ(Header(Controller->TakeSent()[0]).PayloadType, 0);
}

TEST_F(PacketiserTest, WithoutTelephoneEventTypeAudioContinuesAndTheDigitIsLogged) {
    Start(0);
    // -1 means the remote party offered no telephone-event type. All ten frames stay 172-byte
    // audio packets, and the digit is only logged.
    Controller->SetTelephoneEventType(-1);
    Controller->SendDigit(5);
    CaptureFrames(10);
    const auto sent = Controller->TakeSent();
    ASSERT_EQ(sent.size(), 10u);
    for (const auto& packet : sent) {
        EXPECT_EQ(Header(packet).PayloadType, 0);
        EXPECT_EQ(packet.size(), 12u + 160);
    }
    EXPECT_NE(Factory.LogText().find("no telephone-event offered, digit 5 not sent"),
              std::string::npos);
}

TEST_F(PacketiserTest, SendDigitWaitsBetweenDigits) {
    std::vector<int32_t> waits;
    // The wait is recorded instead of slept. Two SendDigit calls record exactly one 400 ms wait,
    // even though the second digit comes while idle.
    Controller->SetDigitWait([&](int32_t milliseconds) { waits.push_back(milliseconds); });
    Start(0);
    Controller->SendDigit(1);
    Controller->SetState(CTerminalController::CALL_IDLE);
    Controller->SendDigit(2);
    EXPECT_EQ(waits, std::vector<int32_t>{400});
}

}  // namespace
