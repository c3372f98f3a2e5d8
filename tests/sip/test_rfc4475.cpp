// Feeds the 50 torture messages of RFC 4475 (read in place from the shared corpus) to the
// SIP message decoder: none crashes or over-reads, each is decoded or refused with one of
// the decoder's error texts, the fields that matter are checked for the decoded ones, and
// their encoded form decodes again to the same text. What the stack does with a decoded
// message (answers, transactions) is left to the layers above.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "C_SipMessage.h"
#include "Definitions.h"

namespace {

const std::string kSep = "\x03\x04";
const std::string kFolder = std::string(VIDIV_SHARED_DIR) + "/corpus/rfc4475/";

constexpr uint8_t kRequest = static_cast<uint8_t>(TMessageType::Request);
constexpr uint8_t kResponse = static_cast<uint8_t>(TMessageType::Response);

std::string ReadMessage(const std::string& name) {
    std::ifstream in(kFolder + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TTortureCase {
    const char* File;
    const char* Error;  // empty: the message decodes
    uint8_t Method = 0;
    std::string Uri = {};  // request URI as written back; empty for a response
    const char* Code = "";
    const char* Branch = "";
    std::string CSeq = {};
    std::string CallId = {};
    size_t Body = 0;
    int Vias = 1;
};

// Where the design's rules and the RFC's expectations differ (the design wins):
// - Refused although the RFC calls them valid: wsinv (no line folding, and a header name
//   is not trimmed, so "Via  :" is dropped and the folded "v:" holds no "SIP/2.0"),
//   intmeth and esc02 (methods outside the method table are an unknown start line, not a
//   501), longreq (its only branch sits on the 34th Via, beyond the 255-character Via slot
//   that the branch check reads; six Via lines with a blank before ":" are dropped too),
//   inv2543 (RFC 2543 message without a branch: no backward compatibility).
// - Decoded although the RFC calls them invalid: the decoder checks only the start line
//   and the top Via. It never reads Content-Length (clerr, ncl, mcl01 and dblreq keep
//   everything after the empty line as body; dblreq's trailing INVITE is body text, never
//   a second message), keeps numbers as text (scalar02, scalarlg, and bigcode whose status
//   class is 6, not 1xx), does not check display names, quotes, dates, Contact forms or
//   duplicate headers (quotbal, baddn, badaspec, baddate, regbadct, multi01, whose
//   duplicates are joined in one slot), missing headers (insuf) or the CSeq method against
//   the request (mismatch01). URI headers stay URI text (escruri).
// - The request URI is read as a plain "sip:" URI without checking the scheme: unkscm and
//   novelsc come out as host and port ("totallyopaquecontent" cut to the 10 characters of a
//   port), to be refused by the layers above; "%HH" escapes are kept as written (esc01).
// - Refused in agreement with the RFC: badinv01 and ltgtruri (no branch), lwsruri,
//   lwsstart, trws and badvers (request line not "METHOD URI SIP/2.0"), mismatch02 (unknown
//   method), test.dat (no SIP version).
const TTortureCase kCases[] = {
    // clang-format off
    {"wsinv.dat", "Via branch id not set"},
    {"intmeth.dat", "Invalid SIP format -> unknown start line."},
    {"esc01.dat", "", METHOD_INVITE, "sip:sips%3Auser%40example.com@example.net", "",
     "z9hG4bKkdjuw", "234234 INVITE", "esc01.239409asdfakjkn23onasd0-3234", 150},
    {"escnull.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "14398234 REGISTER", "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", 0},
    {"esc02.dat", "Invalid SIP format -> unknown start line."},
    {"lwsdisp.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "60 OPTIONS", "lwsdisp.1234abcd@funky.example.com", 0},
    {"longreq.dat", "Via branch id not set"},
    {"dblreq.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw23492",
     "8 REGISTER", "dblreq.0ha0isndaksdj99sdfafnl3lk233412", 450},
    {"semiuri.dat", "", METHOD_OPTIONS, "sip:user;par=u%40example.net@example.com", "",
     "z9hG4bKkdjuw", "8 OPTIONS", "semiuri.0ha0isndaksdj", 0},
    {"transports.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "60 OPTIONS", "transports.kijh4akdnaqjkwendsasfdj", 0, 5},
    {"mpart01.dat", "", METHOD_MESSAGE, "sip:kumiko@example.org", "",
     "z9hG4bK-d87543-4dade06d0bdb11ee-1--d87543-", "1 MESSAGE",
     "3d9485ad0c49859b@Zmx1ZmZ5LW1hYy0xNi5sb2NhbA..", 553},
    {"unreason.dat", "", METHOD_INVITE, "", "200", "z9hG4bK1324923", "35 INVITE",
     "unreason.1234ksdfak3j2erwedfsASdf", 154},
    {"noreason.dat", "", METHOD_INVITE, "", "100", "z9hG4bK2398ndaoe", "35 INVITE",
     "noreason.asndj203insdf99223ndf", 0},
    {"badinv01.dat", "Via branch id not set"},
    {"clerr.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bK-39234-23523",
     "8 INVITE", "clerr.0ha0isndaksdjweiafasdk3", 154},
    {"ncl.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdjuw", "0 INVITE",
     "ncl.0ha0isndaksdj2193423r542w35", 152},
    {"scalar02.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bK342sdfoi3",
     "36893488147419103232 REGISTER", "scalar02.23o0pd9vanlq3wnrlnewofjas9ui32", 0},
    {"scalarlg.dat", "", METHOD_OPTIONS, "", "503", "z9hG4bKzzxdiwo34sw",
     "9292394834772304023312 OPTIONS", "scalarlg.noase0of0234hn2qofoaf0232aewf2394r", 0},
    {"quotbal.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdjuw39234",
     "8 INVITE", "quotbal.aksdj", 152},
    {"ltgtruri.dat", "Via branch id not set"},
    {"lwsruri.dat", "Invalid SIP format -> "},
    {"lwsstart.dat", "Invalid SIP format -> "},
    {"trws.dat", "Invalid SIP format -> "},
    {"escruri.dat", "", METHOD_INVITE, "sip:user@example.com?Route=%3Csip:example.com%3E", "",
     "z9hG4bKkdjuw", "149209342 INVITE", "escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5",
     150},
    {"baddate.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "1392934 INVITE", "baddate.239423mnsadf3j23lj42--sedfnm234", 150},
    {"regbadct.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "1 REGISTER", "regbadct.k345asrl3fdbv@10.0.0.1", 0},
    {"badaspec.dat", "", METHOD_OPTIONS, "sip:user@example.org", "", "z9hG4bKkdju43234",
     "3923239 OPTIONS", "badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3", 0},
    {"baddn.dat", "", METHOD_OPTIONS, "sip:t.watson@example.org", "", "z9hG4bKkdjuw",
     "3923239 OPTIONS", "baddn.31415@c.example.com", 0},
    {"badvers.dat", "Invalid SIP format -> "},
    {"mismatch01.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "8 INVITE", "mismatch01.dj0234sxdfl3", 0},
    {"mismatch02.dat", "Invalid SIP format -> unknown start line."},
    {"bigcode.dat", "", METHOD_INVITE, "", "4294967301", "z9hG4bK2398ndaoe", "353494 INVITE",
     "bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i", 0},
    {"badbranch.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bK", "8 OPTIONS",
     "badbranch.sadonfo23i420jv0as0derf3j3n", 0},
    {"insuf.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdj.insuf",
     "193942 INVITE", "", 152},
    {"unkscm.dat", "", METHOD_OPTIONS, "sip:nobodyKnowsThisScheme:totallyopa", "",
     "z9hG4bKkdjuw39234", "3923423 OPTIONS", "unkscm.nasdfasser0q239nwsdfasdkl34", 0},
    {"novelsc.dat", "", METHOD_OPTIONS, "sip:soap.beep://192.0.2.", "", "z9hG4bKkdjuw39234",
     "3923423 OPTIONS", "novelsc.asdfasser0q239nwsdfasdkl34", 0},
    {"unksm2.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "234902 REGISTER", "unksm2.daksdj@hyphenated-host.example.com", 0},
    {"bext01.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "8 OPTIONS", "bext01.0ha0isndaksdj", 0},
    {"invut.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdjuw",
     "235448 INVITE", "invut.0ha0isndaksdjadsfij34n23d", 40},
    {"regaut01.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "9338 REGISTER", "regaut01.0ha0isndaksdj", 0},
    {"multi01.dat", "", METHOD_INVITE, "sip:user@company.com", "", "z9hG4bKkdjuw",
     "5 INVITE" + kSep + "59 INVITE",
     "multi01.98asdh@192.0.2.1" + kSep + "multi01.98asdh@192.0.2.2", 154},
    {"mcl01.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bK293423",
     "15932 OPTIONS", "mcl01.fhn2323orihawfdoa3o4r52o3irsdf", 67},
    {"bcast.dat", "", METHOD_INVITE, "", "200", "z9hG4bK1324923", "35 INVITE",
     "bcast.0384840201234ksdfak3j2erwedfsASdf", 154, 2},
    {"zeromf.dat", "", METHOD_OPTIONS, "sip:user@example.com", "", "z9hG4bKkdjuw2349i",
     "39234321 OPTIONS", "zeromf.jfasdlfnm2o2l43r5u0asdfas", 0},
    {"cparam01.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "2 REGISTER", "cparam01.70710@saturn.example.com", 0},
    {"cparam02.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "3 REGISTER", "cparam02.70710@saturn.example.com", 0},
    {"regescrt.dat", "", METHOD_REGISTER, "sip:example.com", "", "z9hG4bKkdjuw",
     "14398234 REGISTER", "regescrt.k345asrl3fdbv@192.0.2.1", 0},
    {"sdp01.dat", "", METHOD_INVITE, "sip:user@example.com", "", "z9hG4bKkdjuw", "8 INVITE",
     "sdp01.ndaksdj9342dasdd", 150},
    {"inv2543.dat", "Via branch id not set"},
    {"test.dat", "Invalid SIP format -> "},
    // clang-format on
};

int CountValues(const std::string& text) {
    if (text.empty()) return 0;
    int count = 1;
    for (size_t p = text.find(kSep); p != std::string::npos; p = text.find(kSep, p + 2))
        ++count;
    return count;
}

TEST(Rfc4475Test, TableCoversTheWholeCorpus) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
        if (entry.path().extension() == ".dat") files.insert(entry.path().filename());
    }
    std::set<std::string> listed;
    for (const TTortureCase& c : kCases)
        EXPECT_TRUE(listed.insert(c.File).second) << c.File;
    EXPECT_EQ(files.size(), 50u);
    EXPECT_EQ(listed, files);
}

TEST(Rfc4475Test, EachMessageIsDecodedOrRefused) {
    for (const TTortureCase& c : kCases) {
        SCOPED_TRACE(c.File);
        const std::string text = ReadMessage(c.File);
        ASSERT_FALSE(text.empty());
        CSipMessage message;
        const bool decoded = message.Decode(text);
        if (*c.Error) {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(message.GetLastError(), c.Error);
            continue;
        }
        ASSERT_TRUE(decoded) << message.GetLastError();
        EXPECT_EQ(message.Method, c.Method);
        if (c.Uri.empty()) {
            EXPECT_EQ(message.GetMessageType(), kResponse);
            EXPECT_EQ(message.StatusCode, c.Code);
        } else {
            EXPECT_EQ(message.GetMessageType(), kRequest);
            EXPECT_EQ(BuildSipUri(message.RequestUri), c.Uri);
        }
        EXPECT_EQ(message.GetBranch(), c.Branch);
        EXPECT_EQ(message.GetHeader(HDR_CSEQ), c.CSeq);
        EXPECT_EQ(message.GetHeader(HDR_CALL_ID), c.CallId);
        EXPECT_EQ(message.Body.size(), c.Body);
        EXPECT_EQ(CountValues(GetViaText(message.Headers)), c.Vias);
        EXPECT_EQ(message.Body, text.substr(text.size() - c.Body));

        // The encoded form decodes again and is a fixed point.
        const std::string encoded = message.Encode();
        CSipMessage again;
        ASSERT_TRUE(again.Decode(encoded)) << again.GetLastError();
        EXPECT_EQ(again.Encode(), encoded);
        EXPECT_EQ(again.GetBranch(), c.Branch);
        EXPECT_EQ(again.Body, message.Body);
    }
}

TEST(Rfc4475Test, NumbersStayText) {
    CSipMessage message;
    ASSERT_TRUE(message.Decode(ReadMessage("bigcode.dat")));
    // 2^32 + 5 must never pass for a 5 or a provisional answer.
    EXPECT_EQ(message.GetResponseClass(), 6);
    ASSERT_TRUE(message.Decode(ReadMessage("noreason.dat")));
    EXPECT_EQ(message.GetResponseClass(), 0);
    EXPECT_EQ(message.ReasonPhrase, "");
}

}  // namespace
