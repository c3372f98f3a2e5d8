// The REGISTER session: the expiry it sends, the refresh at 80 % of the asked or granted
// expiry, the unregister (also when the registrar challenges or refuses it), the To
// without tag, the outcome of error responses, of a registrar that never answers and of
// one that challenges the credentials it was given, the keep-alive timing, and the
// expiry granted in the registrar role. The transport is a fake that records what is
// sent; time moves only when the test moves it.
#include <gtest/gtest.h>

#include <memory>

#include "C_SIPRegisterSession.h"
#include "C_SystemMessage.h"
#include "T_Crypt.h"
#include "sip/SipTestSupport.h"

namespace {

// Records the keep-alives besides what the fake transport records.
class TKeepAliveTransport : public IMessageTransport {
public:
    // Forwards protocol messages to the factory's fake transport, so REGISTERs sent through this
    // wrapper still land in factory.Transport, where Registers() and Answer() read them; only
    // keep-alives are kept here.
    explicit TKeepAliveTransport(TFakeTransport& messages) : FMessages(messages) {}
    bool SendProtocolMessage(int32_t callerId, CMessage* message) override {
        return FMessages.SendProtocolMessage(callerId, message);
    }
    bool SendKeepAlive(const std::string& host, uint16_t port) override {
        // Each keep-alive is stamped with the tick at which it is sent. The keep-alive test
        // measures the gaps from the 200 and between sends against these stamps. Returning true
        // reports the send as done.
        KeepAlives.push_back({host, port, GetTickCount()});
        return true;
    }
    std::string GetTransportError() override { return FMessages.GetTransportError(); }

    struct TKeepAlive {
        std::string Host;
        uint16_t Port;
        uint32_t Tick;
    };
    // In send order; the keep-alive test reads it directly.
    std::vector<TKeepAlive> KeepAlives;

private:
    TFakeTransport& FMessages;
};

class TRegisterTestFactory : public TSipTestFactory {
public:
    // Only transport type 1 is served, by the keep-alive wrapper; any other type gets null.
    IMessageTransport* GetMessageTransport(int type) override {
        return type == 1 ? &KeepAlive : nullptr;
    }
    // Bound to the base factory's Transport, which as a base-class member is constructed before
    // this member.
    TKeepAliveTransport KeepAlive{Transport};
};

class RegisterSessionTest : public ::testing::Test {
protected:
    // The table-driven tests also call this by hand at the start of each round. It replaces the
    // session and rebinds the callbacks, but factory, time, the counters and the transport record
    // carry over, so those rounds clear the transport or reset the counters themselves.
    void SetUp() override {
        session = std::make_unique<CSIPRegisterSession>(factory.NewId());
        factory.AttachLogger(session.get());
        // A null request sets the session up as the client side; the registrar test passes the
        // peer's REGISTER instead.
        ASSERT_TRUE(session->InitSession(nullptr));
        session->OnClientConnected = [this](CSession*, int32_t, CObject*) { ++connected; };
        // Only the latest rejection is kept; rejectCode is left unchanged when the callback brings
        // no parameters.
        session->OnClientRejected = [this](CSession*, int32_t reason, CSystemMessage* params) {
            rejectedReason = reason;
            if (params) params->GetParam("reject_code", rejectCode);
        };
    }
    void TearDown() override { session.reset(); }

