// Pins down the SIP vocabulary and its free functions: the header table and its lookups,
// method, status and content lookups, CSeq, name-addr, URI and Via parsing and building,
// the header block with its value separator and Via overflow, the digest challenge and
// answer (checked against an MD5 computed here with OpenSSL), and the formats of the
// identifiers the factory generates for the stack. Whole messages are left to
// test_sip_message.cpp and test_rfc4475.cpp.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "sip_protocol.h"
#include "support/TestSupport.h"

namespace {

// The value separator that the header parser, AddHeaderValue and ParseSipUri place between
// repeated values. Expected joined values are built with it, and its two-byte length enters the
// bound arithmetic of the URI and Via tests below.
const std::string kSep = "\x03\x04";

// Computes the expected digests independently of the stack. EVP_Digest writes the 16 MD5 bytes
// into digest and their count into length. Each byte becomes two lowercase hex digits, high nibble
// first, so 0xAB gives "ab" and the whole hash gives 32 characters.
std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest is reported as a test failure, but the function still goes on to encode
    // whatever length was written.
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr), 1);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// ---------------------------------------------------------------- tables and lookups

TEST(SipProtocolTest, HeaderTableAgreesWithItsLookups) {
    // One pinned table row: the numeric id, the full name, and the compact form, which is "" where
    // the header has none.
    struct TCase {
        int Id;
        const char* Name;
        const char* Compact;
    };
    // Ids are stored by other layers, so a sample of the table is pinned by number.
    const TCase cases[] = {
        {0, "Via", "v"},
        {3, "Call-ID", "i"},
        {4, "CSeq", ""},
        {6, "Contact", "m"},
        {17, "Content-Encoding", "e"},
        {42, "Subject", "s"},
        {44, "Supported", "k"},
        {49, "WWW-Authenticate", ""},
        {50, "extension-header", ""},
        {51, "Content-Type", "c"},
        {52, "Content-Length", "l"},
        {56, "Remote-Party-ID", "rpid"},
        {57, "Reason", ""},
        {58, "Aux", ""},
    };
    // Checks both directions for each pinned row: the id gives the full name through HeaderName,
    // and the table row at that index holds the expected compact form.
    for (const TCase& c : cases) {
        EXPECT_EQ(HeaderName(c.Id), c.Name) << c.Id;
        EXPECT_EQ(SIP_HEADERS[static_cast<size_t>(c.Id)].Compact, c.Compact) << c.Id;
    }

    // Collects full names so that a name occurring twice in the table fails on its second insert.
    std::set<std::string> seen;
    // Stops before HDR_AUX, so the overflow slot is never looked up by name. This matches
    // GetHeaderId("Aux") returning -1 further down.
    for (int id = 0; id < HDR_AUX; ++id) {
        const THeaderId& header = SIP_HEADERS[static_cast<size_t>(id)];
        EXPECT_TRUE(seen.insert(std::string(header.Name)).second) << header.Name;
        EXPECT_EQ(GetHeaderId(header.Name), id) << header.Name;
        // Headers with no compact form are skipped here, so only real short names are checked
        // against the id.
        if (!header.Compact.empty()) {
            EXPECT_EQ(GetHeaderId(header.Compact), id) << header.Name;
        }
    }
    // Lookup ignores case for full and compact names alike, and the four-letter compact "rpid"
    // counts as a compact name too.
    EXPECT_EQ(GetHeaderId("cALL-id"), HDR_CALL_ID);
    EXPECT_EQ(GetHeaderId("V"), HDR_VIA);
    EXPECT_EQ(GetHeaderId("RPID"), HDR_REMOTE_PARTY_ID);
    // An unknown name, and a name with a trailing blank, both give -1; the name is matched as
    // given, with nothing trimmed.
    EXPECT_EQ(GetHeaderId("X-Foo"), -1);
    EXPECT_EQ(GetHeaderId("Via "), -1);
    // The overflow slot is no header of its own.
    EXPECT_EQ(GetHeaderId("Aux"), -1);
    // Ids outside the table on either side give an empty name rather than a lookup failure.
    EXPECT_EQ(HeaderName(HEADER_COUNT), "");
    EXPECT_EQ(HeaderName(-1), "");
}

