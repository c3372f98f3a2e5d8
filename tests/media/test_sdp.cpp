// Pins down the SDP model: the o= and c= helpers, what Decode keeps and skips, the text
// Encode writes back (with either line end), and the answer builder: which offered stream
// it takes, the codec and its number, the channel clamp, the direction and hold flag, port
// 0 for the other streams, and the refusal when nothing can be taken. Sending these
// descriptions to a real peer is left to test_sdp_sipp.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "C_SdpSession.h"
#include "sdp_protocol.h"

namespace {

// ------------------------------------------------------------------ vocabulary helpers

TEST(SdpProtocol, ParseFieldMatchesOnlyTheFifteenLettersWithCase) {
    // A line is a field only when it is one known lowercase letter directly followed by '='. Value
    // is all the text after the '=', which is empty for "z=". An uppercase, unknown, doubled or
    // missing letter, or a missing '=', is refused, and Kind is not checked then.
    struct TCase {
        const char* Line;
        bool Found;
        TSdpFieldKind Kind;
        const char* Value;
    };
    const TCase cases[] = {
        {"v=0", true, TSdpFieldKind::Version, "0"},
        {"m=audio 1 RTP/AVP 0", true, TSdpFieldKind::Media, "audio 1 RTP/AVP 0"},
        {"a=fmtp:18 annexb=no", true, TSdpFieldKind::Attribute, "fmtp:18 annexb=no"},
        {"z=", true, TSdpFieldKind::TimeZone, ""},
        {"V=0", false, TSdpFieldKind::Version, ""},
        {"x=1", false, TSdpFieldKind::Version, ""},
        {"vv=0", false, TSdpFieldKind::Version, ""},
        {"=0", false, TSdpFieldKind::Version, ""},
        {"v 0", false, TSdpFieldKind::Version, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        TSdpField field;
        ASSERT_EQ(ParseField(c.Line, field), c.Found);
        if (!c.Found) continue;
        EXPECT_EQ(field.Field.Id, c.Kind);
        // Letter is read from kFieldIds indexed by the enum value, so that table's order must
        // follow TSdpFieldKind.
        EXPECT_EQ(field.Field.Letter, kFieldIds[static_cast<std::size_t>(c.Kind)].Letter);
        EXPECT_EQ(field.Value, c.Value);
    }
}

TEST(SdpProtocol, OriginatorNeedsSixTokensAndEncodesItsTypes) {
    struct TCase {
        const char* Text;
        bool Parsed;
        TNetworkType Network;
        TAddressType Address;
        const char* Encoded;  // of the parsed value
    };
    // The origin text must split on blanks into exactly six tokens: user, session id, version,
    // network type, address type and address. Five or seven tokens fail. Unknown types are written
    // back as net_unknown and in_addr_unknown. Under a network other than IN, even "IP4" reads as
    // an unknown address type.
    const TCase cases[] = {
        {"alice 1 2 IN IP4 10.0.0.1", true, TNetworkType::IN, TAddressType::IP4,
         "alice 1 2 IN IP4 10.0.0.1"},
        {"- 1 2 IN IP6 ::1", true, TNetworkType::IN, TAddressType::IP6, "- 1 2 IN IP6 ::1"},
        // Names compare with case; an unknown address type under IN stays unknown.
        {"a 1 2 IN ip4 h", true, TNetworkType::IN, TAddressType::Unknown,
         "a 1 2 IN in_addr_unknown h"},
        // The address type only counts under IN.
        {"a 1 2 ATM IP4 h", true, TNetworkType::Unknown, TAddressType::Unknown,
         "a 1 2 net_unknown in_addr_unknown h"},
        {"a 1 2 IN IP4", false, TNetworkType::Unknown, TAddressType::Unknown, ""},
        {"a 1 2 IN IP4 h extra", false, TNetworkType::Unknown, TAddressType::Unknown, ""},
        // A trailing blank leaves no empty sixth token.
        {"a 1 2 IN IP4 ", false, TNetworkType::Unknown, TAddressType::Unknown, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TSdpOriginator originator;
        // Preset so a failed parse can be seen to leave the originator untouched.
        originator.UserName = "unchanged";
        ASSERT_EQ(ParseOriginator(c.Text, originator), c.Parsed);
        if (!c.Parsed) {
            EXPECT_EQ(originator.UserName, "unchanged");
            continue;
        }
        EXPECT_EQ(originator.NetworkType, c.Network);
        EXPECT_EQ(originator.AddressType, c.Address);
        EXPECT_EQ(EncodeOriginator(originator), c.Encoded);
    }
}

TEST(SdpProtocol, ConnectionNeedsThreeTokensAndIsWrittenOnlyForIN) {
    struct TCase {
        const char* Text;
        bool Parsed;
        const char* Encoded;
    };
    // Exactly three tokens are needed, split at each single blank. Two blanks in a row therefore
    // make an empty token and four tokens in all. A connection whose network is not IN still
    // parses, but encodes to an empty string.
    const TCase cases[] = {
        {"IN IP4 192.0.2.1", true, "IN IP4 192.0.2.1"},
        {"IN IP6 ::1", true, "IN IP6 ::1"},
        {"IN XX h", true, "IN in_addr_unknown h"},
        {"ATM NSAP h", true, ""},
        {"IN IP4", false, ""},
        {"IN  IP4 h", false, ""},  // the double blank makes an empty fourth token
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        TConnectionInfo connection;
        // Preset so a failed parse can be seen to write nothing.
        connection.Address = "unchanged";
        ASSERT_EQ(ParseConnection(c.Text, connection), c.Parsed);
        if (c.Parsed) {
            EXPECT_EQ(EncodeConnection(connection), c.Encoded);
        } else {
            EXPECT_EQ(connection.Address, "unchanged");
        }
    }
}

TEST(SdpProtocol, NamesOfKindsAndTags) {
    // Names follow the enum's numeric order 0 to 6. MediaKindFromName ignores case but needs the
    // whole word, and a kind past the table reads as "unknown".
    const std::vector<std::string> kinds = {"unknown",     "audio",   "video", "text",
                                            "application", "message", "image"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(MediaKindName(static_cast<TMediaKind>(i)), kinds[i]);
        EXPECT_EQ(MediaKindFromName(kinds[i]), static_cast<TMediaKind>(i));
    }
    EXPECT_EQ(MediaKindFromName("AuDiO"), TMediaKind::Audio);
    EXPECT_EQ(MediaKindFromName("audio2"), TMediaKind::Unknown);
    EXPECT_EQ(MediaKindFromName(""), TMediaKind::Unknown);
    EXPECT_EQ(MediaKindName(static_cast<TMediaKind>(200)), "unknown");

    // The four named data tags; any other byte is written as its decimal value.
    EXPECT_EQ(DataTagName(TMediaDataTag::RtpData), "rtp_data");
    EXPECT_EQ(DataTagName(TMediaDataTag::GenericMsgData), "generic msg data");
    EXPECT_EQ(DataTagName(TMediaDataTag::HoldData), "hold data");
    EXPECT_EQ(DataTagName(TMediaDataTag::EarlyData), "early data");
    EXPECT_EQ(DataTagName(uint8_t{4}), "4");
    EXPECT_EQ(DataTagName(uint8_t{255}), "255");
}

// ------------------------------------------------------------------ decode and encode

constexpr const char* kHead =
    "v=0\r\n"
    "o=alice 1 1 IN IP4 192.0.2.1\r\n"
    "s=call\r\n"
    "t=0 0\r\n";

// One Decode-then-Encode case: Input is decoded, and Encoded is the exact text Encode must then
// produce.
struct TRoundTrip {
    const char* Name;
    std::string Input;
    std::string Encoded;
};

// Static payloads get default rtpmap lines, except 9, which has none. Payload 101 gets
// telephone-event with fmtp 0-15. A missing o= encodes as empty tokens with unknown types. Several
// t= values join with ';'. The session c= is copied into each media that has none. A port-0 media
// writes only its m= line. Session lines are written in the order v, o, s, i, u, e, p, b, t, z, k,
// a, with v written as 0, the last k kept and r dropped. Empty a= and b= values are left out.
const std::vector<TRoundTrip> kRoundTrips = {
    {"static formats get their default rtpmap and the events their fmtp",
     std::string(kHead) + "m=audio 4000 RTP/AVP 0 8 101\r\n",
     std::string(kHead) + "m=audio 4000 RTP/AVP 0 8 101\r\n"
                          "a=rtpmap:0 PCMU/8000\r\n"
                          "a=rtpmap:8 PCMA/8000\r\n"
                          "a=rtpmap:101 telephone-event/8000\r\n"
                          "a=fmtp:101 0-15\r\n"},
    {"payload 9 has no default, so no rtpmap line",
     std::string(kHead) + "m=audio 4000 RTP/AVP 9\r\n",
     std::string(kHead) + "m=audio 4000 RTP/AVP 9\r\n"},
    {"image media keep their attributes verbatim and get no rtpmap",
     std::string(kHead) + "m=image 4002 udptl t38\r\n"
                          "a=T38FaxVersion:0\r\n"
                          "a=sendonly\r\n"
                          "a=T38FaxUdpEC:t38UDPRedundancy\r\n",
     std::string(kHead) + "m=image 4002 udptl t38\r\n"
                          "a=T38FaxVersion:0\r\n"
                          "a=sendonly\r\n"
                          "a=T38FaxUdpEC:t38UDPRedundancy\r\n"},
    {"rtpmap of a dynamic payload with two channels",
     std::string(kHead) + "m=audio 4000 RTP/AVP 96\r\n"
                          "a=rtpmap:96 opus/48000/2\r\n",
     std::string(kHead) + "m=audio 4000 RTP/AVP 96\r\n"
                          "a=rtpmap:96 opus/48000/2\r\n"},
    {"fmtp keeps only the text up to a blank",
     std::string(kHead) + "m=audio 4000 RTP/AVP 18\r\n"
                          "a=fmtp:18 annexb=no; x=1\r\n",
     std::string(kHead) + "m=audio 4000 RTP/AVP 18\r\n"
                          "a=rtpmap:18 G729/8000\r\n"
                          "a=fmtp:18 annexb=no;\r\n"},
    {"two t= lines come back as one", "v=0\r\ns=x\r\nt=0 0\r\nt=1 2\r\n",
     "v=0\r\no=   net_unknown in_addr_unknown \r\ns=x\r\nt=0 0;1 2\r\n"},
    {"session c= is copied into every media without its own",
     std::string(kHead) + "c=IN IP4 192.0.2.9\r\n"
                          "m=audio 4000 RTP/AVP 0\r\n"
                          "m=video 4002 RTP/AVP 34\r\n"
                          "c=IN IP4 192.0.2.7\r\n",
     "v=0\r\n"
     "o=alice 1 1 IN IP4 192.0.2.1\r\n"
     "s=call\r\n"
     "c=IN IP4 192.0.2.9\r\n"
     "t=0 0\r\n"
     "m=audio 4000 RTP/AVP 0\r\n"
     "c=IN IP4 192.0.2.9\r\n"
     "a=rtpmap:0 PCMU/8000\r\n"
     "m=video 4002 RTP/AVP 34\r\n"
     "c=IN IP4 192.0.2.7\r\n"
     "a=rtpmap:34 H263/90000\r\n"},
    {"a media on port 0 is its m= line alone",
     std::string(kHead) + "m=audio 0 RTP/AVP 0 8\r\n"
                          "i=unused\r\n"
                          "a=recvonly\r\n",
     std::string(kHead) + "m=audio 0 RTP/AVP 0 8\r\n"},
    {"directions other than sendrecv are written after the codecs",
     std::string(kHead) + "m=audio 4000 RTP/AVP 0\r\na=RECVONLY\r\n"
                          "m=audio 4002 RTP/AVP 0\r\na=sendonly\r\n"
                          "m=audio 4004 RTP/AVP 0\r\na=inactive\r\n"
                          "m=audio 4006 RTP/AVP 0\r\na=sendonly\r\na=sendrecv\r\n",
     std::string(kHead) + "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
                          "m=audio 4002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"
                          "m=audio 4004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=inactive\r\n"
                          "m=audio 4006 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
    {"session lines in the written order, empty ones left out, repeat never written",
     "v=1\r\n"
     "a=tool:x\r\n"
     "b=AS:64\r\n"
     "s=\r\n"
     "p=+1 555\r\n"
     "i=info\r\n"
     "e=a@b\r\n"
     "u=http://x/\r\n"
     "k=clear:k1\r\n"
     "k=clear:k2\r\n"
     "z=0 -1h\r\n"
     "r=7d 1h 0 25h\r\n"
     "t=0 0\r\n"
     "b=CT:128\r\n"
     "a=recvonly\r\n",
     "v=0\r\n"
     "o=   net_unknown in_addr_unknown \r\n"
     "s=\r\n"
     "i=info\r\n"
     "u=http://x/\r\n"
     "e=a@b\r\n"
     "p=+1 555\r\n"
     "b=AS:64\r\n"
     "b=CT:128\r\n"
     "t=0 0\r\n"
     "z=0 -1h\r\n"
     "k=clear:k2\r\n"
     "a=tool:x\r\n"
     "a=recvonly\r\n"},
    {"malformed and unknown lines are skipped",
     "v=0\r\n"
     "o=alice 1 1 IN IP4\r\n"
     "garbage\r\n"
     "x=unknown\r\n"
     "s=a\nb\r\n"  // a bare LF ends a line too, and "b" is no field
     "c=IN IP4\r\n"
     "t=0 0\r\n"
     "m=audio\r\n"
     "a=rtpmap:0 PCMU/8000\r\n"
     "m=audio 4000 RTP/AVP 0 x 8\r\n"
     "a=rtpmap:x PCMU/8000\r\n"
     "a=rtpmap:8\r\n"
     "a=rtpmap:77 lost/8000\r\n"
     "a=unknown:1\r\n"
     "a=flag\r\n",
     "v=0\r\n"
     "o=   net_unknown in_addr_unknown \r\n"
     "s=a\r\n"
     "t=0 0\r\n"
     "m=unknown 0 RTP/AVP \r\n"
     "m=audio 4000 RTP/AVP 0 8\r\n"
     "a=rtpmap:0 PCMU/8000\r\n"
     "a=rtpmap:8 PCMA/8000\r\n"},
    {"a session-level direction holds for every media without its own",
     std::string(kHead) + "a=sendonly\r\n"
                          "m=audio 4000 RTP/AVP 0\r\n"
                          "m=audio 4002 RTP/AVP 8\r\na=sendrecv\r\n"
                          "m=audio 4004 RTP/AVP 18\r\na=inactive\r\n",
     std::string(kHead) + "a=sendonly\r\n"
                          "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"
                          // written, or a reader would take the session's sendonly
                          "m=audio 4002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n"
                          "m=audio 4004 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\na=inactive\r\n"},
    {"empty session a= and b= values are not written",
     "v=0\r\ns=x\r\nt=0 0\r\na=\r\nb=\r\na=;x\r\n",
     "v=0\r\no=   net_unknown in_addr_unknown \r\ns=x\r\nt=0 0\r\na=x\r\n"},
    {"text after the last CR LF is not a line",
     "v=0\r\ns=x\r\nt=0 0\r\no=alice 1 1 IN IP4 192.0.2.1",
     "v=0\r\no=   net_unknown in_addr_unknown \r\ns=x\r\nt=0 0\r\n"},
};

// Decode leaves its input in EncodedText and Encode overwrites it. Decoding Encode's own text and
// encoding it again must give the same text, so the written form is stable under a second round
// trip.
TEST(SdpSession, DecodeThenEncodeWritesTheModelBack) {
    for (const TRoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.Name);
        CSdpSession session;
        ASSERT_TRUE(session.Decode(c.Input));
        EXPECT_EQ(session.EncodedText, c.Input);  // Decode keeps its input
        ASSERT_TRUE(session.Encode());
        EXPECT_EQ(session.EncodedText, c.Encoded);
        // What Encode writes decodes to the same model.
        CSdpSession again;
        ASSERT_TRUE(again.Decode(c.Encoded));
        ASSERT_TRUE(again.Encode());
        EXPECT_EQ(again.EncodedText, c.Encoded);
    }
}

// Peers that end lines with a bare LF must be understood as well as those using CR LF.
TEST(SdpSession, LineEndsMayBeCrLfOrBareLf) {
    const std::string crlf = std::string(kHead) + "m=audio 4000 RTP/AVP 0 8\r\na=sendonly\r\n";
    // The CR LF form with default rtpmaps added for 0 and 8, and the sendonly direction written
    // after them.
    const std::string expected = std::string(kHead) +
                                 "m=audio 4000 RTP/AVP 0 8\r\n"
                                 "a=rtpmap:0 PCMU/8000\r\n"
                                 "a=rtpmap:8 PCMA/8000\r\n"
                                 "a=sendonly\r\n";
    // Removes the CR of every CR LF. Each pass searches from the start, which ends because each
    // erase removes one match.
    std::string lf = crlf;
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;)
        lf.erase(at, 1);
    // Keeps CR LF up to the first m= line and bare LF after it, so one text mixes both line ends.
    const std::string mixed = crlf.substr(0, crlf.find("m=")) + lf.substr(lf.find("m="));
    struct TCase {
        const char* Name;
        std::string Input;
    };
    // Every variant must encode to the same CR LF text. The trailing "a=recvonly" has no line end,
    // so it is dropped and the direction stays sendonly.
    const TCase cases[] = {
        {"CR LF", crlf},
        {"bare LF", lf},
        {"CR LF head, bare LF media", mixed},
        {"text after the last LF is not a line", lf + "a=recvonly"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        CSdpSession session;
        ASSERT_TRUE(session.Decode(c.Input));
        EXPECT_EQ(session.Originator.UserName, "alice");
        ASSERT_TRUE(session.Encode());
        EXPECT_EQ(session.EncodedText, expected);
    }
}

TEST(SdpSession, DecodedCodecsCarryNameRateChannelsAndParameters) {
    struct TCase {
        const char* Section;  // the media section after kHead
        std::vector<TCodec> Codecs;
    };
    // Codecs are expected in format-list order. A format with no default and no rtpmap, like 9 or
    // the second 96, has an empty name, rate 0 and channels 0. "T38" and "t38" both give
    // CODEC_T38. An fmtp value is cut at the first blank.
    const TCase cases[] = {
        {"m=audio 4000 RTP/AVP 0 8 101\r\n",
         {CODEC_PCMU, CODEC_PCMA, {101, "telephone-event", 8000, 1, "0-15"}}},
        {"m=audio 4000 RTP/AVP 9 117 3 18 34\r\n",
         {{9, "", 0, 0, ""}, CODEC_L16, CODEC_GSM, CODEC_G729, CODEC_H263}},
        {"m=image 4000 udptl T38 t38\r\n", {CODEC_T38, CODEC_T38}},
        // Negative and non-numeric tokens are skipped; "$8" is the framework's hexadecimal
        // spelling of 8.
        {"m=audio 4000 RTP/AVP -1 $8 x\r\n", {CODEC_PCMA}},
        // Rate that is no number gives 8000, absent keeps the default; channels that are
        // no number or absent give 1.
        {"m=audio 4000 RTP/AVP 96 97 98 0\r\n"
         "a=rtpmap:96 a/x/y\r\n"
         "a=rtpmap:97 b\r\n"
         "a=rtpmap:98 c/16000/2 extra\r\n"
         "a=rtpmap:0 MYPCMU\r\n",
         {{96, "a", 8000, 1, ""},
          {97, "b", 0, 1, ""},
          {98, "c", 16000, 2, ""},
          {0, "MYPCMU", 8000, 1, ""}}},
        // The first codec with the payload takes the attribute.
        {"m=audio 4000 RTP/AVP 96 96\r\n"
         "a=rtpmap:96 x/1000\r\n"
         "a=fmtp:96 mode=30 ignored\r\n",
         {{96, "x", 1000, 1, "mode=30"}, {96, "", 0, 0, ""}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Section);
        CSdpSession session;
        ASSERT_TRUE(session.Decode(std::string(kHead) + c.Section));
        // Exactly one media is expected, because each section holds a single m= line.
        ASSERT_EQ(session.GetMediaCount(), 1);
        CMedia& media = *session.Media[0];
        ASSERT_EQ(media.GetCodecCount(), static_cast<int32_t>(c.Codecs.size()));
        for (std::size_t i = 0; i < c.Codecs.size(); ++i)
            EXPECT_EQ(media.GetCodec(i), c.Codecs[i]) << "codec " << i;
    }
}

TEST(SdpSession, AttributesOfAMedia) {
    struct TCase {
        const char* Attribute;
        bool Recognised;
        int32_t PacketTime;
        TMediaDirection Direction;
    };
    // PacketTime starts at 40 after DecodeMediaLine, and a ptime with no number sets it to 20.
    // Names ignore case but must be the whole attribute, so "sendonly:1" is not recognised. An
    // rtpmap or empty fmtp for an unlisted payload is recognised but leaves PacketTime and
    // Direction alone. "maxptime" and "rtcp-mux" are not recognised.
    const TCase cases[] = {
        {"ptime:30", true, 30, TMediaDirection::SendRecv},
        {"PTIME:abc", true, 20, TMediaDirection::SendRecv},
        {"ptime:", true, 20, TMediaDirection::SendRecv},
        {"maxptime:60", false, 40, TMediaDirection::SendRecv},
        {"SendOnly", true, 40, TMediaDirection::SendOnly},
        {"inactive", true, 40, TMediaDirection::Inactive},
        {"recvonly", true, 40, TMediaDirection::RecvOnly},
        {"rtpmap:120 x/1", true, 40, TMediaDirection::SendRecv},  // payload not listed
        {"fmtp:", true, 40, TMediaDirection::SendRecv},
        {"sendonly:1", false, 40, TMediaDirection::SendRecv},
        {"rtcp-mux", false, 40, TMediaDirection::SendRecv},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Attribute);
        CMedia media;
        ASSERT_TRUE(media.DecodeMediaLine("audio 4000 RTP/AVP 0"));
        EXPECT_EQ(media.DecodeAttribute(c.Attribute), c.Recognised);
        EXPECT_EQ(media.PacketTime, c.PacketTime);
        EXPECT_EQ(media.Direction, c.Direction);
    }
}

TEST(SdpSession, MediaLineAndHelpers) {
    CMedia media;
    // Two tokens are too few for a media line. The failed decode leaves the default transport
    // "RTP/AVP" in place.
    EXPECT_FALSE(media.DecodeMediaLine("audio 4000"));
    EXPECT_EQ(media.Transport, "RTP/AVP");
    // A non-numeric port reads as 0 but the line still decodes, and FormatList keeps the format
    // tokens as written.
    ASSERT_TRUE(media.DecodeMediaLine("image x udptl t38 0"));
    EXPECT_EQ(media.Kind, TMediaKind::Image);
    EXPECT_EQ(media.Port, 0);
    EXPECT_EQ(media.Transport, "udptl");
    EXPECT_EQ(media.FormatList(), "t38 0");
    // Index 2 is past the two formats, so GetCodec returns a codec with payload -1 and records an
    // error that TakeLastError hands back.
    EXPECT_EQ(media.GetCodec(2).Payload, -1);
    EXPECT_FALSE(media.TakeLastError().empty());

    CSdpSession session;
    ASSERT_TRUE(session.Decode(std::string(kHead) +
                               "m=video 1 RTP/AVP 34\r\nm=audio 2 RTP/AVP 0\r\n"
                               "m=audio 3 RTP/AVP 8\r\n"));
    // FindMedia returns the first media of the kind, so the audio on port 2 wins over port 3. It
    // returns nullptr when no media of that kind exists.
    ASSERT_NE(session.FindMedia(TMediaKind::Audio), nullptr);
    EXPECT_EQ(session.FindMedia(TMediaKind::Audio)->Port, 2);
    EXPECT_EQ(session.FindMedia(TMediaKind::Image), nullptr);
    EXPECT_EQ(session.Originator.Address, "192.0.2.1");
    // The video media has no ptime attribute, so it keeps the default 40.
    EXPECT_EQ(session.Media[0]->PacketTime, 40);

    // Clear empties media, fields, text and time, and resets the originator's types to Unknown.
    session.Clear();
    EXPECT_EQ(session.GetMediaCount(), 0);
    EXPECT_TRUE(session.Fields.empty());
    EXPECT_TRUE(session.EncodedText.empty());
    EXPECT_TRUE(session.Time.empty());
    EXPECT_EQ(session.Originator.NetworkType, TNetworkType::Unknown);
    EXPECT_EQ(session.Originator.AddressType, TAddressType::Unknown);

    // An empty text is refused with this exact error.
    EXPECT_FALSE(session.Decode(""));
    EXPECT_EQ(session.TakeLastError(), "Encoded SDP session not set");
}

// Only 0-65535 is a UDP port; anything else must not become a place to send media to.
TEST(SdpSession, MediaPortOutsideTheUdpRangeReadsAsUnused) {
    struct TCase {
        const char* Port;
        int32_t Expected;
    };
    // Only a plain decimal from 0 to 65535 is kept. Larger, negative and non-numeric values,
    // "4000/2", and values beyond 32 bits all read as 0, and the formats after the port are still
    // read.
    const TCase cases[] = {
        {"4000", 4000}, {"0", 0}, {"65535", 65535}, {"65536", 0},      {"70000", 0}, {"-5", 0},
        {"-1", 0},      {"x", 0}, {"4000/2", 0},    {"2147483648", 0},  // beyond 32 bits
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Port);
        CMedia media;
        // Preset so that a port left unchanged by a bad value would show.
        media.Port = 1234;
        ASSERT_TRUE(media.DecodeMediaLine(std::string("audio ") + c.Port + " RTP/AVP 0 8"));
        EXPECT_EQ(media.Port, c.Expected);
        EXPECT_EQ(media.FormatList(), "0 8");  // the rest of the line still counts
    }
}

// ------------------------------------------------------------------ builders

TEST(SdpBuilders, OfferListsThePreferredPayloadsThenTelephoneEvents) {
    // BuildOffer writes fixed session lines and audio on port 5005, and lists the given payloads
    // in order with 101 appended. It writes an rtpmap only for payloads with a default name, so 9
    // gets none. Telephone events come last, with their fmtp.
    EXPECT_EQ(BuildOffer({117, 9, 8, 18, 0}),
              "v=0\r\n"
              "o=- 0 0 IN IP4 127.0.0.1\r\n"
              "s=-\r\n"
              "c=IN IP4 127.0.0.1\r\n"
              "t=0 0\r\n"
              "m=audio 5005 RTP/AVP 117 9 8 18 0 101\r\n"
              "a=rtpmap:117 L16/16000\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:18 G729/8000\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n");

    CSdpSession offer;
    // With an empty list the offer still carries telephone events, so its format list is "101"
    // alone.
    ASSERT_TRUE(offer.Decode(BuildOffer({})));
    ASSERT_NE(offer.FindMedia(TMediaKind::Audio), nullptr);
    EXPECT_EQ(offer.FindMedia(TMediaKind::Audio)->FormatList(), "101");
}

// A remote offer: session lines with the given connection address, then `body`.
std::string Offer(const std::string& body, const std::string& address = "192.0.2.5") {
    return "v=0\r\n"
           "o=bob 7 7 IN IP4 192.0.2.5\r\n"
           "s=-\r\n"
           "c=IN IP4 " +
           address + "\r\nt=0 0\r\n" + body;
}

// An offer with one audio stream on port 40000 carrying the given formats, followed by any extra
// lines.
std::string RemoteOffer(const std::string& formats, const std::string& attributes = "") {
    return Offer("m=audio 40000 RTP/AVP " + formats + "\r\n" + attributes);
}

// Session lines of every answer; the call rewrites them before sending.
constexpr const char* kAnswerHead =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n";

// The telephone-event lines answers carry when payload 101 is used for them.
constexpr const char* kEvents =
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n";

// The audio line of an accepted answer, which in these cases is always on port 5005.
std::string Accepted(const std::string& formats, const std::string& lines) {
    return "m=audio 5005 RTP/AVP " + formats + "\r\n" + lines;
}

TEST(SdpBuilders, AnswerToAnOffer) {
    // Payload is our codec number and RtpPayload the number written in the answer. Held is
    // compared as reported, and is 0 or 3 in these cases.
    struct TCase {
        const char* Name;
        std::string Remote;
        std::vector<int32_t> Local;
        bool IgnoreRemote;
        int32_t Payload;     // our codec
        int32_t RtpPayload;  // its number in the answer
        int32_t Channels;
        int32_t Held;
        std::string Media;  // the answer after its session lines
    };
    const std::string pcmu = "a=rtpmap:0 PCMU/8000\r\n";
    const std::string pcma = "a=rtpmap:8 PCMA/8000\r\n";
    // The remote order wins unless IgnoreRemote is set, in which case the local order wins.
    // Dynamic payloads match by rtpmap name (case ignored) and rate, and the answer keeps the
    // offerer's number. Our 117 L16/16000 offered as 96 answers 96 with Payload 117, and in "96
    // 98" only 98 has rate 16000. More than two channels fall back to 1, and the rtpmap then omits
    // the count. Telephone events take the offerer's number and are left out when 101 is another
    // codec.
    const std::vector<TCase> cases = {
        // codec choice
        {"remote order wins",
         RemoteOffer("0 8"),
         {8, 0},
         false,
         0,
         0,
         1,
         0,
         Accepted("0 101", pcmu + kEvents)},
        {"local order wins when remote ignored",
         RemoteOffer("0 8"),
         {8, 0},
         true,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents)},
        {"first remote payload the local list holds",
         RemoteOffer("3 97 18 0"),
         {0, 18},
         false,
         18,
         18,
         1,
         0,
         Accepted("18 101", "a=rtpmap:18 G729/8000\r\n" + std::string(kEvents))},
        {"payload 9 without rtpmap has no channels: one",
         RemoteOffer("9"),
         {9},
         false,
         9,
         9,
         1,
         0,
         Accepted("9 101", kEvents)},
        {"two channels are kept and written",
         RemoteOffer("117", "a=rtpmap:117 L16/16000/2\r\n"),
         {117},
         false,
         117,
         117,
         2,
         0,
         Accepted("117 101", "a=rtpmap:117 L16/16000/2\r\n" + std::string(kEvents))},
        {"more than two channels give one",
         RemoteOffer("117", "a=rtpmap:117 L16/16000/6\r\n"),
         {117},
         true,
         117,
         117,
         1,
         0,
         Accepted("117 101", "a=rtpmap:117 L16/16000\r\n" + std::string(kEvents))},
        // dynamic payloads match by rtpmap and keep the offerer's number
        {"our 117 offered as 96",
         RemoteOffer("96 0", "a=rtpmap:96 L16/16000\r\n"),
         {117, 0},
         false,
         117,
         96,
         1,
         0,
         Accepted("96 101", "a=rtpmap:96 L16/16000\r\n" + std::string(kEvents))},
        {"117 that is opus is not our L16",
         RemoteOffer("117 8", "a=rtpmap:117 opus/48000/2\r\n"),
         {117, 8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents)},
        {"117 that is opus is not our L16, remote ignored",
         RemoteOffer("117 8", "a=rtpmap:117 opus/48000/2\r\n"),
         {117, 8},
         true,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents)},
        {"the name ignores case, the rate must agree",
         RemoteOffer("96 98", "a=rtpmap:96 L16/8000\r\na=rtpmap:98 l16/16000\r\n"),
         {117},
         false,
         117,
         98,
         1,
         0,
         Accepted("98 101", "a=rtpmap:98 L16/16000\r\n" + std::string(kEvents))},
        {"telephone events keep the offerer's number",
         RemoteOffer("0 100", "a=rtpmap:100 telephone-event/8000\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         Accepted("0 100", pcmu + "a=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-15\r\n")},
        {"no telephone events where the offer uses 101 for another codec",
         RemoteOffer("0 101", "a=rtpmap:101 opus/48000/2\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         Accepted("0", pcmu)},
        {"bare LF line ends",
         "v=0\ns=-\nc=IN IP4 192.0.2.5\nt=0 0\nm=audio 40000 RTP/AVP 8\n",
         {0, 8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents)},
        // directions: we send what the peer receives and receive what it sends
        {"recvonly remote holds the call",
         RemoteOffer("0 8 101", "a=recvonly\r\n"),
         {8, 0},
         false,
         0,
         0,
         1,
         3,
         Accepted("0 101", pcmu + kEvents + "a=sendonly\r\n")},
        {"sendonly remote is answered recvonly",
         RemoteOffer("8", "a=sendonly\r\n"),
         {8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents + "a=recvonly\r\n")},
        {"inactive remote is answered inactive",
         RemoteOffer("8", "a=inactive\r\n"),
         {8},
         false,
         8,
         8,
         1,
         3,
         Accepted("8 101", pcma + kEvents + "a=inactive\r\n")},
        {"session-level sendonly",
         Offer("a=sendonly\r\nm=audio 40000 RTP/AVP 8\r\n"),
         {8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents + "a=recvonly\r\n")},
        {"media-level direction overrides the session's",
         Offer("a=sendonly\r\nm=audio 40000 RTP/AVP 8\r\na=sendrecv\r\n"),
         {8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents)},
        {"session c=0.0.0.0 holds the call",
         Offer("m=audio 40000 RTP/AVP 8\r\n", "0.0.0.0"),
         {8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents + "a=recvonly\r\n")},
        {"media c=0.0.0.0 with recvonly: nothing flows",
         RemoteOffer("8", "c=IN IP4 0.0.0.0\r\na=recvonly\r\n"),
         {8},
         false,
         8,
         8,
         1,
         3,
         Accepted("8 101", pcma + kEvents + "a=inactive\r\n")},
        // one answer line per offered line, the streams not taken on port 0
        {"video before audio",
         Offer("m=video 40002 RTP/AVP 34\r\nm=audio 40000 RTP/AVP 8\r\n"),
         {8},
         false,
         8,
         8,
         1,
         0,
         "m=video 0 RTP/AVP 34\r\n" + Accepted("8 101", pcma + kEvents)},
        {"audio then fax",
         Offer("m=audio 40000 RTP/AVP 0\r\nm=image 40004 udptl t38\r\na=T38FaxVersion:0\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         Accepted("0 101", pcmu + kEvents) + "m=image 0 udptl t38\r\n"},
        {"a second audio stream is not taken",
         RemoteOffer("8") + "m=audio 40002 RTP/AVP 0\r\na=recvonly\r\n",
         {0, 8},
         false,
         8,
         8,
         1,
         0,
         Accepted("8 101", pcma + kEvents) + "m=audio 0 RTP/AVP 0\r\n"},
        {"the first audio stream sharing a codec is taken",
         Offer("m=audio 40000 RTP/AVP 3\r\nm=audio 40002 RTP/AVP 0\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         "m=audio 0 RTP/AVP 3\r\n" + Accepted("0 101", pcmu + kEvents)},
        {"an audio stream on port 0 is not in use",
         Offer("m=audio 0 RTP/AVP 0\r\nm=audio 40002 RTP/AVP 0\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         "m=audio 0 RTP/AVP 0\r\n" + Accepted("0 101", pcmu + kEvents)},
        {"secure RTP is not ours",
         Offer("m=audio 40000 RTP/SAVP 0\r\nm=audio 40002 RTP/AVP 0\r\n"),
         {0},
         false,
         0,
         0,
         1,
         0,
         "m=audio 0 RTP/SAVP 0\r\n" + Accepted("0 101", pcmu + kEvents)},
    };
    // Every accepted offer reports no error and RemoteAudio true. The answer text is the fixed
    // session lines followed by the expected media lines.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSdpAnswer answer = BuildAnswer(c.Remote, c.Local, c.IgnoreRemote);
        EXPECT_EQ(answer.Error, "");
        EXPECT_EQ(answer.Payload, c.Payload);
        EXPECT_EQ(answer.RtpPayload, c.RtpPayload);
        EXPECT_EQ(answer.Channels, c.Channels);
        EXPECT_EQ(answer.Held, c.Held);
        EXPECT_TRUE(answer.RemoteAudio);
        EXPECT_EQ(answer.Sdp, kAnswerHead + c.Media);
    }
}

TEST(SdpBuilders, AnswerDirectionAndTelephoneEventsAreReported) {
    // A sendonly offer is answered RecvOnly. The offer has no telephone-event, yet the answer
    // still reports 101.
    const TSdpAnswer held = BuildAnswer(RemoteOffer("8", "a=sendonly\r\n"), {8}, false);
    EXPECT_EQ(held.Direction, TMediaDirection::RecvOnly);
    EXPECT_EQ(held.TelephoneEventPayload, 101);
    // The offerer's telephone-event on 96 is found even though its name is in capitals, and 96 is
    // reported instead of 101.
    const TSdpAnswer events =
        BuildAnswer(RemoteOffer("8 96", "a=rtpmap:96 TELEPHONE-EVENT/8000\r\n"), {8}, false);
    EXPECT_EQ(events.Direction, TMediaDirection::SendRecv);
    EXPECT_EQ(events.TelephoneEventPayload, 96);
}

TEST(SdpBuilders, OfferWithNothingWeCanTakeIsRefused) {
    struct TCase {
        const char* Name;
        std::string Remote;
        std::vector<int32_t> Local;
        bool IgnoreRemote;
        bool RemoteAudio;
    };
    // Each refusal here gives the error "no common codec", no SDP and payload -1. RemoteAudio
    // tells whether an audio m= line was offered at all. An unusable one (port 0, a port past
    // 65535, a negative port, secure RTP) still sets it. An offer with only video, or an empty
    // text, leaves it false.
    const std::vector<TCase> cases = {
        {"no common payload", RemoteOffer("0 8"), {18}, false, true},
        {"no common payload, remote ignored", RemoteOffer("0 8"), {18}, true, true},
        {"only a dynamic codec that is not ours",
         RemoteOffer("117", "a=rtpmap:117 opus/48000\r\n"),
         {117},
         false,
         true},
        {"audio on port 0", Offer("m=audio 0 RTP/AVP 0\r\n"), {0}, false, true},
        {"port above 65535", Offer("m=audio 70000 RTP/AVP 0\r\n"), {0}, false, true},
        {"negative port", Offer("m=audio -5 RTP/AVP 0\r\n"), {0}, false, true},
        {"secure RTP only", Offer("m=audio 40000 RTP/SAVP 0\r\n"), {0}, false, true},
        {"no audio media",
         "v=0\r\ns=-\r\nt=0 0\r\nm=video 40000 RTP/AVP 34\r\n",
         {0, 8},
         false,
         false},
        {"empty remote text", "", {0, 8}, true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSdpAnswer answer = BuildAnswer(c.Remote, c.Local, c.IgnoreRemote);
        EXPECT_EQ(answer.Error, "no common codec");
        EXPECT_EQ(answer.Sdp, "");
        EXPECT_EQ(answer.Payload, -1);
        EXPECT_EQ(answer.RemoteAudio, c.RemoteAudio);
    }
}

}  // namespace
