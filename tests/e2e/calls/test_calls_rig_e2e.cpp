// The rig of the end-to-end call tests, proved with calls between its own far ends: the
// tools that measure a capture (header checks, decoders, tone frequency) on packets made
// here; baresip 205 (in the user agent's namespace) calling baresip 202 through kamailio,
// challenged with 407 and record-routed, with each side's tone arriving in the capture
// and in the other side's recording (PCMU, PCMA, G.722); a DTMF digit received once;
// hold and resume by re-INVITE through the PBX; the G.729 far end answering sipp through
// the PBX with a tone that decodes from the capture; PulseAudio in the user agent's
// namespace. Calls of the user agent itself are the call tests' own. Needs root.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "T_CallLan.h"

namespace {

using namespace std::chrono_literals;

// --- The measuring tools, on packets made here ---------------------------------------

TEST(CallRigTools, ToneFrequencyFindsTheToneWithinAFractionOfAHertz) {
    const struct {
        double Frequency;
        int Rate;
    } cases[] = {{1000, 8000}, {700, 8000}, {440.5, 8000}, {3000, 8000}, {1000, 16000}};
    for (const auto& tone : cases) {
        SCOPED_TRACE(std::to_string(tone.Frequency) + " Hz at " + std::to_string(tone.Rate));
        EXPECT_NEAR(ToneFrequency(SineTone(tone.Frequency, tone.Rate, 3), tone.Rate),
                    tone.Frequency, 0.5);
    }
    EXPECT_EQ(ToneFrequency(std::vector<int16_t>(24000, 0), 8000), 0) << "silence";
    EXPECT_EQ(ToneFrequency(SineTone(1000, 8000, 0.6), 8000), 0) << "too short after the skip";
}

TEST(CallRigTools, G711DecodersGiveTheStandardValues) {
    // ITU-T G.711 tables: code -> linear value (16-bit scale).
    EXPECT_EQ(DecodePcmu(0xff), 0);
    EXPECT_EQ(DecodePcmu(0x7f), 0);
    EXPECT_EQ(DecodePcmu(0x80), 32124);
    EXPECT_EQ(DecodePcmu(0x00), -32124);
    EXPECT_EQ(DecodePcma(0xd5), 8);
    EXPECT_EQ(DecodePcma(0x55), -8);
    EXPECT_EQ(DecodePcma(0xaa), 32256);
    EXPECT_EQ(DecodePcma(0x2a), -32256);
}

TEST(CallRigTools, G729CodesAToneThatDecodesToTheSameTone) {
    const std::vector<int16_t> tone = SineTone(1000, 8000, 2);
    TG729Encoder encoder;
    TG729Decoder decoder;
    std::vector<int16_t> decoded;
    for (size_t at = 0; at + 80 <= tone.size(); at += 80) {
        const std::vector<uint8_t> frame = encoder.Encode(&tone[at]);
        ASSERT_EQ(frame.size(), 10U);
        const auto samples = decoder.Decode(frame.data(), frame.size());
        decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    EXPECT_NEAR(ToneFrequency(decoded, 8000), 1000, 5);
}

// A pcap file of one RTP stream of PCMU written here; `mend` may change each packet.
struct TPcapWriter {
    std::ofstream Out;
    explicit TPcapWriter(const std::string& file) : Out(file, std::ios::binary) {
        const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        Out.write(reinterpret_cast<const char*>(header), 24);
    }
    void Put(double time, const std::vector<uint8_t>& udpPayload) {
        std::vector<uint8_t> frame(14 + 20 + 8);
        frame[12] = 0x08;
        uint8_t* ip = &frame[14];
        ip[0] = 0x45;
        ip[9] = 17;
        const uint8_t source[] = {10, 77, 0, 20}, destination[] = {10, 77, 0, 10};
        std::copy(source, source + 4, ip + 12);
        std::copy(destination, destination + 4, ip + 16);
        uint8_t* udp = ip + 20;
        const size_t length = 8 + udpPayload.size();
        udp[0] = 0x27, udp[1] = 0x10, udp[2] = 0x17, udp[3] = 0x70;  // 10000 -> 6000
        udp[4] = static_cast<uint8_t>(length >> 8), udp[5] = static_cast<uint8_t>(length);
        frame.insert(frame.end(), udpPayload.begin(), udpPayload.end());
        const uint32_t record[] = {
            static_cast<uint32_t>(time),
            static_cast<uint32_t>(std::lround((time - std::floor(time)) * 1e6)),
            static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
        Out.write(reinterpret_cast<const char*>(record), 16);
        Out.write(reinterpret_cast<const char*>(frame.data()),
                  static_cast<std::streamsize>(frame.size()));
    }
};

struct TPacketPlan {
    double Time;
    uint8_t Type;
    uint16_t Sequence;
    uint32_t Timestamp;
};

std::vector<uint8_t> Rtp(const TPacketPlan& plan, uint8_t version = 2) {
    std::vector<uint8_t> packet = {static_cast<uint8_t>(version << 6),
                                   plan.Type,
                                   static_cast<uint8_t>(plan.Sequence >> 8),
                                   static_cast<uint8_t>(plan.Sequence),
                                   static_cast<uint8_t>(plan.Timestamp >> 24),
                                   static_cast<uint8_t>(plan.Timestamp >> 16),
                                   static_cast<uint8_t>(plan.Timestamp >> 8),
                                   static_cast<uint8_t>(plan.Timestamp),
                                   0x11,
                                   0x22,
                                   0x33,
                                   0x44};
    packet.resize(12 + 160, 0xff);
    return packet;
}

TEST(CallRigTools, HeaderChecksFindEachFaultOfAStream) {
    const struct {
        const char* Name;
        int Broken;          // packet index changed, -1: none
        TPacketPlan Change;  // what that packet gets (time offset, type, seq, ts deltas)
        const char* Fault;   // start of the fault text after the stream's name
    } cases[] = {
        {"sound stream", -1, {}, nullptr},
        {"sequence skips", 50, {0, 0, 1, 0}, "sequence"},
        {"timestamp jumps", 50, {0, 0, 0, 320}, "timestamp"},
        {"foreign payload type", 50, {0, 8, 0, 0}, "payload type 8"},
        {"gap of 100 ms", 50, {0.08, 0, 0, 0}, "gap of"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.Name);
        const std::string file = ::testing::TempDir() + "/rig_tools.pcap";
        {
            TPcapWriter pcap(file);
            double shift = 0;
            for (int i = 0; i < 150; ++i) {
                TPacketPlan plan{1000 + 0.02 * i, 0, static_cast<uint16_t>(65500 + i),
                                 static_cast<uint32_t>(4294960000U + 160U * i)};
                if (i == one.Broken) {
                    shift = one.Change.Time;
                    plan.Type = one.Change.Type;
                    plan.Sequence += one.Change.Sequence;
                    plan.Timestamp += one.Change.Timestamp;
                }
                plan.Time += shift;
                pcap.Put(plan.Time, Rtp(plan));
            }
            pcap.Put(1003.5, {'S', 'I', 'P', '/', '2', '.', '0', ' ', '2', '0', '0', ' ', 'O', 'K',
                              '\r', '\n'});
        }
        const auto streams = ReadRtpStreams(file);
        ASSERT_EQ(streams.size(), 1U);
        EXPECT_EQ(streams[0].Source, "10.77.0.20:10000");
        EXPECT_EQ(streams[0].Destination, "10.77.0.10:6000");
        EXPECT_EQ(streams[0].Ssrc, 0x11223344U);
        const auto faults = streams[0].HeaderFaults(0);
        if (!one.Fault) {
            EXPECT_TRUE(faults.empty()) << faults.front();
            EXPECT_NEAR(streams[0].PacketRate(), 50, 0.1);
            EXPECT_EQ(streams[0].Decode(0).size(), 150U * 160U);
            continue;
        }
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults.front().find(std::string(": ") + one.Fault), std::string::npos)
            << faults.front();
    }
}

// --- The LAN, the PBX and the far ends ----------------------------------------------

class CallRigTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unsupported = TCallLan::Unsupported();
        if (!unsupported.empty()) GTEST_SKIP() << unsupported;
        std::string error;
        ASSERT_TRUE(lan.Start(error)) << error;
    }