TEST(SipProtocolTest, NameLookups) {
    struct TCase {
        const char* Text;
        uint8_t Method;
    };
    // Method names match whole and in any case. "INVITEX" does not match by prefix, and the empty
    // string maps to METHOD_UNKNOWN.
    const TCase methods[] = {{"INVITE", METHOD_INVITE},   {"invite", METHOD_INVITE},
                             {"Ack", METHOD_ACK},         {"PRACK", METHOD_PRACK},
                             {"MESSAGE", METHOD_MESSAGE}, {"FOO", METHOD_UNKNOWN},
                             {"INVITEX", METHOD_UNKNOWN}, {"", METHOD_UNKNOWN}};
    for (const TCase& c : methods)
        EXPECT_EQ(GetMethodId(c.Text), c.Method) << c.Text;
    EXPECT_EQ(MethodName(METHOD_REGISTER), "REGISTER");
    // The count itself is past the last method and names nothing.
    EXPECT_EQ(MethodName(METHOD_COUNT), "");

    EXPECT_EQ(TransportName(TRANSPORT_UDP), "UDP");
    EXPECT_EQ(TransportName(TRANSPORT_TLS), "TLS");
    // An id that names no transport gives an empty string.
    EXPECT_EQ(TransportName(4), "");

    // Media types and content subtypes match in any case; "model" is not in the media-type table.
    EXPECT_EQ(GetMediaTypeId("APPLICATION"), MEDIA_TYPE_APPLICATION);
    EXPECT_EQ(GetMediaTypeId("multipart"), MEDIA_TYPE_MULTIPART);
    EXPECT_EQ(GetMediaTypeId("model"), MEDIA_TYPE_UNKNOWN);
    EXPECT_EQ(GetContentSubTypeId("SDP"), CONTENT_SUBTYPE_SDP);
    EXPECT_EQ(GetContentSubTypeId("dialog-info+xml"), CONTENT_SUBTYPE_DIALOG_INFO_XML);
    EXPECT_EQ(GetContentSubTypeId("unknown"), CONTENT_SUBTYPE_UNKNOWN);
    // Event package names also match in any case; "reg" is outside the known packages and maps to
    // unknown.
    EXPECT_EQ(GetEventPackageId("Message-Summary"), EVENT_PACKAGE_MESSAGE_SUMMARY);
    EXPECT_EQ(GetEventPackageId("chat"), EVENT_PACKAGE_CHAT);
    EXPECT_EQ(GetEventPackageId("reg"), EVENT_PACKAGE_UNKNOWN);

    // ParseContentType splits at "/" and keeps the subtype as text. Parameters after ";" leave the
    // media type intact, and text with no "/" gives an unknown media type.
    const TCType sdp = ParseContentType("application/sdp");
    EXPECT_EQ(sdp.MediaType, MEDIA_TYPE_APPLICATION);
    EXPECT_EQ(sdp.SubType, "sdp");
    EXPECT_EQ(ParseContentType("Text/plain;charset=utf-8").MediaType, MEDIA_TYPE_TEXT);
    EXPECT_EQ(ParseContentType("application").MediaType, MEDIA_TYPE_UNKNOWN);
}

TEST(SipProtocolTest, StatusClass) {
    struct TCase {
        const char* Code;
        uint8_t Class;
    };
    // Classes 0 to 5 stand for 1xx to 6xx, so "486" gives 3. Any code that is not three digits
    // within 100 to 699 gives 6: that covers "2000", "20", "", "700", and "099" with its leading
    // zero.
    const TCase cases[] = {{"180", 0},  {"200", 1}, {"302", 2}, {"486", 3}, {"503", 4}, {"603", 5},
                           {"2000", 6}, {"700", 6}, {"20", 6},  {"", 6},    {"099", 6}};
    for (const TCase& c : cases)
        EXPECT_EQ(GetStatusClass(c.Code), c.Class) << c.Code;
}