    // Connect parameters as the user agent gives them; "expires" only when not empty.
    bool Connect(const std::string& expires, const std::string& port = "5060") {
        CSystemMessage params;
        params.SetParam("remote_ip", "10.0.0.1");
        params.SetParam("remote_port", port);
        params.SetParam("from", "201@pbx.test");
        params.SetParam("to", "201@pbx.test");
        params.SetParam("domain", "pbx.test");
        params.SetParam("contact", "201@10.0.0.5:6002");
        params.SetParam("agent", "VIDIV test");
        if (!expires.empty()) params.SetParam("expires", expires);
        // The credential given is the precomputed ha1, not the password.
        return session->Connect(&params, "201", ha1);
    }
    // LastRegister() treats the back of this list as the newest REGISTER; Clear() empties it
    // between rounds.
    std::vector<TSentMessage> Registers() { return factory.Transport.Starting("REGISTER "); }
    std::unique_ptr<CSipMessage> LastRegister() {
        const auto sent = Registers();
        return sent.empty() ? nullptr : Decoded(sent.back().Text);
    }
    // The registrar's answer to the last REGISTER sent (its From echoed, as a registrar
    // does).
    bool Answer(const std::string& status, const std::string& extra = "") {
        auto last = LastRegister();
        if (!last) return false;
        // The response reuses the last REGISTER's branch, the session's Call-ID and the CSeq
        // number, so the session's transaction takes it as the answer to that request.
        std::string text = SipResponse(status, "REGISTER", last->GetBranch(), session->GetCallId(),
                                       ParseCSeq(last->GetHeader(HDR_CSEQ)).Number, extra);
        const std::string from = "From: <sip:100@10.0.0.5>;tag=loc";
        // SipResponse writes a fixed From line; it is replaced with the request's own From so the
        // tag matches the session's local tag.
        text.replace(text.find(from), from.size(), "From: " + last->GetHeader(HDR_FROM));
        std::unique_ptr<CMessage> response = Decoded(text);
        // Delivered synchronously, so status and callbacks can be checked right after the call
        // without moving the clock.
        return session->SendSyncMessage(response);
    }
    bool Challenge(const std::string& nonce) {
        // The realm must match the one hashed into ha1, or the digest the session computes would
        // not fit the credential.
        return Answer("401 Unauthorized",
                      "WWW-Authenticate: Digest realm=\"sonivert\", nonce=\"" + nonce + "\"\r\n");
    }
    // Moves the manual clock forward by the given milliseconds and lets the factory run the
    // session's timers along the way.
    void Run(int milliseconds) { factory.Run(time, milliseconds); }

