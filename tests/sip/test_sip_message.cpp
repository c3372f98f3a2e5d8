// Pins down the SIP message: every Decode error text, the fields a decoded request or
// response carries, the normalised text Encode writes back, the top Via helpers across the
// Via overflow, the log description and the copy by encode and decode. The torture
// messages of RFC 4475 are in test_rfc4475.cpp.

#include <gtest/gtest.h>

#include <string>

#include "C_SipMessage.h"
#include "Definitions.h"

using namespace std::string_literals;

namespace {

// Checks CSipMessage on its own. Decode fills the type, method, request URI, start line, header
// block, body and one slot per known header; on failure it keeps the raw text, the type it had
// reached and an error text. Encode rebuilds normalised text from those fields. GetTopVia,
// GetBranch and GetSentBy read the first Via value, and GetLogText and CopyMessage describe and
// copy a message. Several values of one header share one slot joined by kSep, which the tests use
// both to read Decode's result and to set headers; Encode writes each joined value as its own
// header line.
const std::string kSep = "\x03\x04";
// A valid Via with a branch. Most test texts include it so the Via checks pass and only the case
// under test decides the outcome.
const std::string kVia = "Via: SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK77\r\n";

// GetMessageType returns a uint8_t, so the enum values are cast once here for comparison.
constexpr uint8_t kUnknown = static_cast<uint8_t>(TMessageType::Unknown);
constexpr uint8_t kRequest = static_cast<uint8_t>(TMessageType::Request);
constexpr uint8_t kResponse = static_cast<uint8_t>(TMessageType::Response);
constexpr uint8_t kAck = static_cast<uint8_t>(TMessageType::Ack);

TEST(SipMessageTest, IdentifiesItself) {
    CSipMessage message;
    EXPECT_EQ(message.GetName(), "SipMsgObj");
    EXPECT_EQ(message.GetProtocol(), PROTOCOL_SIP);
    EXPECT_EQ(message.ProtocolText(), "SIP");
    // Copies go through CopyMessage, never through the generic clone.
    EXPECT_EQ(message.Clone(), nullptr);
    message.SetMessageType(kAck);
    EXPECT_EQ(message.GetMessageType(), kAck);
}

// SetLastError("stale") first proves Decode replaces the error, and GetText stays the input text.
// The type shows how far decoding got: faults in the start line's form leave Unknown, later faults
// keep Request or Response with the bare "Invalid SIP format -> " text, and Via faults come last.
// A branch on a folded line or in a Via without a protocol is not found.
TEST(SipMessageTest, DecodeRefusesWithTheReason) {
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Error;
        uint8_t Type;
    };
    const TCase cases[] = {
        {"empty", "", "Invalid SIP format -> NULL message", kUnknown},
        {"no CR LF", "INVITE sip:1@h SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\n",
         "Invalid SIP format -> Start line not found", kUnknown},
        {"lower-case method", "invite sip:1@h SIP/2.0\r\n" + kVia + "\r\n",
         "Invalid SIP format -> unknown start line.", kUnknown},
        {"other version", "SIP/3.0 200 OK\r\n" + kVia + "\r\n",
         "Invalid SIP format -> unknown start line.", kUnknown},
        {"trailing blank", "INVITE sip:1@h SIP/2.0 \r\n" + kVia + "\r\n", "Invalid SIP format -> ",
         kRequest},
        {"no version", "INVITE sip:1@h\r\n" + kVia + "\r\n", "Invalid SIP format -> ", kRequest},
        {"wrong version", "OPTIONS sip:1@h SIP/7.0\r\n" + kVia + "\r\n", "Invalid SIP format -> ",
         kRequest},
        {"two blanks", "INVITE  sip:1@h SIP/2.0\r\n" + kVia + "\r\n", "Invalid SIP format -> ",
         kRequest},
        {"no reason phrase", "SIP/2.0 200\r\n" + kVia + "\r\n", "Invalid SIP format -> ",
         kResponse},
        {"no Via", "BYE sip:1@h SIP/2.0\r\nCall-ID: c\r\n\r\n", "Via header field not set",
         kRequest},
        {"Via without branch", "BYE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;rport\r\n\r\n",
         "Via branch id not set", kRequest},
        {"Via without protocol", "SIP/2.0 200 OK\r\nVia: h;branch=z9hG4bK1\r\n\r\n",
         "Via branch id not set", kResponse},
        {"Via folded", "BYE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n ;branch=z9hG4bK1\r\n\r\n",
         "Via branch id not set", kRequest},
    };
    for (const TCase& c : cases) {
        CSipMessage message;
        message.SetLastError("stale");
        EXPECT_FALSE(message.Decode(c.Text)) << c.Name;
        EXPECT_EQ(message.GetLastError(), c.Error) << c.Name;
        EXPECT_EQ(message.GetMessageType(), c.Type) << c.Name;
        EXPECT_EQ(message.GetText(), c.Text) << c.Name;
    }
}