TEST(SipProtocolTest, CSeq) {
    struct TCase {
        const char* Text;
        const char* Number;
        const char* Method;
    };
    // The number is built from digits with blanks and tabs between them dropped, so "1 2\t3" gives
    // "123"; leading blanks are skipped. The method must be a known one written in upper case, or
    // both fields come back empty. A missing number still yields the method.
    const TCase cases[] = {
        {"   12 INVITE", "12", "INVITE"},
        {"1 PRACK", "1", "PRACK"},  // not the "ACK" inside it
        {"7 REGISTER", "7", "REGISTER"},
        {"1 2\t3 BYE", "123", "BYE"},
        {"INVITE", "", "INVITE"},
        {"12 invite", "", ""},  // methods compare as written
        {"12 FOO", "", ""},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        const TCSeq cseq = ParseCSeq(c.Text);
        EXPECT_EQ(cseq.Number, c.Number) << c.Text;
        EXPECT_EQ(cseq.Method, c.Method) << c.Text;
    }
}

TEST(SipProtocolTest, ExtractUriAndTag) {
    struct TCase {
        const char* Text;
        const char* Uri;
        const char* Tag;
    };
    // ExtractUri drops the display name, the angle brackets and the "sip:" prefix. Parameters stay
    // with the URI only when there are no brackets, and a non-sip URI is returned as written.
    // ExtractTag takes the text after "tag=" outside the brackets, skipping blanks around "=" and
    // trimming trailing blanks. Later parameters stay attached, as in "abc;x=1".
    const TCase cases[] = {
        {"Bob <sip:200@10.0.0.1:5060>;tag=ab", "200@10.0.0.1:5060", "ab"},
        {"<sip:200@host>;tag=abc;x=1", "200@host", "abc;x=1"},
        {"Montague <sip:1@h>;tag=9", "1@h", "9"},
        {"sip:1@h;user=phone", "1@h;user=phone", ""},
        {"<sip:tag@host>;x=1; tag = 5 ", "tag@host", "5"},  // "tag" in the user is skipped
        {"<tel:123>", "<tel:123>", ""},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ExtractUri(c.Text), c.Uri) << c.Text;
        EXPECT_EQ(ExtractTag(c.Text), c.Tag) << c.Text;
    }
}

// ---------------------------------------------------------------- URI