    // baresip 202 in the far end's namespace plays 1000 Hz, baresip 205 in the user
    // agent's namespace (so that their RTP crosses the bridge) plays 700 Hz.
    void StartBaresips(const std::string& codec) {
        std::string error;
        callee = lan.StartBaresip("202", "far", 1000, codec, error);
        ASSERT_NE(callee, nullptr) << error;
        caller = lan.StartBaresip("205", "ua", 700, codec, error);
        ASSERT_NE(caller, nullptr) << error;
    }
    // 205 calls 202 and waits until both recorded `seconds` of sound.
    void Call(double seconds) {
        ASSERT_TRUE(caller->Dial("202"));
        ASSERT_TRUE(WaitUntil(
            [&] { return caller->Established() == 1 && callee->Established() == 1; }, 20s))
            << caller->Log() << callee->Log() << lan.KamailioLog();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return caller->RecordedSeconds() >= seconds && callee->RecordedSeconds() >= seconds;
            },
            30s))
            << caller->RecordedSeconds() << " " << callee->RecordedSeconds();
    }
    void HangUp() {
        ASSERT_TRUE(caller->Hangup());
        ASSERT_TRUE(
            WaitUntil([&] { return caller->Terminated() == 1 && callee->Terminated() == 1; }, 20s))
            << callee->Log();
        lan.StopCapture();
    }

    TCallLan lan;
    TBaresip* caller = nullptr;
    TBaresip* callee = nullptr;
};