TEST(SipMessageTest, DecodeRequest) {
    // The body holds an empty line and a NUL byte; the s literal keeps the NUL. Content-Length
    // gives the whole size, so the body is not cut at its inner empty line.
    const std::string body = "v=0\r\n\r\nbinary\0part"s;
    // This message uses compact names (v, f), an unknown header, a password and port in the URI,
    // and blanks after the Content-Length colon.
    const std::string text = "INVITE sip:200:pw@10.0.0.1:5070;transport=udp SIP/2.0\r\n" + kVia +
                             "v: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK2\r\n"
                             "f: <sip:100@10.0.0.2>;tag=a1\r\n"
                             "To: <sip:200@10.0.0.1>\r\n"
                             "X-Unknown: dropped\r\n"
                             "CSeq: 12 INVITE\r\n"
                             "Content-Length:   " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    CSipMessage message;
    ASSERT_TRUE(message.Decode(text)) << message.GetLastError();
    EXPECT_EQ(message.GetLastError(), "");
    EXPECT_EQ(message.GetMessageType(), kRequest);
    EXPECT_EQ(message.Method, METHOD_INVITE);
    EXPECT_EQ(message.StartLine, "INVITE sip:200:pw@10.0.0.1:5070;transport=udp SIP/2.0");
    EXPECT_EQ(message.RequestUri.User, "200");
    EXPECT_EQ(message.RequestUri.Password, "pw");
    EXPECT_EQ(message.RequestUri.Host, "10.0.0.1");
    EXPECT_EQ(message.RequestUri.Port, "5070");
    EXPECT_EQ(message.RequestUri.Params[URI_PARAM_TRANSPORT], "udp");
    // The header block is everything between the start line's CR LF and the empty line, keeping
    // the last header's CR LF. Its length is the total minus body, minus start line, minus 4 (2
    // for the start line's CR LF, 2 for the empty line).
    EXPECT_EQ(message.HeaderBlock,
              text.substr(message.StartLine.size() + 2,
                          text.size() - body.size() - message.StartLine.size() - 4));
    EXPECT_EQ(message.Body, body);
    // The two Via lines are held in one slot in their order, joined by kSep.
    EXPECT_EQ(message.GetHeader(HDR_VIA), "SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK77" +
                                              kSep + "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK2");
    EXPECT_EQ(message.GetHeader(HDR_FROM), "<sip:100@10.0.0.2>;tag=a1");
    EXPECT_EQ(message.GetHeader(HDR_CONTENT_LENGTH), std::to_string(body.size()));
    EXPECT_EQ(message.GetTopVia(), "SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bK77");
    EXPECT_EQ(message.GetBranch(), "z9hG4bK77");
    EXPECT_EQ(message.GetSentBy(), "10.0.0.2:5060");
    EXPECT_EQ(message.GetViaTransport(), TRANSPORT_UDP);
    EXPECT_EQ(message.StatusCode, "");
}