TEST(SipProtocolTest, ParseAndBuildSipUri) {
    // Params is indexed by URI parameter slot. The cases fill slot 0 with transport, 1 with user,
    // 3 with ttl, 4 with maddr and 6 with the collected unknown parameters.
    struct TCase {
        std::string Text;
        std::string User, Password, Host, Port;
        std::array<std::string, URI_PARAM_COUNT> Params;
        std::string Headers;
        std::string Built;
    };
    // Three hundred characters exceed every bound, so the last case shows each cut: user 80,
    // password 20, host 80, port 10, and ttl and the headers part 255.
    const std::string longText(300, 'a');
    // "missing" is what comes back when there is no "@" at all. "sip:@h:5060" instead gives an
    // empty user, which BuildSipUri writes without "@".
    const TCase cases[] = {
        {"sip:host", "missing", "", "host", "", {}, "", "sip:host"},
        {"<sip:100:pw@10.1.1.1:5070;transport=udp;lr;foo=bar?subject=x>",
         "100",
         "pw",
         "10.1.1.1",
         "5070",
         {"udp", "", "", "", "", "", "foo=bar"},
         "subject=x",
         "sip:100:pw@10.1.1.1:5070;transport=udp;foo=bar?subject=x"},
        {"\"Bob\" <sip:200@h>;tag=1", "200", "", "h", "", {}, "", "sip:200@h"},
        // The first "@" ends the user part, even behind an escaped one.
        {"sip:user;par=u%40example.net@example.com",
         "user;par=u%40example.net",
         "",
         "example.com",
         "",
         {},
         "",
         "sip:user;par=u%40example.net@example.com"},
        // Repeated known parameters are joined, unknown ones collected; each value is
        // written back on its own.
        {"sip:h;maddr=a;x=1;maddr=b;user=phone;y=2",
         "missing",
         "",
         "h",
         "",
         {"", "phone", "", "", "a" + kSep + "b", "", "x=1;y=2"},
         "",
         "sip:h;user=phone;maddr=a;maddr=b;x=1;y=2"},
        // An empty user part gives no "@" when built.
        {"sip:@h:5060", "", "", "h", "5060", {}, "", "sip:h:5060"},
        // Bounds: cut without error.
        {"sip:" + longText + ":" + longText + "@" + longText + ":" + longText + ";ttl=" + longText +
             "?" + longText,
         std::string(80, 'a'),
         std::string(20, 'a'),
         std::string(80, 'a'),
         std::string(10, 'a'),
         {"", "", "", std::string(255, 'a'), "", "", ""},
         std::string(255, 'a'),
         "sip:" + std::string(80, 'a') + ":" + std::string(20, 'a') + "@" + std::string(80, 'a') +
             ":" + std::string(10, 'a') + ";ttl=" + std::string(255, 'a') + "?" +
             std::string(255, 'a')},
    };
    // Each case is parsed and then rebuilt. The rebuilt form drops the display name and tag and
    // writes parameters in slot order, which is why user=phone comes before maddr although the
    // input had maddr first.
    for (const TCase& c : cases) {
        const TSipUri uri = ParseSipUri(c.Text);
        EXPECT_EQ(uri.User, c.User) << c.Text;
        EXPECT_EQ(uri.Password, c.Password) << c.Text;
        EXPECT_EQ(uri.Host, c.Host) << c.Text;
        EXPECT_EQ(uri.Port, c.Port) << c.Text;
        EXPECT_EQ(uri.Params, c.Params) << c.Text;
        EXPECT_EQ(uri.Headers, c.Headers) << c.Text;
        EXPECT_EQ(BuildSipUri(uri), c.Built) << c.Text;
    }
}

// Two hundred repeats push both the transport slot and the unknown-parameter slot past their
// bounds.
TEST(SipProtocolTest, RepeatedUriParameterStaysWithinItsBound) {
    std::string text = "sip:h";
    for (int i = 0; i < 200; ++i)
        text += ";transport=udp;z=1";
    const TSipUri uri = ParseSipUri(text);
    // Values are joined while a whole separator still fits, never half of one.
    EXPECT_EQ(uri.Params[URI_PARAM_TRANSPORT].size(), 253u);
    EXPECT_TRUE(uri.Params[URI_PARAM_TRANSPORT].ends_with(kSep + "udp"));
    // The unknown-parameter slot, unlike the joined one, is filled to exactly its size, even if
    // that cuts a value.
    EXPECT_EQ(uri.Params[URI_PARAM_OTHER].size(), SIP_URI_PARAM_SIZE);
    // BuildSipUri writes each joined value as its own parameter, so the separator never reaches
    // the built text.
    EXPECT_EQ(BuildSipUri(uri).find(kSep), std::string::npos);
}

// ---------------------------------------------------------------- Via