    const std::string ha1 = TCrypt(CRYPT_MODE_MD5, "", true).Digest("201:sonivert:pw201");
    TManualTime time;
    TRegisterTestFactory factory;
    std::unique_ptr<CSIPRegisterSession> session;
    int connected = 0;
    int32_t rejectedReason = -1;
    std::string rejectCode;
};

TEST_F(RegisterSessionTest, FirstRequestCarriesTheExpiryAndAddressesTheDomain) {
    struct TCase {
        std::string Expires;  // empty: parameter absent
        std::string Port;
        std::string Header;
        std::string RequestUri;
    };
    // With no expires parameter the session asks for 60. A remote port of 5070 appears in the
    // request URI; 5060 does not.
    for (const TCase& c :
         {TCase{"", "5060", "60", "sip:pbx.test"}, TCase{"10", "5060", "10", "sip:pbx.test"},
          TCase{"60", "5070", "60", "sip:pbx.test:5070"}}) {
        SetUp();
        ASSERT_TRUE(Connect(c.Expires, c.Port));
        // The first REGISTER is not sent from inside Connect but on a later tick, so the clock
        // must move before it can be read.
        Run(200);
        auto first = LastRegister();
        ASSERT_TRUE(first) << c.Expires;
        EXPECT_EQ(first->GetHeader(HDR_EXPIRES), c.Header);
        EXPECT_EQ(BuildSipUri(first->RequestUri), c.RequestUri);
        EXPECT_EQ(first->GetHeader(HDR_TO), "<sip:201@pbx.test>");
        EXPECT_EQ(first->GetHeader(HDR_FROM), "<sip:201@pbx.test>;tag=" + session->GetLocalTag());
        EXPECT_EQ(first->GetHeader(HDR_CONTACT), "<sip:201@10.0.0.5:6002>");
        EXPECT_EQ(first->GetHeader(HDR_CONTENT_LENGTH), "0");
        EXPECT_EQ(session->GetExpires(), std::stoi(c.Header));
        factory.Transport.Clear();
    }
}

TEST_F(RegisterSessionTest, RefreshGoesOutAt80PercentAfterEach200) {
    ASSERT_TRUE(Connect("10"));
    Run(200);
    // The first REGISTER is challenged so the test can check that later refreshes drop
    // Authorization.
    ASSERT_TRUE(Challenge("n1"));
    Run(200);
    auto authenticated = LastRegister();
    ASSERT_TRUE(authenticated);
    EXPECT_EQ(authenticated->GetHeader(HDR_EXPIRES), "10");
    EXPECT_EQ(authenticated->GetHeader(HDR_TO), "<sip:201@pbx.test>");
    EXPECT_FALSE(authenticated->GetHeader(HDR_AUTHORIZATION).empty());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Answer("200 OK")) << round;
        EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTED);
        EXPECT_EQ(connected, round + 1);
        const auto before = LastRegister();
        const size_t count = Registers().size();
        // With an expiry of 10 s the refresh is due 8000 ms after the 200. None may go out by 7900
        // ms, and one must be out by 8300 ms.
        Run(7900);
        EXPECT_EQ(Registers().size(), count) << "refresh too early, round " << round;
        Run(400);  // the session ticks every 60 ms, the transaction clock every 200 ms
        ASSERT_EQ(Registers().size(), count + 1) << round;
        // During a refresh the status returns to connecting, while IsConnected still reports true.
        EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTING);
        EXPECT_TRUE(session->IsConnected());
        const auto refresh = LastRegister();
        EXPECT_FALSE(Registers().back().DumpEnabled);
        // A refresh stays in the same registration: same Call-ID and From tag, and the CSeq one
        // higher.
        EXPECT_EQ(refresh->GetHeader(HDR_CALL_ID), before->GetHeader(HDR_CALL_ID));
        EXPECT_EQ(ExtractTag(refresh->GetHeader(HDR_FROM)),
                  ExtractTag(before->GetHeader(HDR_FROM)));
        EXPECT_EQ(std::stoi(ParseCSeq(refresh->GetHeader(HDR_CSEQ)).Number),
                  std::stoi(ParseCSeq(before->GetHeader(HDR_CSEQ)).Number) + 1);
        EXPECT_EQ(refresh->GetHeader(HDR_EXPIRES), "10");
        EXPECT_EQ(refresh->GetHeader(HDR_TO), "<sip:201@pbx.test>");  // the 200 had a tag
        // The refresh goes out without Authorization, even though the previous REGISTER carried
        // it.
        EXPECT_TRUE(refresh->GetHeader(HDR_AUTHORIZATION).empty());
    }
}

TEST_F(RegisterSessionTest, UnregisterSendsStarAndZeroEvenWhenChallenged) {
    ASSERT_TRUE(Connect("60"));
    Run(200);
    ASSERT_TRUE(Answer("200 OK"));
    ASSERT_TRUE(session->Disconnect());
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_DISCONNECTING);
    Run(200);
    auto unregister = LastRegister();
    ASSERT_TRUE(unregister);
    EXPECT_EQ(unregister->GetHeader(HDR_CONTACT), "*");
    EXPECT_EQ(unregister->GetHeader(HDR_EXPIRES), "0");
    // The first REGISTER is addressed to the domain, but the unregister goes to the remote_ip
    // given at Connect.
    EXPECT_EQ(BuildSipUri(unregister->RequestUri), "sip:10.0.0.1");
    // No To tag although the registrar's 200 had one: a REGISTER belongs to no dialog,
    // and a registrar that takes a tagged request for one refuses the unregister.
    EXPECT_EQ(unregister->GetHeader(HDR_TO), "<sip:201@pbx.test>");
    // A challenged unregister is retried with credentials and still asks to remove every binding.
    ASSERT_TRUE(Challenge("n2"));
    Run(200);
    auto retry = LastRegister();
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->GetHeader(HDR_AUTHORIZATION).empty());
    EXPECT_EQ(retry->GetHeader(HDR_CONTACT), "*");
    EXPECT_EQ(retry->GetHeader(HDR_EXPIRES), "0");
    EXPECT_EQ(retry->GetHeader(HDR_TO), "<sip:201@pbx.test>");
    ASSERT_TRUE(Answer("200 OK"));
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    // The 200 to the unregister ends the session without firing OnClientConnected a second time.
    EXPECT_EQ(connected, 1);
}