// A response's method comes from CSeq, and a missing CSeq gives METHOD_UNKNOWN. "SIP/2.0 100 "
// with a trailing blank decodes with an empty reason, while "SIP/2.0 200" without the blank is
// refused in the test above.
TEST(SipMessageTest, DecodeStartLines) {
    struct TCase {
        std::string StartLine;
        std::string CSeq;
        uint8_t Type;
        uint8_t Method;
        std::string Code;
        std::string Reason;
    };
    const TCase cases[] = {
        {"ACK sip:1@h SIP/2.0", "1 ACK", kAck, METHOD_ACK, "", ""},
        {"PRACK sip:1@h SIP/2.0", "2 PRACK", kRequest, METHOD_PRACK, "", ""},
        {"SIP/2.0 200 OK", "7 REGISTER", kResponse, METHOD_REGISTER, "200", "OK"},
        {"SIP/2.0 100 ", "1 INVITE", kResponse, METHOD_INVITE, "100", ""},
        {"SIP/2.0 486 Busy Here", "3 BYE", kResponse, METHOD_BYE, "486", "Busy Here"},
        {"SIP/2.0 200 OK", "", kResponse, METHOD_UNKNOWN, "200", "OK"},
    };
    for (const TCase& c : cases) {
        CSipMessage message;
        const std::string text = c.StartLine + "\r\n" + kVia + "CSeq: " + c.CSeq + "\r\n\r\n";
        ASSERT_TRUE(message.Decode(text)) << c.StartLine << ": " << message.GetLastError();
        EXPECT_EQ(message.GetMessageType(), c.Type) << c.StartLine;
        EXPECT_EQ(message.Method, c.Method) << c.StartLine;
        EXPECT_EQ(message.StatusCode, c.Code) << c.StartLine;
        EXPECT_EQ(message.ReasonPhrase, c.Reason) << c.StartLine;
    }
}

// Without the empty line, all text after the start line is the header block. The last header,
// lacking its CR LF, is not read, and the body stays empty.
TEST(SipMessageTest, DecodeWithoutEmptyLine) {
    CSipMessage message;
    ASSERT_TRUE(message.Decode("OPTIONS sip:h SIP/2.0\r\n" + kVia + "Call-ID: lost"));
    EXPECT_EQ(message.HeaderBlock, kVia + "Call-ID: lost");
    EXPECT_EQ(message.GetHeader(HDR_CALL_ID), "");
    EXPECT_EQ(message.Body, "");
}

// A failed Decode still clears every field of the earlier message. Method is set from the new
// start line because the start line is parsed before the Via check, and an empty text resets type
// and method as well.
TEST(SipMessageTest, DecodeLeavesNothingOfAnEarlierMessage) {
    CSipMessage message;
    ASSERT_TRUE(message.Decode("SIP/2.0 200 OK\r\n" + kVia + "CSeq: 1 BYE\r\n\r\nbody"));
    EXPECT_FALSE(message.Decode("INVITE sip:1@h SIP/2.0\r\nTo: t\r\n\r\n"));
    EXPECT_EQ(message.GetLastError(), "Via header field not set");
    EXPECT_EQ(message.Method, METHOD_INVITE);
    EXPECT_EQ(message.StatusCode, "");
    EXPECT_EQ(message.ReasonPhrase, "");
    EXPECT_EQ(message.Body, "");
    EXPECT_EQ(message.GetHeader(HDR_VIA), "");
    EXPECT_EQ(message.GetHeader(HDR_CSEQ), "");
    EXPECT_FALSE(message.Decode(""));
    EXPECT_EQ(message.GetMessageType(), kUnknown);
    EXPECT_EQ(message.Method, METHOD_UNKNOWN);
    EXPECT_EQ(message.GetHeader(HDR_TO), "");
    EXPECT_EQ(message.RequestUri.Host, "");
}

