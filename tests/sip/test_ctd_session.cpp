// The click-to-dial session: which Refer-To values give a number to dial (and which
// hostile ones give none), the answers of the receiving side (202 with this side's tag,
// 488, the same answer to a retransmission, 405 to any later request, the end 32 s after
// the 202) and the REFER of the sending side with its refusal of a challenge. Admission
// of a REFER and the dial itself belong to the user agent's tests.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "C_SIPCTDSession.h"
#include "C_SystemMessage.h"
#include "sip/SipTestSupport.h"

namespace {

TEST(CTDReferTarget, NumbersAndRefusals) {
    struct TCase {
        std::string ReferTo;
        std::string Target;  // empty: refused
    };
    // Exactly kMaxTargetLength digits is accepted; one more is refused.
    const std::string longest(CSIPCTDSession::kMaxTargetLength, '7');
    // Percent escapes are decoded, and + . _ - * # are kept. A password after ':' is dropped, and
    // method=INVITE is allowed. Refused: other schemes, an empty user, control characters raw or
    // escaped, spaces, user parameters, overlong users, any other method in any case or escaped, a
    // method outside the brackets, a missing '>' and two values joined by SIP_VALUE_SEPARATOR.
    const std::vector<TCase> cases = {
        {"<sip:205@10.0.0.1>", "205"},
        {"sip:205@10.0.0.1", "205"},
        {"\"Desk\" <SIP:205@10.0.0.1:5060;user=phone>", "205"},
        {"<sip:%32%30%35@10.0.0.1>", "205"},
        {"<sip:%2B39.06_1-2*#@pbx>", "+39.06_1-2*#"},
        {"<sip:205:secret@pbx>", "205"},
        {"<sip:205@pbx;method=INVITE>", "205"},
        {"<sip:" + longest + "@pbx>", longest},
        // hostile or useless
        {"", ""},
        {"   ", ""},
        {"<sip:10.0.0.1>", ""},
        {"<sip:@10.0.0.1>", ""},
        {"<sip:%@10.0.0.1>", ""},
        {"<tel:205>", ""},
        {"tel:205@10.0.0.1", ""},
        {"<sips:205@10.0.0.1>", ""},
        {"<sip:20\x01"
         "5@10.0.0.1>",
         ""},
        {"<sip:20%015@10.0.0.1>", ""},
        {"<sip:%00205@10.0.0.1>", ""},
        {"<sip:20%0D%0AVia: x@10.0.0.1>", ""},
        {"<sip:20 5@10.0.0.1>", ""},
        {"<sip:205;x=1@10.0.0.1>", ""},
        {"<sip:" + longest + "7@pbx>", ""},
        {"<sip:" + std::string(200, '1') + "@10.0.0.1>", ""},
        {"<sip:205@10.0.0.1;method=BYE>", ""},
        {"<sip:205@10.0.0.1;METHOD=bye;lr>", ""},
        {"<sip:205@10.0.0.1;method=%42YE>", ""},
        {"<sip:205@10.0.0.1>;method=BYE", ""},
        {"<sip:205@10.0.0.1", ""},
        {"<sip:205@10.0.0.1>" + std::string(SIP_VALUE_SEPARATOR) + "<sip:206@10.0.0.1>", ""},
    };
    for (const TCase& c : cases) {
        std::string why;
        EXPECT_EQ(CSIPCTDSession::ParseReferTarget(c.ReferTo, why), c.Target) << c.ReferTo;
        // why is filled exactly when no target comes back.
        EXPECT_EQ(why.empty(), !c.Target.empty()) << c.ReferTo << " -> " << why;
    }
}

class CTDSessionTest : public ::testing::Test {
protected:
    static std::string Refer(const std::string& branch, int cseq = 1,
                             const std::string& referTo = "<sip:205@10.0.0.1>") {
        // Every REFER belongs to call "ctd-1", so tests with other branches and CSeqs stay in the
        // same dialog.
        return SipRequest("REFER", branch, "ctd-1", cseq, "Refer-To: " + referTo + "\r\n");
    }
    // A session for a REFER received from the PBX, offered to nobody yet.
    std::unique_ptr<CSIPCTDSession> Received(const std::string& referTo = "<sip:205@10.0.0.1>") {
        // Decoded returns nullptr on a parse failure, and Received then returns nullptr too.
        auto refer = Decoded(Refer("z9hG4bKref1", 1, referTo));
        if (!refer) return nullptr;
        auto session = std::make_unique<CSIPCTDSession>(factory.NewId());
        factory.AttachLogger(session.get());
        session->OnDisconnected = [this](CSession*, int32_t reason, CObject*) {
            disconnected = reason;
        };
        if (!session->InitSession(refer.get()) || !session->SetConnectionEvent()) return nullptr;
        // 60 ms is three ticks of the 20 ms clock; the session counts only if it was offered by
        // then.
        factory.Run(time, 60);  // offered at its next tick
        return session->GetStatus() == SS_SERVER_CONNECTING ? std::move(session) : nullptr;
    }
    static bool Receive(CSession& session, const std::string& text) {
        std::unique_ptr<CMessage> message = Decoded(text);
        return session.SendSyncMessage(message);
    }
    std::vector<std::unique_ptr<CSipMessage>> Sent(const std::string& start) {
        // Decodes each recorded message whose first line starts with start, so tests can read its
        // headers.
        std::vector<std::unique_ptr<CSipMessage>> found;
        for (const TSentMessage& sent : factory.Transport.Starting(start))
            found.push_back(Decoded(sent.Text));
        return found;
    }