// A final error to the unregister ends the session at once instead of after the 10 s of
// client_disconnecting; a provisional response does not.
TEST_F(RegisterSessionTest, RefusedUnregisterEndsTheSessionAtOnce) {
    for (const std::string status :
         {"404 Not here", "403 Forbidden", "500 Server Internal Error", "603 Decline"}) {
        SetUp();
        ASSERT_TRUE(Connect("60"));
        Run(200);
        ASSERT_TRUE(Answer("200 OK"));
        ASSERT_TRUE(session->Disconnect());
        Run(200);
        // A provisional answer leaves the session disconnecting; only the final status below ends
        // it.
        ASSERT_TRUE(Answer("100 Trying"));
        EXPECT_EQ(session->GetStatus(), SS_CLIENT_DISCONNECTING) << status;
        ASSERT_TRUE(Answer(status));
        EXPECT_EQ(session->GetStatus(), SS_TERMINATED) << status;
        // The log line carries the full status text, code and reason.
        EXPECT_NE(factory.LogText().find("Unregister refused -> " + status), std::string::npos);
        // Cleared so that the next round's LastRegister() sees only its own REGISTERs.
        factory.Transport.Clear();
    }
}

// The refresh goes out at 80 % of the smaller of the asked and the granted expiry: the
// "expires" parameter of this side's Contact in the 200, else its Expires header.
TEST_F(RegisterSessionTest, RefreshCountsFromTheGrantedExpiry) {
    struct TCase {
        std::string Extra;  // headers of the 200
        int RefreshMs;
    };
    const std::string own = "Contact: <sip:201@10.0.0.5:6002>";
    for (const TCase& c : {
             // Asked 60 with Contact expires 30 gives 30, so the refresh comes at 0.8 × 30 s =
             // 24000 ms. In the second case the Contact parameter wins over Expires 50, which
             // would give 40000. Only this side's Contact counts, and the parameter name is
             // matched in either case. Granting 3600 or 0, or granting nothing, leaves the asked
             // 60, which gives 48000.
             TCase{own + ";expires=30\r\n", 24000},
             TCase{own + ";expires=30\r\nExpires: 50\r\n", 24000},
             TCase{"Expires: 20\r\n", 16000},
             TCase{"Contact: <sip:201@10.0.0.7:5060>;expires=5, <sip:201@10.0.0.5:6002>"
                   ";expires=25\r\n",
                   20000},
             TCase{"Contact: <sip:201@10.0.0.7:5060>;expires=5\r\n" + own + ";q=0.5;Expires=25\r\n",
                   20000},
             TCase{own + ";expires=3600\r\n", 48000},
             TCase{own + ";expires=0\r\n", 48000},
             TCase{"", 48000},
         }) {
        SetUp();
        ASSERT_TRUE(Connect("60"));
        Run(200);
        ASSERT_TRUE(Answer("200 OK", c.Extra));
        ASSERT_EQ(session->GetStatus(), SS_CLIENT_CONNECTED) << c.Extra;
        const size_t count = Registers().size();
        // A window from 100 ms before the due time to 300 ms after it, to cover the tick
        // granularity.
        Run(c.RefreshMs - 100);
        EXPECT_EQ(Registers().size(), count) << "refresh too early: " << c.Extra;
        Run(400);
        EXPECT_EQ(Registers().size(), count + 1) << c.Extra;
        auto refresh = LastRegister();
        ASSERT_TRUE(refresh);
        EXPECT_EQ(refresh->GetHeader(HDR_EXPIRES), "60");  // still asks for its own
        factory.Transport.Clear();
    }
}