// Encode writes fixed header names and a fixed order: Via, Call-ID, CSeq, Content-Length. Compact
// names are expanded, X-Foo and the "Via :" line with a blank before the colon are dropped, and
// the request URI loses its angle brackets and lr parameter.
TEST(SipMessageTest, EncodeNormalisesTheDecodedText) {
    const std::string text =
        "REGISTER <sip:pbx:5060;lr;transport=udp> SIP/2.0\r\n"
        "l: 4\r\n"
        "i: call-1\r\n"
        "X-Foo: bar\r\n"
        "v: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
        "Via : SIP/2.0/UDP 10.0.0.3;branch=z9hG4bK2\r\n"
        "VIA:    SIP/2.0/UDP 10.0.0.4;branch=z9hG4bK3\r\n"
        "cseq: 9 REGISTER\r\n"
        "\r\n"
        "body";
    CSipMessage message;
    ASSERT_TRUE(message.Decode(text)) << message.GetLastError();
    std::string encoded;
    ASSERT_TRUE(message.Encode(encoded));
    EXPECT_EQ(encoded,
              "REGISTER sip:pbx:5060;transport=udp SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
              "Via: SIP/2.0/UDP 10.0.0.4;branch=z9hG4bK3\r\n"
              "Call-ID: call-1\r\n"
              "CSeq: 9 REGISTER\r\n"
              "Content-Length: 4\r\n"
              "\r\n"
              "body");
    EXPECT_EQ(message.GetText(), encoded);
    EXPECT_EQ(message.StartLine, "REGISTER sip:pbx:5060;transport=udp SIP/2.0");
    // The length subtracts 8: 2 for the start line's CR LF, 2 for the empty line and 4 for "body".
    EXPECT_EQ(message.HeaderBlock, encoded.substr(message.StartLine.size() + 2,
                                                  encoded.size() - message.StartLine.size() - 8));

    // The encoded text is a fixed point.
    CSipMessage again;
    ASSERT_TRUE(again.Decode(encoded));
    EXPECT_EQ(again.Encode(), encoded);
}

// The start line is rebuilt from the fields. For a request or ACK it is the method, URI and
// SIP/2.0; for a response it is SIP/2.0 with code and reason. An Unknown type keeps StartLine as
// set.
TEST(SipMessageTest, EncodeBuildsTheStartLineFromTheFields) {
    struct TCase {
        uint8_t Type;
        uint8_t Method;
        std::string Code, Reason;
        std::string StartLine;
    };
    const TCase cases[] = {
        {kRequest, METHOD_BYE, "", "", "BYE sip:200@10.0.0.1 SIP/2.0"},
        {kAck, METHOD_ACK, "", "", "ACK sip:200@10.0.0.1 SIP/2.0"},
        {kResponse, METHOD_INVITE, "180", "Ringing", "SIP/2.0 180 Ringing"},
        {kUnknown, METHOD_INVITE, "180", "Ringing", "kept as it is"},
    };
    for (const TCase& c : cases) {
        CSipMessage message;
        message.SetMessageType(c.Type);
        message.Method = c.Method;
        message.StatusCode = c.Code;
        message.ReasonPhrase = c.Reason;
        message.StartLine = "kept as it is";
        ParseSipUri("sip:200@10.0.0.1", message.RequestUri);
        message.SetHeader(HDR_VIA, "SIP/2.0/UDP 10.0.0.2;rport;branch=z9hG4bK5");
        message.SetHeader(HDR_CONTENT_LENGTH, "0");
        EXPECT_EQ(message.Encode(), c.StartLine +
                                        "\r\nVia: SIP/2.0/UDP 10.0.0.2;rport;branch=z9hG4bK5\r\n"
                                        "Content-Length: 0\r\n\r\n");
    }
}

// Joined values encode as separate lines. With no start line, the encoded text begins with an
// empty one. HEADER_COUNT and -1 lie outside the header slots: SetHeader refuses them and
// GetHeader returns empty.
TEST(SipMessageTest, HeaderAccess) {
    CSipMessage message;
    EXPECT_TRUE(message.SetHeader(HDR_ROUTE, "<sip:a;lr>" + kSep + "<sip:b;lr>"));
    EXPECT_EQ(message.GetHeader(HDR_ROUTE), "<sip:a;lr>" + kSep + "<sip:b;lr>");
    EXPECT_EQ(message.Encode(), "\r\nRoute: <sip:a;lr>\r\nRoute: <sip:b;lr>\r\n\r\n");
    EXPECT_FALSE(message.SetHeader(HEADER_COUNT, "x"));
    EXPECT_FALSE(message.SetHeader(-1, "x"));
    EXPECT_EQ(message.GetHeader(HEADER_COUNT), "");
    EXPECT_EQ(message.GetHeader(-1), "");
    message.ClearHeaders();
    EXPECT_EQ(message.GetHeader(HDR_ROUTE), "");
}