    // Declared before factory, so the manual time source is installed before the factory is built
    // and removed only after it is destroyed.
    TManualTime time;
    TSipTestFactory factory;
    // Empty until OnDisconnected runs; then it holds the reason.
    std::optional<int32_t> disconnected;
};

TEST_F(CTDSessionTest, AcceptAnswers202OnceForEveryCopyAndEndsAfter32Seconds) {
    auto session = Received();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetSessionType(), 1);
    EXPECT_EQ(session->GetName(), "SIPCTDSession");
    EXPECT_EQ(session->GetNumberToCall(), "205");
    // The 100 Trying was already sent when the session was offered.
    ASSERT_EQ(Sent("SIP/2.0 100 Trying").size(), 1U);
    ASSERT_TRUE(session->Accept(nullptr));
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
    auto accepted = Sent("SIP/2.0 202 Accepted");
    ASSERT_EQ(accepted.size(), 1U);
    const std::string tag = ExtractTag(accepted[0]->GetHeader(HDR_TO));
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(tag, session->GetLocalTag());
    EXPECT_EQ(accepted[0]->GetHeader(HDR_CSEQ), "1 REFER");

    // The peer did not hear the 202: its copy gets the same answer and nothing else.
    ASSERT_TRUE(Receive(*session, Refer("z9hG4bKref1")));
    accepted = Sent("SIP/2.0 202 Accepted");
    ASSERT_EQ(accepted.size(), 2U);
    EXPECT_EQ(ExtractTag(accepted[1]->GetHeader(HDR_TO)), tag);

    // Anything after the REFER in its dialog gets a final answer.
    ASSERT_TRUE(Receive(*session, Refer("z9hG4bKref2", 2)));
    ASSERT_TRUE(Receive(*session, SipRequest("BYE", "z9hG4bKbye", "ctd-1", 3)));
    const auto refused = Sent("SIP/2.0 405 Method Not Allowed");
    ASSERT_EQ(refused.size(), 2U);
    EXPECT_EQ(refused[0]->GetHeader(HDR_CSEQ), "2 REFER");
    EXPECT_EQ(refused[1]->GetHeader(HDR_CSEQ), "3 BYE");
    EXPECT_EQ(ExtractTag(refused[1]->GetHeader(HDR_TO)), tag);
    // No third 202 went out for the later requests.
    EXPECT_EQ(Sent("SIP/2.0 202").size(), 2U);

    // Half a second before kAcceptedLifetimeMs the session is still up; one more second crosses it
    // and it disconnects with OUTCOME_TIMEOUT.
    factory.Run(time, CSIPCTDSession::kAcceptedLifetimeMs - 500);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
    EXPECT_FALSE(disconnected.has_value());
    factory.Run(time, 1000);
    EXPECT_EQ(disconnected, OUTCOME_TIMEOUT);
    factory.Run(time, 1000);
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    factory.Run(time, 11000);
    EXPECT_TRUE(session->IsTerminated());
}