struct TCodecCase {
    const char* Name;     // baresip's
    uint8_t PayloadType;  // static, RFC 3551
};
void PrintTo(const TCodecCase& codec, std::ostream* out) {
    *out << codec.Name;
}

class CallRigCodecTest : public CallRigTest, public ::testing::WithParamInterface<TCodecCase> {};

// Both tones cross the PBX's LAN with sound RTP headers and arrive at the other side;
// the INVITE was challenged with 407 and the dialog record-routed through the PBX.
TEST_P(CallRigCodecTest, FarEndsCallThroughThePbxAndHearEachOthersTone) {
    StartBaresips(GetParam().Name);
    Call(3);
    HangUp();

    EXPECT_NEAR(callee->RecordedTone(), 700, 5);
    EXPECT_NEAR(caller->RecordedTone(), 1000, 5);

    const struct {
        const char* From;
        const char* To;
        double Tone;
    } directions[] = {{TCallLan::kFarAddress, TCallLan::kUaAddress, 1000},
                      {TCallLan::kUaAddress, TCallLan::kFarAddress, 700}};
    for (const auto& direction : directions) {
        SCOPED_TRACE(std::string(direction.From) + " -> " + direction.To);
        const auto stream = lan.RtpStream(direction.From, direction.To);
        ASSERT_TRUE(stream);
        EXPECT_GE(stream->Packets.size(), 100U);
        // baresip's sending is paced by its audio source thread, which a busy machine
        // delays: its gaps are not what the rig proves, so they are only bounded loosely.
        const auto faults = stream->HeaderFaults(GetParam().PayloadType, 160, 101, 0.5);
        EXPECT_TRUE(faults.empty()) << faults.front();
        const int rate = GetParam().PayloadType == 9 ? 16000 : 8000;
        EXPECT_NEAR(ToneFrequency(stream->Decode(GetParam().PayloadType), rate), direction.Tone, 5);
    }

    // Retransmissions on a busy machine may repeat any of these: each is looked for, not
    // counted.
    bool challenged = false, relayedToCallee = false, calleeRecordRouted = false,
         callerRecordRouted = false;
    for (const TSipMessage& message : lan.SipMessages()) {
        const bool recordRouted =
            message.Status == "200" && message.CSeqMethod == "INVITE" &&
            message.RecordRoute.find(TCallLan::kPbxAddress) != std::string::npos;
        challenged |= message.Status == "407" && message.Destination == TCallLan::kUaAddress;
        relayedToCallee |= message.Method == "INVITE" && message.Source == TCallLan::kPbxAddress &&
                           message.Destination == TCallLan::kFarAddress;
        calleeRecordRouted |= recordRouted && message.Source == TCallLan::kFarAddress;
        callerRecordRouted |= recordRouted && message.Destination == TCallLan::kUaAddress;
    }
    EXPECT_TRUE(challenged);
    EXPECT_TRUE(relayedToCallee);
    EXPECT_TRUE(calleeRecordRouted) << "the callee's 200 carries the PBX's Record-Route";
    EXPECT_TRUE(callerRecordRouted) << "and so does the one relayed to the caller";
    EXPECT_NE(lan.KamailioLog().find("BYE in dialog"), std::string::npos) << lan.KamailioLog();
}