// The Via slot holds only SIP_VIA_SLOT_SIZE characters, yet GetTopVia returns the whole
// 250-plus-character value, so branch, sent-by and the trailing received parameter are all
// readable.
TEST(SipMessageTest, TopViaReadsAcrossTheOverflow) {
    // A top Via longer than the Via slot comes back whole.
    const std::string top =
        "SIP/2.0/UDP h1;branch=z9hG4bKtop;x=" + std::string(250, 'x') + ";received=10.9.9.9";
    CSipMessage message;
    ASSERT_TRUE(message.Decode("SIP/2.0 200 OK\r\nVia: " + top +
                               "\r\nVia: SIP/2.0/UDP h2;branch=z9hG4bK2\r\n\r\n"))
        << message.GetLastError();
    EXPECT_EQ(message.GetHeader(HDR_VIA).size(), SIP_VIA_SLOT_SIZE);
    EXPECT_EQ(message.GetTopVia(), top);
    EXPECT_EQ(message.GetBranch(), "z9hG4bKtop");
    EXPECT_EQ(message.GetSentBy(), "h1");
    EXPECT_EQ(ParseVia(message.GetTopVia()).Params[VIA_PARAM_RECEIVED], "10.9.9.9");

    // The branch check reads the Via slot only: a branch beyond it is not seen.
    const std::string late = "SIP/2.0/UDP h1;x=" + std::string(250, 'x') + ";branch=z9hG4bK1";
    EXPECT_FALSE(message.Decode("SIP/2.0 200 OK\r\nVia: " + late +
                                "\r\nVia: SIP/2.0/UDP h2;branch=z9hG4bK2\r\n\r\n"));
    EXPECT_EQ(message.GetLastError(), "Via branch id not set");

    // A message never decoded has no Via, so both reads are empty.
    CSipMessage none;
    EXPECT_EQ(none.GetTopVia(), "");
    EXPECT_EQ(none.GetBranch(), "");
}

// The top Via is the first value whether the values stand on lines of their own or
// several share one line separated by commas.
TEST(SipMessageTest, TopViaOfSeveralValuesOnOneLine) {
    struct TCase {
        std::string Lines;
        std::string TopVia;
        std::string Branch;
        std::string SentBy;
    };
    for (const TCase& c : {
             TCase{"Via: SIP/2.0/UDP h1;branch=z9hG4bKa, SIP/2.0/UDP h2;branch=z9hG4bKb\r\n",
                   "SIP/2.0/UDP h1;branch=z9hG4bKa", "z9hG4bKa", "h1"},
             TCase{"Via: SIP/2.0/UDP h1;branch=z9hG4bKa ,SIP/2.0/UDP h2;branch=z9hG4bKb\r\n"
                   "Via: SIP/2.0/UDP h3;branch=z9hG4bKc\r\n",
                   "SIP/2.0/UDP h1;branch=z9hG4bKa", "z9hG4bKa", "h1"},
             TCase{"Via: SIP/2.0/UDP h1;rport=5062;branch=z9hG4bKa\r\n"
                   "Via: SIP/2.0/UDP h2;branch=z9hG4bKb, SIP/2.0/UDP h3;branch=z9hG4bKc\r\n",
                   "SIP/2.0/UDP h1;rport=5062;branch=z9hG4bKa", "z9hG4bKa", "h1"},
             TCase{"Via: SIP/2.0/UDP h1;x=\"a,b\";branch=z9hG4bKa, SIP/2.0/UDP "
                   "h2;branch=z9hG4bKb\r\n",
                   "SIP/2.0/UDP h1;x=\"a,b\";branch=z9hG4bKa", "z9hG4bKa", "h1"},
         }) {
        // Whether values are split by commas within a line or over several lines, the top Via is
        // the first value. Blanks around the comma are trimmed, and a comma inside a quoted
        // parameter does not split.
        CSipMessage message;
        ASSERT_TRUE(message.Decode("SIP/2.0 200 OK\r\n" + c.Lines + "\r\n"))
            << message.GetLastError();
        EXPECT_EQ(message.GetTopVia(), c.TopVia) << c.Lines;
        EXPECT_EQ(message.GetBranch(), c.Branch) << c.Lines;
        EXPECT_EQ(message.GetSentBy(), c.SentBy) << c.Lines;
    }
}