TEST_F(CTDSessionTest, RejectAnswers488AndRepeatsItForACopy) {
    auto session = Received();
    ASSERT_TRUE(session);
    // Rejecting answers 488, with a To tag, instead of 202.
    ASSERT_TRUE(session->Reject(OUTCOME_REJECTED));
    auto rejected = Sent("SIP/2.0 488 Not Acceptable Here");
    ASSERT_EQ(rejected.size(), 1U);
    EXPECT_FALSE(ExtractTag(rejected[0]->GetHeader(HDR_TO)).empty());
    ASSERT_TRUE(Receive(*session, Refer("z9hG4bKref1")));
    EXPECT_EQ(Sent("SIP/2.0 488").size(), 2U);
    EXPECT_TRUE(Sent("SIP/2.0 202").empty());
}

// Whoever accepts a request without a number to dial: the PBX hears 488, never 202.
TEST_F(CTDSessionTest, AcceptWithoutANumberIsRefused) {
    // A tel: target still gives an offered session, but with no number and a reason.
    auto session = Received("<tel:205>");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetNumberToCall(), "");
    EXPECT_EQ(session->GetTargetError(), "Refer-To scheme is not sip");
    // Accept fails, and the PBX hears 488 instead.
    EXPECT_FALSE(session->Accept(nullptr));
    EXPECT_EQ(session->GetLastError(), "no number to call");
    EXPECT_EQ(Sent("SIP/2.0 488").size(), 1U);
    EXPECT_TRUE(Sent("SIP/2.0 202").empty());
}

TEST_F(CTDSessionTest, SentReferAndItsAnswers) {
    struct TCase {
        std::string Status;
        uint8_t Becomes;
    };
    for (const TCase& c :
         {TCase{"202 Accepted", SS_CLIENT_CONNECTED}, TCase{"401 Unauthorized", SS_CLIENT_REJECTED},
          TCase{"488 Not Acceptable Here", SS_CLIENT_REJECTED}}) {
        factory.Transport.Clear();
        auto session = std::make_unique<CSIPCTDSession>(factory.NewId());
        factory.AttachLogger(session.get());
        // nullptr makes a sending-side session with no received REFER.
        ASSERT_TRUE(session->InitSession(nullptr));
        CSystemMessage params;
        params.SetParam("remote_ip", "10.0.0.1");
        params.SetParam("remote_port", "5060");
        params.SetParam("from", "201@10.0.0.5");
        params.SetParam("to", "205@10.0.0.1");
        params.SetParam("contact", "201@10.0.0.5:6002");
        ASSERT_TRUE(session->Connect(&params, "201", "ha1")) << session->GetLastError();
        // The REFER goes out at the next transaction tick.
        factory.TransactionTick();
        auto refers = Sent("REFER ");
        ASSERT_EQ(refers.size(), 1U) << c.Status;
        const CSipMessage& refer = *refers[0];
        EXPECT_EQ(refer.GetHeader(HDR_FROM), "<sip:10.0.0.5>;tag=" + session->GetLocalTag());
        EXPECT_EQ(refer.GetHeader(HDR_TO), "<sip:201@10.0.0.5>");
        EXPECT_EQ(refer.GetHeader(HDR_CONTACT), "<sip:10.0.0.5>");
        EXPECT_EQ(refer.GetHeader(HDR_REFER_TO), "<sip:205@10.0.0.1>");
        EXPECT_EQ(refer.GetHeader(HDR_REFER_SUB), "false");
        EXPECT_EQ(session->GetTarget(), "205");

        // Uses the REFER's branch, Call-ID and CSeq number so the answer matches its transaction.
        // Every case carries a challenge, but only the 401 is one by status.
        const std::string answer =
            SipResponse(c.Status, "REFER", refer.GetBranch(), session->GetCallId(),
                        ParseCSeq(refer.GetHeader(HDR_CSEQ)).Number,
                        "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\"\r\n");
        ASSERT_TRUE(Receive(*session, answer));
        EXPECT_EQ(session->GetStatus(), c.Becomes) << c.Status;
        // Three more ticks give room for a resent REFER, so the count of 1 shows none went out.
        factory.TransactionTick(3);
        // A challenge is not answered with credentials.
        EXPECT_EQ(Sent("REFER ").size(), 1U) << c.Status;
    }
}

}  // namespace