TEST_F(RegisterSessionTest, ErrorResponsesRejectWithTheirOutcome) {
    struct TCase {
        std::string Status;
        int32_t Outcome;
    };
    for (const TCase& c :
         {TCase{"403 Forbidden", OUTCOME_REJECTED}, TCase{"486 Busy Here", OUTCOME_BUSY},
          TCase{"503 Service Unavailable", OUTCOME_FAILED},
          TCase{"603 Decline", OUTCOME_REJECTED}}) {
        SetUp();
        // Reset by hand because SetUp() does not touch these fields.
        rejectedReason = -1;
        rejectCode.clear();
        ASSERT_TRUE(Connect("60"));
        Run(200);
        ASSERT_TRUE(Answer(c.Status));
        EXPECT_EQ(session->GetStatus(), SS_CLIENT_REJECTED) << c.Status;
        EXPECT_EQ(rejectedReason, c.Outcome) << c.Status;
        // reject_code holds the three-digit code only.
        EXPECT_EQ(rejectCode, c.Status.substr(0, 3));
    }
}

TEST_F(RegisterSessionTest, SilentRegistrarRejectsWithTimeout) {
    ASSERT_TRUE(Connect("60"));
    // The REGISTER transaction gives up after 25.6 s.
    Run(25400);
    EXPECT_EQ(rejectedReason, -1);
    Run(600);
    EXPECT_EQ(rejectedReason, OUTCOME_TIMEOUT);
    // Once timed out, the session is no longer trying to connect.
    EXPECT_NE(session->GetStatus(), SS_CLIENT_CONNECTING);
}

// A registrar that challenges the authenticated REGISTER again refused the password:
// the login ends with authentication failed after one authenticated REGISTER instead
// of retrying until the 300 s time-out of client_connecting.
TEST_F(RegisterSessionTest, ChallengedCredentialsEndTheLogin) {
    ASSERT_TRUE(Connect("60"));
    Run(200);
    ASSERT_TRUE(Challenge("n1"));
    Run(200);
    // The unauthenticated REGISTER and the one answering the first challenge.
    ASSERT_EQ(Registers().size(), 2U);
    ASSERT_FALSE(LastRegister()->GetHeader(HDR_AUTHORIZATION).empty());
    ASSERT_TRUE(Challenge("n2"));
    // The second challenge rejects the session inside Answer(), with no clock movement needed.
    EXPECT_EQ(rejectedReason, OUTCOME_AUTHENTICATION_FAILED);
    EXPECT_EQ(rejectCode, "401");
    // No further REGISTER goes out in the 20 s that follow.
    Run(20000);
    EXPECT_EQ(Registers().size(), 2U);
    EXPECT_EQ(connected, 0);
}

TEST_F(RegisterSessionTest, KeepAliveEvery4SecondsOnlyWhileRegistered) {
    ASSERT_TRUE(Connect("60"));
    // 4100 ms while still connecting: no keep-alive is sent, and the log gives the reason.
    Run(4100);
    EXPECT_TRUE(factory.KeepAlive.KeepAlives.empty());
    EXPECT_NE(
        factory.LogText().find("KAlive not sent because session is in client_connecting state"),
        std::string::npos);
    ASSERT_TRUE(Answer("200 OK"));
    const uint32_t registeredAt = GetTickCount();
    // 12100 ms after the 200 yields exactly three keep-alives. The first comes within 4000 ms of
    // registration, and the gaps after it fall between 4000 and 4060 ms, the 60 ms being the
    // session tick.
    Run(12100);
    const auto& sent = factory.KeepAlive.KeepAlives;
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_LE(sent[0].Tick - registeredAt, 4000U);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].Tick - sent[i - 1].Tick, 4000U);
        EXPECT_LE(sent[i].Tick - sent[i - 1].Tick, 4060U);
    }
    // Keep-alives go to the remote_ip and remote_port given at Connect.
    EXPECT_EQ(sent[0].Host, "10.0.0.1");
    EXPECT_EQ(sent[0].Port, 5060);
}