// Direction adds the "Incoming … FROM" or "Outgoing … TO" address:port parts, and DIRECTION_NONE
// adds neither. An ACK is logged as a request. A response with no StatusCode takes code and reason
// from RawText's start line rather than ReasonPhrase, and an Unknown type logs "Unknown message".
TEST(SipMessageTest, LogText) {
    struct TCase {
        const char* Name;
        uint8_t Type;
        uint8_t Direction;
        std::string Code;
        std::string Raw;
        std::string Expected;
    };
    const TCase cases[] = {
        {"incoming request", kRequest, DIRECTION_INCOMING, "", "",
         "Incoming SIP request \"INVITE\" FROM 10.0.0.1:5060"},
        {"ack", kAck, DIRECTION_NONE, "", "", "SIP request \"INVITE\""},
        {"outgoing response", kResponse, DIRECTION_OUTGOING, "200", "",
         "Outgoing SIP response \"200 OK\" to request INVITE TO 10.0.0.1:5060"},
        {"response without code", kResponse, DIRECTION_NONE, "",
         "SIP/2.0 404 Not Found\r\nVia: x\r\n", "SIP response \"404 Not Found\" to request INVITE"},
        {"unknown", kUnknown, DIRECTION_INCOMING, "", "",
         "Incoming \"Unknown message\" FROM 10.0.0.1:5060"},
    };
    for (const TCase& c : cases) {
        CSipMessage message;
        message.SetMessageType(c.Type);
        message.Direction = c.Direction;
        message.Method = METHOD_INVITE;
        message.StatusCode = c.Code;
        message.ReasonPhrase = "OK";
        message.RawText = c.Raw;
        message.RemoteAddress = "10.0.0.1";
        message.RemotePort = 5060;
        EXPECT_EQ(message.GetLogText(), c.Expected) << c.Name;
    }
}

// The copy is made by encoding and decoding again, so the unknown X-Foo is lost and compact names
// are expanded. The transport, queue, direction, event and owner fields are carried over as they
// are.
TEST(SipMessageTest, CopyMessage) {
    CSipMessage source;
    ASSERT_TRUE(
        source.Decode("BYE sip:200@10.0.0.1 SIP/2.0\r\nv: SIP/2.0/UDP h;branch=z9hG4bK9\r\n"
                      "i: c1\r\nX-Foo: 1\r\n\r\n"));
    source.RemoteAddress = "10.0.0.1";
    source.RemotePort = 5062;
    source.LocalAddress = "10.0.0.2";
    source.EnqueueTime = 1.5;
    source.EnqueueTick = 77;
    source.Direction = DIRECTION_OUTGOING;
    source.EventType = 4;
    source.Owner.OwnerIndex = 3;
    source.Owner.OwnerName = "call";

    std::unique_ptr<CSipMessage> copy = source.CopyMessage();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetText(),
              "BYE sip:200@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK9\r\n"
              "Call-ID: c1\r\n\r\n");
    EXPECT_EQ(copy->GetText(), source.GetText());
    EXPECT_EQ(copy->GetMessageType(), kRequest);
    EXPECT_EQ(copy->Method, METHOD_BYE);
    EXPECT_EQ(copy->RemoteAddress, "10.0.0.1");
    EXPECT_EQ(copy->RemotePort, 5062);
    EXPECT_EQ(copy->LocalAddress, "10.0.0.2");
    EXPECT_EQ(copy->EnqueueTime, 1.5);
    EXPECT_EQ(copy->EnqueueTick, 77u);
    EXPECT_EQ(copy->Direction, DIRECTION_OUTGOING);
    EXPECT_EQ(copy->EventType, 4);
    EXPECT_EQ(copy->Owner, source.Owner);

    // A message that does not decode again gives no copy, and says why.
    CSipMessage unfinished;
    unfinished.SetMessageType(kRequest);
    unfinished.Method = METHOD_OPTIONS;
    EXPECT_EQ(unfinished.CopyMessage(), nullptr);
    EXPECT_EQ(unfinished.GetLastError(), "Via header field not set");
}

}  // namespace