TEST(SipProtocolTest, ParseVia) {
    // Params is indexed by Via slot: 0 branch, 1 received, 2 ttl, 3 maddr, 4 extension. rport and
    // unknown parameters such as foo=bar have no slot.
    struct TCase {
        std::string Text;
        std::string SentBy;
        std::array<std::string, VIA_PARAM_COUNT> Params;
    };
    // Only the first branch is kept. Sent-by and branch are cut at 80 characters. A missing
    // "SIP/2.0" prefix, or no blank after the transport, gives an empty sent-by and no parameters.
    const TCase cases[] = {
        {"SIP/2.0/TCP 1.2.3.4:5060;rport;branch=z9hG4bK1", "1.2.3.4:5060", {"z9hG4bK1"}},
        {"SIP/2.0/UDP h;received=1.1.1.1;branch=b;ttl=5;maddr=m;extension=e;foo=bar",
         "h",
         {"b", "1.1.1.1", "5", "m", "e"}},
        {"SIP/2.0/UDP h", "h", {}},
        {"SIP/2.0/UDP h;branch=first;branch=second", "h", {"first"}},
        {"SIP/2.0/UDP " + std::string(100, 'h') + ";branch=" + std::string(100, 'b'),
         std::string(80, 'h'),
         {std::string(80, 'b')}},
        {"1.2.3.4;branch=z9hG4bK1", "", {}},      // no "SIP/2.0"
        {"SIP/2.0/UDP;branch=z9hG4bK1", "", {}},  // no blank after the transport
        {"", "", {}},
    };
    for (const TCase& c : cases) {
        const TViaHeader via = ParseVia(c.Text);
        // Every case, the TCP one and the malformed ones included, must come out with protocol
        // "SIP/2.0" and transport UDP.
        EXPECT_EQ(via.Protocol, "SIP/2.0");
        EXPECT_EQ(via.Transport, TRANSPORT_UDP) << c.Text;
        EXPECT_EQ(via.SentBy, c.SentBy) << c.Text;
        EXPECT_EQ(via.Params, c.Params) << c.Text;
    }
}

TEST(SipProtocolTest, BuildVia) {
    // ";rport" is always written first. Only non-empty slots follow, in slot order, each with its
    // name, so maddr in slot 3 follows the branch.
    EXPECT_EQ(BuildViaParams({}), ";rport");
    EXPECT_EQ(BuildViaParams({"z9hG4bK1", "", "", "m"}), ";rport;branch=z9hG4bK1;maddr=m");
    TViaHeader via;
    via.SentBy = "10.0.0.2:5060";
    via.Params[VIA_PARAM_BRANCH] = "z9hG4bKAB";
    EXPECT_EQ(BuildVia(via), "SIP/2.0/UDP 10.0.0.2:5060;rport;branch=z9hG4bKAB");
    // The round trip returns the same fields because rport, which BuildVia adds, is not stored in
    // any slot.
    const TViaHeader back = ParseVia(BuildVia(via));
    EXPECT_EQ(back.SentBy, via.SentBy);
    EXPECT_EQ(back.Params, via.Params);
}

// ---------------------------------------------------------------- header block

TEST(SipProtocolTest, ParseHeaders) {
    // Name labels the case in failure output; Id and Value give the slot to check and its expected
    // content.
    struct TCase {
        const char* Name;
        std::string Block;
        int Id;
        std::string Value;
    };
    // Repeated headers are joined, and compact and full names share a slot. Leading blanks go,
    // trailing ones stay. Only CR LF ends a line, so a bare LF stays inside the value and a final
    // line without CR LF is dropped. A blank before the colon makes the name unknown, and an empty
    // value adds nothing, so "s" stands alone.
    const TCase cases[] = {
        {"two Via lines", "Via: a\r\nVia: b\r\n", HDR_VIA, "a" + kSep + "b"},
        {"compact name", "v: a\r\nVIA: b\r\n", HDR_VIA, "a" + kSep + "b"},
        {"blanks before the value", "Content-Length:   12\r\n", HDR_CONTENT_LENGTH, "12"},
        {"trailing blanks kept", "Subject: hi  \r\n", HDR_SUBJECT, "hi  "},
        {"name in any case", "cALL-iD: x\r\ni: y\r\n", HDR_CALL_ID, "x" + kSep + "y"},
        {"colon inside the value", "Contact: <sip:1@h:5060>\r\n", HDR_CONTACT, "<sip:1@h:5060>"},
        {"line without a colon", "Foobar roobar\r\nTo: t\r\n", HDR_TO, "t"},
        {"last line without CR LF", "To: t\r\nFrom: f", HDR_FROM, ""},
        {"bare LF is no line end", "To: t\nFrom: f\r\n", HDR_TO, "t\nFrom: f"},
        {"blank before the colon", "Via : a\r\n", HDR_VIA, ""},
        {"empty value", "Subject: \r\nSubject: s\r\n", HDR_SUBJECT, "s"},
        {"no header named after the overflow slot", "Aux: x\r\n", HDR_AUX, ""},
    };
    for (const TCase& c : cases) {
        TMessageHeader headers;
        // The stale Date value shows that ParseHeaders empties every slot first rather than adding
        // to what is there.
        headers[HDR_DATE] = "stale";
        ParseHeaders(c.Block, headers);
        EXPECT_EQ(headers[static_cast<size_t>(c.Id)], c.Value) << c.Name;
        EXPECT_EQ(headers[HDR_DATE], "") << c.Name;
    }

    // Unknown names are dropped; only the literal name "extension-header" fills its own slot.
    TMessageHeader unknown;
    ParseHeaders("X-Foo: 1\r\nextension-header: e\r\n", unknown);
    for (int id = 0; id < HEADER_COUNT; ++id)
        EXPECT_EQ(unknown[static_cast<size_t>(id)], id == HDR_EXTENSION_HEADER ? "e" : "") << id;
}