TEST_F(RegisterSessionTest, RequestOtherThanRegisterIsRefused) {
    ASSERT_TRUE(Connect("60"));
    Run(200);
    std::unique_ptr<CMessage> notify =
        Decoded(SipRequest("NOTIFY", "z9hG4bKnotify", session->GetCallId(), 5));
    ASSERT_TRUE(session->SendSyncMessage(notify));
    EXPECT_NE(factory.LogText().find("This class instance cannot process NOTIFY request"),
              std::string::npos);
    // The refused NOTIFY gets no SIP response at all; it is only logged.
    EXPECT_TRUE(factory.Transport.Starting("SIP/2.0").empty());
}

TEST_F(RegisterSessionTest, RegistrarRoleGrantsAndWatchesTheExpiry) {
    std::unique_ptr<CSipMessage> request = Decoded(
        SipRequest("REGISTER", "z9hG4bKpeer", "peer-1", 1, "Expires: 3600\r\n"), "10.0.0.9", 5060);
    ASSERT_TRUE(request);
    auto registrar = std::make_unique<CSIPRegisterSession>(factory.NewId());
    factory.AttachLogger(registrar.get());
    // Passing the peer's request sets the session up as the registrar side. The grant for an asked
    // 3600 lies between 600 and 1199.
    ASSERT_TRUE(registrar->InitSession(request.get()));
    const int32_t granted = registrar->GetExpires();
    EXPECT_GE(granted, 600);
    EXPECT_LT(granted, 1200);
    int32_t ended = -1;
    // Accepts the offered binding only when the offer comes with OUTCOME_OK.
    registrar->OnServerConnection = [](CSession* offered, int32_t code, CSystemMessage*) {
        CSystemMessage params;
        params.SetParam("contact", "200@10.0.0.1:5060");
        if (code == OUTCOME_OK) offered->Accept(&params);
    };
    registrar->OnDisconnected = [&](CSession*, int32_t reason, CObject*) { ended = reason; };
    ASSERT_TRUE(registrar->SetConnectionEvent());
    Run(200);
    ASSERT_EQ(registrar->GetStatus(), SS_SERVER_CONNECTED);
    // GetRemaining is in milliseconds and starts counting down from the full grant at the accept,
    // which falls within the 200 ms just run.
    EXPECT_LE(registrar->GetRemaining(), granted * 1000);  // counting down since the accept
    EXPECT_GT(registrar->GetRemaining(), granted * 1000 - 200);
    const auto ok = factory.Transport.Starting("SIP/2.0 200");
    ASSERT_EQ(ok.size(), 1U);
    auto answer = Decoded(ok[0].Text);
    EXPECT_EQ(answer->GetHeader(HDR_EXPIRES), std::to_string(granted));
    // The Contact in the 200 repeats the granted expiry as its expires parameter.
    EXPECT_EQ(answer->GetHeader(HDR_CONTACT),
              "<sip:100@10.0.0.9:5060>;expires=" + std::to_string(granted));
    // The binding ends at 120 % of the granted expiry.
    Run(granted * 1200 - 1000);
    EXPECT_EQ(ended, -1);
    Run(1200);
    EXPECT_EQ(ended, OUTCOME_TIMEOUT);
    EXPECT_EQ(registrar->GetRemaining(), 0);
}

TEST(RegisterSessionGrant, ExpiryGrantedToAPeer) {
    struct TCase {
        int32_t Asked;
        int32_t Low;
        int32_t High;  // inclusive
    };
    // An asked -1 is granted 60, and 0 stays 0. Up to 120 the grant is what was asked. 121 is
    // granted between 121 and 241, and 3600 between 600 and 1199.
    for (const TCase& c : {TCase{-1, 60, 60}, TCase{0, 0, 0}, TCase{120, 120, 120},
                           TCase{121, 121, 241}, TCase{3600, 600, 1199}}) {
        // Repeated because the grant can differ from call to call within its range.
        for (int i = 0; i < 50; ++i) {
            const int32_t granted = CSIPExpireSession::GrantExpires(c.Asked);
            EXPECT_GE(granted, c.Low) << c.Asked;
            EXPECT_LE(granted, c.High) << c.Asked;
        }
    }
}

}  // namespace