INSTANTIATE_TEST_SUITE_P(Codecs, CallRigCodecTest,
                         ::testing::Values(TCodecCase{"PCMU", 0}, TCodecCase{"PCMA", 8},
                                           TCodecCase{"G722", 9}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CallRigTest, DtmfDigitFromOneFarEndIsReceivedOnceByTheOther) {
    StartBaresips("PCMU");
    Call(1);
    ASSERT_TRUE(caller->SendDtmf('7'));
    EXPECT_TRUE(WaitUntil([&] { return !callee->ReceivedDtmf().empty(); }, 10s));
    // Another second of the call, so that a repeated event would have arrived too.
    const double after = callee->RecordedSeconds() + 1;
    WaitUntil([&] { return callee->RecordedSeconds() >= after; }, 10s);
    HangUp();
    EXPECT_EQ(callee->ReceivedDtmf(), "7");
    const auto stream = lan.RtpStream(TCallLan::kUaAddress, TCallLan::kFarAddress);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(std::any_of(stream->Packets.begin(), stream->Packets.end(),
                            [](const TRtpPacket& packet) { return packet.PayloadType == 101; }));
}

TEST_F(CallRigTest, FarEndHoldsAndResumesWithReInvitesThroughThePbx) {
    StartBaresips("PCMU");
    Call(1);
    ASSERT_TRUE(caller->Hold());
    auto reInvites = [&](const std::string& direction) {
        int answered = 0;
        bool offered = false;
        for (const TSipMessage& message : lan.SipMessages()) {
            if (message.Method == "INVITE" && !message.ToTag.empty() &&
                message.Source == TCallLan::kPbxAddress && message.Direction == direction)
                offered = true;
            if (offered && message.Status == "200" && message.CSeqMethod == "INVITE" &&
                message.Destination == TCallLan::kUaAddress)
                ++answered;
        }
        return answered;
    };
    // The capture writes with some delay: wait for what it shows.
    EXPECT_TRUE(WaitUntil([&] { return reInvites("sendonly") >= 1; }, 15s));
    ASSERT_TRUE(caller->Resume());
    EXPECT_TRUE(
        WaitUntil([&] { return reInvites("sendrecv") >= 1 && reInvites("sendonly") >= 1; }, 15s))
        << lan.KamailioLog();
    HangUp();
}

// A caller that gives up while the far end rings: the PBX sends the CANCEL on to the
// INVITE's branch, and the far end ends the INVITE with 487.
TEST_F(CallRigTest, CancelOfARingingCallIsRelayedByThePbx) {
    std::string error;
    TBaresip::TOptions ringing = lan.BaresipOptions("202", "far");
    ringing.AutoAnswer = false;
    callee = lan.StartBaresip(ringing, error);
    ASSERT_NE(callee, nullptr) << error;
    caller = lan.StartBaresip("205", "ua", 700, "PCMU", error);
    ASSERT_NE(caller, nullptr) << error;
    ASSERT_TRUE(caller->Dial("202"));
    ASSERT_TRUE(WaitUntil([&] { return callee->Incoming() == 1; }, 20s)) << callee->Log();
    ASSERT_TRUE(caller->Hangup());
    auto seen = [&] {
        bool cancelRelayed = false, terminated = false;
        for (const TSipMessage& message : lan.SipMessages()) {
            if (message.Method == "CANCEL" && message.Source == TCallLan::kPbxAddress &&
                message.Destination == TCallLan::kFarAddress)
                cancelRelayed = true;
            if (message.Status == "487" && message.Destination == TCallLan::kUaAddress)
                terminated = true;
        }
        return cancelRelayed && terminated;
    };
    EXPECT_TRUE(WaitUntil(seen, 15s)) << lan.KamailioLog();
    EXPECT_EQ(callee->Established(), 0);
}

// What belongs to no dialog the PBX routed is refused, not relayed.
TEST_F(CallRigTest, PbxRefusesARequestWithAToTagItCannotRoute) {
    if (!TCallLan::Output("command -v sipp >/dev/null 2>&1")) GTEST_SKIP() << "no sipp";
    const auto sipp = lan.SpawnInUa(
        {"sipp", std::string(TCallLan::kPbxAddress) + ":5060", "-sf",
         std::string(VIDIV_CALL_SCENARIO_DIR) + "/sipp_stray_bye.xml", "-i", TCallLan::kUaAddress,
         "-p", "5080", "-m", "1", "-nostdin", "-timeout", "15", "-timeout_error"},
        lan.Dir() + "/sipp.out");
    ASSERT_TRUE(sipp->WaitForExit(20s));
    lan.StopCapture();
    int refused = 0, relayed = 0;
    for (const TSipMessage& message : lan.SipMessages()) {
        if (message.Status == "404" && message.CSeqMethod == "BYE" &&
            message.Destination == TCallLan::kUaAddress)
            ++refused;
        if (message.Method == "BYE" && message.Source == TCallLan::kPbxAddress) ++relayed;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(relayed, 0);
}

TEST_F(CallRigTest, G729FarEndAnswersThroughThePbxWithItsTone) {
    if (!TCallLan::Output("command -v sipp >/dev/null 2>&1")) GTEST_SKIP() << "no sipp";
    std::string error;
    ASSERT_TRUE(lan.StartG729FarEnd(1000, error)) << error;
    // sipp in the user agent's namespace, authenticating as 202; it echoes the far end's
    // RTP back, so the far end's recording tests its decoder.
    const auto sipp = lan.SpawnInUa({"sipp",
                                     std::string(TCallLan::kPbxAddress) + ":5060",
                                     "-sf",
                                     std::string(VIDIV_CALL_SCENARIO_DIR) + "/sipp_g729_call.xml",
                                     "-s",
                                     "209",
                                     "-i",
                                     TCallLan::kUaAddress,
                                     "-p",
                                     "5080",
                                     "-mp",
                                     "6000",
                                     "-rtp_echo",
                                     "-au",
                                     "202",
                                     "-ap",
                                     "pw202",
                                     "-m",
                                     "1",
                                     "-nostdin",
                                     "-timeout",
                                     "30",
                                     "-timeout_error",
                                     "-trace_err",
                                     "-error_file",
                                     lan.Dir() + "/sipp.err"},
                                    lan.Dir() + "/sipp.out");
    ASSERT_TRUE(sipp->WaitForExit(40s));
    TChildProcess* far = lan.G729FarEnd();
    ASSERT_TRUE(far->WaitForLine("DONE", 10s)) << far->Text() << ReadText(lan.Dir() + "/sipp.err");
    lan.StopCapture();
    for (const char* step : {"INVITE", "ACK", "BYE"})
        EXPECT_TRUE(far->WaitForLine(step, 0s)) << step << "\n" << far->Text();

    const auto stream = lan.RtpStream(TCallLan::kFarAddress, TCallLan::kUaAddress);
    ASSERT_TRUE(stream);
    EXPECT_GE(stream->Packets.size(), 100U);
    // The far end catches up after a delay of its sending thread; the gaps a busy machine
    // makes are bounded loosely, as baresip's are.
    const auto faults = stream->HeaderFaults(18, 160, 101, 0.5);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_NEAR(ToneFrequency(stream->Decode(18), 8000), 1000, 5);
    EXPECT_NEAR(lan.G729RecordedTone(), 1000, 5) << "the echo, decoded by the far end";
}

// The daemon and its clients live in NAME-ua, and a tone played into the sink the user
// agent captures from comes out of its monitor intact.
TEST_F(CallRigTest, PulseAudioRunsInTheUserAgentsNamespace) {
    for (const char* tool : {"pulseaudio", "paplay", "parec"})
        if (!TCallLan::Output(std::string("command -v ") + tool + " >/dev/null 2>&1"))
            GTEST_SKIP() << "no " << tool;
    std::string error;
    ASSERT_TRUE(lan.StartPulse(error)) << error;
    const auto info = lan.RunInUa("pactl list short sinks | grep 'call_out'");
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("call_out"), std::string::npos) << *info;
    const auto pids = TCallLan::Output("ip netns pids " + lan.Ns("ua"));
    ASSERT_TRUE(pids);
    bool daemon = false;
    std::istringstream list(*pids);
    for (std::string pid; list >> pid;)
        daemon = daemon || ReadText("/proc/" + pid + "/comm").starts_with("pulseaudio");
    EXPECT_TRUE(daemon) << *pids;

    const std::string file = lan.Dir() + "/mic.raw";
    ASSERT_GT(lan.Record("mic.monitor", file), 0);
    ASSERT_GT(lan.PlayTone("mic", 1000, 4), 0);
    // Two seconds of sound after the half second ToneFrequency skips.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto samples = TCallLan::ReadRaw(file);
            return std::count_if(samples.begin(), samples.end(),
                                 [](int16_t sample) { return sample > 4000; }) > 2000 &&
                   samples.size() > 8000 * 3;
        },
        20s));
    auto samples = TCallLan::ReadRaw(file);
    // The recording starts before the tone: measure from where the sound begins.
    const auto sound = std::find_if(samples.begin(), samples.end(),
                                    [](int16_t sample) { return std::abs(sample) > 1000; });
    samples.erase(samples.begin(), sound);
    EXPECT_NEAR(ToneFrequency(samples, 8000, 0.1), 1000, 5);
}

}  // namespace