TEST(SipProtocolTest, BuildHeadersWritesFullNamesInTableOrder) {
    TMessageHeader headers;
    ParseHeaders(
        "l: 0\r\nX-Foo: 1\r\nv: SIP/2.0/UDP a;branch=1\r\nCall-ID: c\r\n"
        "Via: SIP/2.0/UDP b;branch=2\r\nf: <sip:f@h>\r\n",
        headers);
    // Output follows table order rather than input order, and every name is written in full. Each
    // joined value becomes its own line, and X-Foo is gone.
    EXPECT_EQ(BuildHeaders(headers),
              "Via: SIP/2.0/UDP a;branch=1\r\n"
              "Via: SIP/2.0/UDP b;branch=2\r\n"
              "From: <sip:f@h>\r\n"
              "Call-ID: c\r\n"
              "Content-Length: 0\r\n");
    EXPECT_EQ(BuildHeaders(TMessageHeader{}), "");
}

TEST(SipProtocolTest, ViaOverflowsIntoTheAuxSlot) {
    // Each Via is 12 + 100 + 16 = 128 characters, so the three joined with two separators make
    // 388.
    const std::string v1 = "SIP/2.0/UDP " + std::string(100, '1') + ";branch=z9hG4bK1";
    const std::string v2 = "SIP/2.0/UDP " + std::string(100, '2') + ";branch=z9hG4bK2";
    const std::string v3 = "SIP/2.0/UDP " + std::string(100, '3') + ";branch=z9hG4bK3";
    const std::string all = v1 + kSep + v2 + kSep + v3;

    TMessageHeader headers;
    ParseHeaders("Via: " + v1 + "\r\nVia: " + v2 + "\r\nVia: " + v3 + "\r\n", headers);
    // The slot takes the first 255 characters, cutting inside v2, which spans characters 130 to
    // 257. The remaining 133 go to the overflow slot, and GetViaText joins the two back into the
    // full text.
    EXPECT_EQ(headers[HDR_VIA], all.substr(0, 255));
    EXPECT_EQ(headers[HDR_AUX], all.substr(255));
    EXPECT_EQ(GetViaText(headers), all);
    EXPECT_EQ(BuildHeaders(headers), "Via: " + v1 + "\r\nVia: " + v2 + "\r\nVia: " + v3 + "\r\n");

    // A single Via stays whole in its slot, however long.
    const std::string longVia = "SIP/2.0/UDP " + std::string(400, 'h') + ";branch=z9hG4bK4";
    // Parsing into the same headers again clears the overflow left by the previous block.
    ParseHeaders("Via: " + longVia + "\r\n", headers);
    EXPECT_EQ(headers[HDR_VIA], longVia);
    EXPECT_EQ(headers[HDR_AUX], "");

    // Many Via lines: the overflow keeps growing, the slot keeps its size.
    std::string block;
    std::string expected;
    // A thousand lines build the expected joined text, separator between entries only. The slot
    // stays at its fixed size, the rest overflows, and BuildHeaders still gives back the block
    // line for line.
    for (int i = 0; i < 1000; ++i) {
        const std::string via =
            "SIP/2.0/UDP h" + std::to_string(i) + ";branch=z9hG4bK" + std::to_string(i);
        block += "Via: " + via + "\r\n";
        expected += (i ? kSep : "") + via;
    }
    ParseHeaders(block, headers);
    EXPECT_EQ(headers[HDR_VIA].size(), SIP_VIA_SLOT_SIZE);
    EXPECT_EQ(GetViaText(headers), expected);
    EXPECT_EQ(BuildHeaders(headers), block);
}

TEST(SipProtocolTest, AddHeaderValue) {
    TMessageHeader headers;
    // A second value is appended after the first with the separator between them.
    EXPECT_TRUE(AddHeaderValue(headers, HDR_ROUTE, "<sip:a;lr>"));
    EXPECT_TRUE(AddHeaderValue(headers, HDR_ROUTE, "<sip:b;lr>"));
    EXPECT_EQ(headers[HDR_ROUTE], "<sip:a;lr>" + kSep + "<sip:b;lr>");
    // The overflow slot and ids outside the table are refused with false, and the overflow slot is
    // left empty.
    EXPECT_FALSE(AddHeaderValue(headers, HDR_AUX, "x"));
    EXPECT_FALSE(AddHeaderValue(headers, -1, "x"));
    EXPECT_FALSE(AddHeaderValue(headers, HEADER_COUNT, "x"));
    EXPECT_EQ(headers[HDR_AUX], "");
}

// ---------------------------------------------------------------- digest

TEST(SipProtocolTest, ParseDigestChallenge) {
    struct TCase {
        std::string Text;
        TDigestFields Fields;
    };
    // Builds an expected field array from (id, value) pairs; every other field stays empty.
    auto fields = [](std::initializer_list<std::pair<int, std::string>> set) {
        TDigestFields result;
        for (const auto& [id, value] : set)
            result[static_cast<size_t>(id)] = value;
        return result;
    };
    // The scheme matches in any case, and blanks around "=" and "," are skipped. Unquoted values
    // such as algorithm=MD5 and stale=FALSE are not stored. An unterminated quote yields no fields
    // at all, another scheme yields none, and a 300-character realm is cut to 255.
    const TCase cases[] = {
        {R"(Digest realm="r", nonce="n", algorithm=MD5)",
         fields({{DIGEST_REALM, "r"}, {DIGEST_NONCE, "n"}})},
        {R"(digest  realm = "a b" ,opaque="o",domain="sip:d",stale=FALSE,qop-options="auth")",
         fields({{DIGEST_REALM, "a b"},
                 {DIGEST_OPAQUE, "o"},
                 {DIGEST_DOMAIN, "sip:d"},
                 {DIGEST_QOP_OPTIONS, "auth"}})},
        // "qop" is not a field name; a quoted value holding a comma is cut there.
        {R"(Digest realm="r",qop="auth,auth-int",nonce="n")",
         fields({{DIGEST_REALM, "r"}, {DIGEST_NONCE, "n"}})},
        {R"(Digest Realm="r",nonce="unterminated)", {}},
        {R"(Basic realm="r")", {}},
        {"Digest realm=\"" + std::string(300, 'r') + "\"",
         fields({{DIGEST_REALM, std::string(255, 'r')}})},
        {"", {}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ParseDigestChallenge(c.Text), c.Fields) << c.Text;
}

TEST(SipProtocolTest, DigestAuthorizationMatchesRfc2617WithoutQop) {
    const TSipUri requestUri = ParseSipUri("sip:10.0.0.1:5060");
    const std::string ha1 = Md5Hex("100:r:secret");
    const std::string ha2 = Md5Hex("REGISTER:sip:10.0.0.1:5060");
    const std::string response = Md5Hex(ha1 + ":n:" + ha2);

    struct TCase {
        std::string Challenge;
        std::string Expected;
    };
    // The answer always begins with uri and username. Quoted challenge fields follow in field
    // order, with response last. When qop-options is present there is no response, but the option
    // is echoed.
    const TCase cases[] = {
        // The plain challenge: uri, username, realm, nonce and response only.
        {R"(Digest realm="r", nonce="n", algorithm=MD5)",
         R"(Digest uri="sip:10.0.0.1:5060",username="100",realm="r",nonce="n",response=")" +
             response + "\""},
        // Quoted fields of the challenge are echoed, in field order.
        {R"(Digest opaque="o", realm="r", domain="sip:d", nonce="n", algorithm="MD5")",
         R"(Digest uri="sip:10.0.0.1:5060",username="100",realm="r",domain="sip:d",nonce="n",)"
         R"(opaque="o",algorithm="MD5",response=")" +
             response + "\""},
        // With qop the stack cannot answer: the response is left out.
        {R"(Digest realm="r", nonce="n", qop-options="auth")",
         R"(Digest uri="sip:10.0.0.1:5060",username="100",realm="r",nonce="n",)"
         R"(qop-options="auth")"},
    };
    for (const TCase& c : cases) {
        // "old" must be replaced by the challenge's realm on each call, so realm is an output
        // parameter.
        std::string realm = "old";
        EXPECT_EQ(BuildDigestAuthorization(requestUri, "REGISTER", c.Challenge, "100", ha1, realm),
                  c.Expected)
            << c.Challenge;
        EXPECT_EQ(realm, "r");
    }
}

// The answer built with no factory and the one built while a test factory is registered must
// match.
TEST(SipProtocolTest, DigestAuthorizationThroughTheFactory) {
    const TSipUri requestUri = ParseSipUri("sip:200@pbx");
    const std::string challenge = R"(Digest realm="r", nonce="n")";
    std::string realm;
    const std::string alone =
        BuildDigestAuthorization(requestUri, "INVITE", challenge, "u", "ha1", realm);
    TTestFactory factory(false);
    ASSERT_EQ(Factory(), &factory);
    EXPECT_EQ(BuildDigestAuthorization(requestUri, "INVITE", challenge, "u", "ha1", realm), alone);
    // The ha1 argument is used as given and not hashed again, so the response is MD5("ha1:n:" +
    // MD5("INVITE:sip:200@pbx")).
    EXPECT_NE(alone.find(Md5Hex("ha1:n:" + Md5Hex("INVITE:sip:200@pbx"))), std::string::npos);
}

// ---------------------------------------------------------------- identifiers

TEST(SipProtocolTest, IdentifierFormats) {
    // Accepts only non-empty text made of uppercase hex digits.
    auto upperHex = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    TTestFactory factory(false);
    // Over 100 draws: a Call-ID is 16 hex digits, a tag is 8, and a branch is "z9hG4bK" plus 8 or
    // 9 hex digits, 15 to 16 characters in all. A nonce must contain decimal digits only.
    for (int i = 0; i < 100; ++i) {
        const std::string callId = factory.NewCallId();
        EXPECT_EQ(callId.size(), 16u) << callId;
        EXPECT_TRUE(upperHex(callId)) << callId;
        const std::string tag = factory.NewTag();
        EXPECT_EQ(tag.size(), 8u) << tag;
        EXPECT_TRUE(upperHex(tag)) << tag;
        const std::string branch = factory.NewBranch();
        ASSERT_TRUE(branch.starts_with("z9hG4bK")) << branch;
        EXPECT_GE(branch.size(), 15u) << branch;
        EXPECT_LE(branch.size(), 16u) << branch;
        EXPECT_TRUE(upperHex(branch.substr(7))) << branch;
        const std::string nonce = factory.NewNonce();
        EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    }
    // The CSeq start counts up as an unsigned 16-bit number and skips 0.
    unsigned previous = static_cast<unsigned>(std::stoul(factory.NextSequence()));
    // 70000 steps exceed 65535, so the wrap is crossed at least once: after 65535 comes 1.
    for (int i = 0; i < 70000; ++i) {
        const unsigned next = static_cast<unsigned>(std::stoul(factory.NextSequence()));
        EXPECT_NE(next, 0u);
        EXPECT_EQ(next, previous == 65535 ? 1u : previous + 1) << previous;
        previous = next;
    }
}

}  // namespace
