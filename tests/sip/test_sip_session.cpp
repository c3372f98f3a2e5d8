// The SIP dialog session: the first request it builds from the Connect parameters, the
// answer to digest challenges (and the end on refused credentials), the response-class
// dispatch, the route set, the local tag of the responses it sends, and the digest
// check of incoming requests. The transport is a fake that records what is sent; the
// transaction timers are covered by the transaction tests.
#include <gtest/gtest.h>

#include <memory>

#include "C_SystemMessage.h"
#include "T_Crypt.h"
#include "sip/SipTestSessions.h"
#include "sip/SipTestSupport.h"

namespace {

// Hash helper for the expected digests. The tests compare its output directly with values the
// session writes and with TCrypt digests of its own output.
std::string Md5(const std::string& text) {
    return TCrypt(CRYPT_MODE_MD5, "", true).Digest(text);
}

// Holds a manual clock and the test factory with its recording transport. Every session is created
// through the factory, which gives it an id and a logger, so LogText and the transport see what it
// does.
class SipSessionTest : public ::testing::Test {
protected:
    // A session this side starts, of the given method.
    std::unique_ptr<TTestSipSession> NewSession(uint8_t method) {
        // InitSession(nullptr) makes a session with no received request, one that this side
        // starts.
        auto session = std::make_unique<TTestSipSession>(factory.NewId(), 1, method);
        factory.AttachLogger(session.get());
        session->InitSession(nullptr);
        return session;
    }
    // The smallest parameter set Connect accepts; each error case below overwrites one entry of
    // it.
    static void SetConnectParams(CSystemMessage& params, const std::string& port = "5060") {
        params.SetParam("remote_ip", "10.0.0.1");
        params.SetParam("remote_port", port);
        params.SetParam("from", "@100@10.0.0.5");
        params.SetParam("to", "200@10.0.0.1");
        params.SetParam("contact", "100@10.0.0.5:6002");
        params.SetParam("agent", "VIDIV test");
    }
    // The last message sent whose start line begins with `start`, decoded.
    std::unique_ptr<CSipMessage> LastSent(const std::string& start) {
        // Starting returns the matching sent messages in sending order, so the last one is the
        // newest; no match gives nullptr.
        const auto sent = factory.Transport.Starting(start);
        return sent.empty() ? nullptr : Decoded(sent.back().Text);
    }
    // Hands a received message to the session the way the interface does.
    static bool Receive(CSession& session, const std::string& text) {
        // The decoded message is handed over as a unique_ptr, and the bool from SendSyncMessage is
        // what the tests assert.
        std::unique_ptr<CMessage> message = Decoded(text);
        return session.SendSyncMessage(message);
    }

    TManualTime time;
    TSipTestFactory factory;
};

TEST_F(SipSessionTest, ConnectParameterErrors) {
    struct TCase {
        const char* Name;
        const char* Value;  // nullptr removes the parameter
        std::string Error;
    };
    // A host name for remote_ip is reported just like a missing address, so only a numeric address
    // is accepted.
    const std::vector<TCase> cases = {
        {"remote_ip", "pbx.example.com", "\"remote_ip\" not set"},
        {"remote_ip", nullptr, "\"remote_ip\" not set"},
        {"remote_port", nullptr, "\"remote_port\" not set"},
        {"from", nullptr, "\"from\" not set"},
        {"to", nullptr, "\"to\" not set"},
        {"contact", nullptr, "\"contact\" not set"},
    };
    for (const TCase& c : cases) {
        // A fresh session per case keeps the error status of one case from affecting the next.
        auto session = NewSession(METHOD_REGISTER);
        CSystemMessage params;
        SetConnectParams(params);
        if (c.Value) {
            params.SetParam(c.Name, c.Value);
        } else {
            // For a nullptr case the parameter is set to empty, and the same "not set" error is
            // expected.
            params.SetParam(c.Name, "");
        }
        EXPECT_FALSE(session->Connect(&params, "", "")) << c.Name;
        // The error text carries the failing call path before the reason.
        EXPECT_EQ(session->GetLastError(),
                  "DoClientConnect.SetClientConnectSessionParams failed -> " + c.Error)
            << c.Name;
        EXPECT_EQ(session->GetStatus(), SS_ERROR) << c.Name;
    }
}

TEST_F(SipSessionTest, FirstRequestCarriesTheConnectParameters) {
    struct TCase {
        std::string Port;
        std::string RequestUri;
    };
    // The default port 5060 is left out of the request URI, while 5070 is kept.
    for (const TCase& c : {TCase{"5060", "sip:10.0.0.1"}, TCase{"5070", "sip:10.0.0.1:5070"}}) {
        // Clearing the transport lets LastSent see only this iteration's session.
        factory.Transport.Clear();
        auto session = NewSession(METHOD_INVITE);
        CSystemMessage params;
        SetConnectParams(params, c.Port);
        params.SetParam("identity", "First|Last|Dept");
        params.SetParam("content_type", "application/sdp");
        params.SetParam("content", "v=0\r\n");
        ASSERT_TRUE(session->Connect(&params, "100", "ha1"));
        EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTING);
        // Every test reads the transport only after a transaction tick that follows Connect.
        factory.TransactionTick();
        auto invite = LastSent("INVITE ");
        ASSERT_TRUE(invite) << c.Port;
        EXPECT_EQ(BuildSipUri(invite->RequestUri), c.RequestUri);
        // "First|Last|Dept" becomes the quoted display "First Last - Dept". The From tag is the
        // session's local tag, and To and Contact are wrapped as "<sip:...>".
        EXPECT_EQ(invite->GetHeader(HDR_FROM),
                  "\"First Last - Dept\"<sip:100@10.0.0.5>;tag=" + session->GetLocalTag());
        EXPECT_EQ(invite->GetHeader(HDR_TO), "<sip:200@10.0.0.1>");
        EXPECT_EQ(invite->GetHeader(HDR_CONTACT), "<sip:100@10.0.0.5:6002>");
        // The Via sent-by comes from the contact's host and port, not from the From address.
        EXPECT_EQ(invite->GetSentBy(), "10.0.0.5:6002");
        EXPECT_EQ(invite->GetHeader(HDR_CALL_ID), session->GetCallId());
        // The length counts the body bytes: "v=0\r\n" is 5.
        EXPECT_EQ(invite->GetHeader(HDR_CONTENT_LENGTH), "5");
        EXPECT_EQ(invite->Body, "v=0\r\n");
        EXPECT_EQ(invite->GetHeader(HDR_USER_AGENT), "VIDIV test");
    }
    // An empty third part drops " - Dept", and text without "|" is returned unchanged.
    EXPECT_EQ(CSIPSession::FormatIdentity("First|Last|"), "First Last");
    EXPECT_EQ(CSIPSession::FormatIdentity("Plain Name"), "Plain Name");
}

TEST_F(SipSessionTest, ChallengeIsAnsweredOncePerCSeq) {
    auto session = NewSession(METHOD_REGISTER);
    CSystemMessage params;
    SetConnectParams(params);
    // ha1 is MD5 of user:realm:password, with the same realm the 401 will name.
    const std::string ha1 = Md5("100:sonivert:secret");
    ASSERT_TRUE(session->Connect(&params, "100", ha1));
    factory.TransactionTick();
    auto first = LastSent("REGISTER ");
    ASSERT_TRUE(first);
    const std::string cseq = ParseCSeq(first->GetHeader(HDR_CSEQ)).Number;
    // The 401 must match the first request's branch, Call-ID and CSeq number so that the session
    // accepts it.
    const std::string challenge =
        SipResponse("401 Unauthorized", "REGISTER", first->GetBranch(), session->GetCallId(), cseq,
                    "WWW-Authenticate: Digest realm=\"sonivert\", nonce=\"n0nce\"\r\n");
    ASSERT_TRUE(Receive(*session, challenge));
    factory.TransactionTick();
    auto retry = LastSent("REGISTER ");
    ASSERT_TRUE(retry);
    // The retry is a new transaction with a new branch and the next CSeq, for example 5 then 6.
    EXPECT_NE(retry->GetBranch(), first->GetBranch());
    EXPECT_EQ(ParseCSeq(retry->GetHeader(HDR_CSEQ)).Number, std::to_string(std::stoi(cseq) + 1));
    const TDigestFields answer = ParseDigestChallenge(retry->GetHeader(HDR_AUTHORIZATION));
    EXPECT_EQ(answer[DIGEST_USERNAME], "100");
    EXPECT_EQ(answer[DIGEST_NONCE], "n0nce");
    // The expected response is computed from the uri the session itself placed in the
    // Authorization header.
    EXPECT_EQ(answer[DIGEST_RESPONSE],
              Md5(ha1 + ":n0nce:" + Md5("REGISTER:" + answer[DIGEST_URI])));
    // The network repeats the 401: no second answer.
    const size_t before = factory.Transport.Starting("REGISTER ").size();
    ASSERT_TRUE(Receive(*session, challenge));
    factory.TransactionTick();
    EXPECT_EQ(factory.Transport.Starting("REGISTER ").size(), before);
    EXPECT_NE(factory.LogText().find("Warning! 401/407 already processed for cseq: " + cseq),
              std::string::npos);
}

// A challenge to a request that already carried credentials for the same realm means
// they were refused: without stale=true they are not sent again and the session ends
// with authentication failed; a stale nonce or another realm is answered again.
TEST_F(SipSessionTest, ChallengeToCredentialsAlreadySent) {
    struct TCase {
        std::string Challenge;
        bool Answered;
    };
    // The first 401 is answered. The second, to credentials already sent, is answered only when
    // stale is true in either quoting or case, or when the realm differs; stale=FALSE counts as
    // absent.
    for (const TCase& c : {
             TCase{"Digest realm=\"sonivert\", nonce=\"other\"", false},
             TCase{"Digest realm=\"sonivert\", nonce=\"other\", stale=FALSE", false},
             TCase{"Digest realm=\"sonivert\", nonce=\"other\", stale=true", true},
             TCase{"Digest realm=\"sonivert\", stale=\"TRUE\", nonce=\"other\"", true},
             TCase{"Digest realm=\"proxy.example\", nonce=\"other\"", true},
         }) {
        SCOPED_TRACE(c.Challenge);
        auto session = NewSession(METHOD_REGISTER);
        int32_t outcome = -1;
        std::string code;
        // Records the reason and reject code so the refused cases can check them.
        session->OnClientRejected = [&](CSession*, int32_t reason, CSystemMessage* params) {
            outcome = reason;
            if (params) params->GetParam("reject_code", code);
        };
        CSystemMessage params;
        SetConnectParams(params);
        ASSERT_TRUE(session->Connect(&params, "100", Md5("100:sonivert:secret")));
        factory.TransactionTick();
        auto first = LastSent("REGISTER ");
        ASSERT_TRUE(first);
        ASSERT_TRUE(
            Receive(*session,
                    SipResponse("401 Unauthorized", "REGISTER", first->GetBranch(),
                                session->GetCallId(), ParseCSeq(first->GetHeader(HDR_CSEQ)).Number,
                                "WWW-Authenticate: Digest realm=\"sonivert\", nonce=\"n1\"\r\n")));
        factory.TransactionTick();
        auto retry = LastSent("REGISTER ");
        ASSERT_TRUE(retry);
        ASSERT_FALSE(retry->GetHeader(HDR_AUTHORIZATION).empty());
        ASSERT_TRUE(Receive(*session, SipResponse("401 Unauthorized", "REGISTER",
                                                  retry->GetBranch(), session->GetCallId(),
                                                  ParseCSeq(retry->GetHeader(HDR_CSEQ)).Number,
                                                  "WWW-Authenticate: " + c.Challenge + "\r\n")));
        factory.TransactionTick();
        const auto sent = factory.Transport.Starting("REGISTER ");
        if (c.Answered) {
            auto third = LastSent("REGISTER ");
            ASSERT_TRUE(third);
            EXPECT_NE(third->GetBranch(), retry->GetBranch());
            EXPECT_EQ(ParseDigestChallenge(third->GetHeader(HDR_AUTHORIZATION))[DIGEST_NONCE],
                      "other");
            EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTING);
        } else {
            // With no answer, the newest REGISTER is still the retry, and the session ends as
            // rejected with code 401.
            EXPECT_EQ(LastSent("REGISTER ")->GetBranch(), retry->GetBranch());
            EXPECT_EQ(outcome, OUTCOME_AUTHENTICATION_FAILED);
            EXPECT_EQ(code, "401");
            EXPECT_EQ(session->GetStatus(), SS_CLIENT_REJECTED);
        }
        // Without clearing, the next case's LastSent could pick up this session's REGISTERs.
        factory.Transport.Clear();
    }
}

TEST_F(SipSessionTest, ResponseClassesBecomeSessionEvents) {
    struct TCase {
        const char* Status;
        std::string Body;
        int Progress;  // OnClientProgress calls
        int Rejected;  // OnClientRejected calls
        std::string RejectCode;
        int Outcome;
    };
    // A 183 counts as progress only when it carries a body, while 180 always does. 302 is reported
    // as a rejection with code 499. 488 and 503 are both plain failures, and 603 is a rejection
    // rather than busy.
    const std::vector<TCase> cases = {
        {"183 Session Progress", "", 0, 0, "", -1},
        {"183 Session Progress", "v=0\r\n", 1, 0, "", -1},
        {"180 Ringing", "", 1, 0, "", -1},
        {"302 Moved Temporarily", "", 0, 1, "499", OUTCOME_REJECTED},
        {"486 Busy Here", "", 0, 1, "486", OUTCOME_BUSY},
        {"488 Not Acceptable Here", "", 0, 1, "488", OUTCOME_FAILED},
        {"503 Service Unavailable", "", 0, 1, "503", OUTCOME_FAILED},
        {"603 Decline", "", 0, 1, "603", OUTCOME_REJECTED},
    };
    for (const TCase& c : cases) {
        auto session = NewSession(METHOD_INVITE);
        // Counters start at zero for each case so exact call counts can be checked.
        int progress = 0, rejected = 0, outcome = -1;
        std::string code, progressCode;
        session->OnClientProgress = [&](CSession*, int32_t, CSystemMessage* params) {
            ++progress;
            params->GetParam("progress_code", progressCode);
        };
        session->OnClientRejected = [&](CSession*, int32_t reason, CSystemMessage* params) {
            ++rejected;
            outcome = reason;
            if (params) params->GetParam("reject_code", code);
        };
        CSystemMessage params;
        SetConnectParams(params);
        ASSERT_TRUE(session->Connect(&params, "", ""));
        factory.TransactionTick();
        auto invite = LastSent("INVITE ");
        ASSERT_TRUE(invite);
        ASSERT_TRUE(
            Receive(*session,
                    SipResponse(c.Status, "INVITE", invite->GetBranch(), session->GetCallId(),
                                ParseCSeq(invite->GetHeader(HDR_CSEQ)).Number,
                                c.Body.empty() ? "" : "Content-Type: application/sdp\r\n", c.Body)))
            << c.Status;
        EXPECT_EQ(progress, c.Progress) << c.Status;
        EXPECT_EQ(rejected, c.Rejected) << c.Status;
        if (c.Progress) {
            // The progress code handed to the callback is the three-digit status.
            EXPECT_EQ(progressCode, std::string(c.Status).substr(0, 3)) << c.Status;
        }
        if (c.Rejected) {
            EXPECT_EQ(code, c.RejectCode) << c.Status;
            EXPECT_EQ(outcome, c.Outcome) << c.Status;
            EXPECT_EQ(session->GetStatus(), SS_CLIENT_REJECTED) << c.Status;
        }
    }
}

TEST_F(SipSessionTest, RecordRouteOfTheAnswerBecomesTheRouteOfLaterRequests) {
    auto session = NewSession(METHOD_INVITE);
    CSystemMessage params;
    SetConnectParams(params);
    ASSERT_TRUE(session->Connect(&params, "", ""));
    factory.TransactionTick();
    auto invite = LastSent("INVITE ");
    ASSERT_TRUE(invite);
    ASSERT_TRUE(
        Receive(*session, SipResponse("200 OK", "INVITE", invite->GetBranch(), session->GetCallId(),
                                      ParseCSeq(invite->GetHeader(HDR_CSEQ)).Number,
                                      "Record-Route: <sip:p1.example>\r\n"
                                      "Record-Route: <sip:p2.example>\r\n"
                                      "Contact: <sip:200@10.0.0.1:5062>\r\n")));
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTED);
    // The route set is the Record-Route entries in reverse order, p2 first.
    EXPECT_EQ(session->GetRouteSet(), "<sip:p2.example>,<sip:p1.example>");
    EXPECT_EQ(session->GetRemoteTag(), "rem");
    CSipMessage bye;
    // Builds a later in-dialog request from the dialog state, without sending it.
    session->SetDialogRequestParams(bye);
    // Route leaves out p2, the first route-set entry, and holds p1 followed by the Contact of the
    // 200. The To header carries the remote tag, and a request without a body gets Content-Length
    // 0.
    EXPECT_EQ(bye.GetHeader(HDR_ROUTE), "<sip:p1.example>,<sip:200@10.0.0.1:5062>");
    EXPECT_EQ(bye.GetHeader(HDR_TO), "<sip:200@10.0.0.1>;tag=rem");
    EXPECT_EQ(bye.GetHeader(HDR_CONTENT_LENGTH), "0");
}

// Record-Route entries come one per line, several on one line separated by commas, or
// both mixed; the route set is every entry, last first.
TEST_F(SipSessionTest, RouteSetFromEveryRecordRouteForm) {
    struct TCase {
        std::string Lines;
        std::string RouteSet;
    };
    // Lines and commas may be mixed. Entries are gathered across every line in order and then
    // reversed, so p3 comes first in both of the three-entry cases.
    for (const TCase& c : {
             TCase{"Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n",
                   "<sip:p2;lr>,<sip:p1;lr>"},
             TCase{"Record-Route: <sip:p1;lr>,<sip:p2;lr>\r\n", "<sip:p2;lr>,<sip:p1;lr>"},
             TCase{"Record-Route: <sip:p1;lr>,<sip:p2;lr>\r\nRecord-Route: <sip:p3;lr>\r\n",
                   "<sip:p3;lr>,<sip:p2;lr>,<sip:p1;lr>"},
             TCase{"Record-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>,<sip:p3;lr>\r\n",
                   "<sip:p3;lr>,<sip:p2;lr>,<sip:p1;lr>"},
         }) {
        auto session = NewSession(METHOD_INVITE);
        CSystemMessage params;
        SetConnectParams(params);
        ASSERT_TRUE(session->Connect(&params, "", ""));
        factory.TransactionTick();
        auto invite = LastSent("INVITE ");
        ASSERT_TRUE(invite);
        ASSERT_TRUE(Receive(
            *session, SipResponse("200 OK", "INVITE", invite->GetBranch(), session->GetCallId(),
                                  ParseCSeq(invite->GetHeader(HDR_CSEQ)).Number, c.Lines)));
        EXPECT_EQ(session->GetRouteSet(), c.RouteSet) << c.Lines;
        factory.Transport.Clear();
    }
}

// Every response of the answering side but 100 carries this side's To tag, rejections
// before any Accept included.
TEST_F(SipSessionTest, RejectionsOfAnIncomingInviteCarryTheLocalTag) {
    struct TCase {
        int32_t Outcome;
        std::string Status;
    };
    // Busy maps to 486 and failed to 488. Each case uses its own branch and Call-ID, so the
    // decoded INVITEs stay distinct.
    for (const TCase& c : {TCase{OUTCOME_BUSY, "486"}, TCase{OUTCOME_FAILED, "488"}}) {
        auto invite = Decoded(SipRequest("INVITE", "z9hG4bKrej" + c.Status, "call-" + c.Status, 1));
        ASSERT_TRUE(invite);
        auto session = std::make_unique<TTestSipSession>(factory.NewId(), 1, METHOD_INVITE);
        factory.AttachLogger(session.get());
        ASSERT_TRUE(session->InitSession(invite.get()));
        // Accepting the incoming INVITE sends the 100, which must carry no To tag.
        ASSERT_TRUE(session->SetConnectionEvent());
        ASSERT_TRUE(session->Reject(c.Outcome));
        auto trying = LastSent("SIP/2.0 100");
        ASSERT_TRUE(trying);
        EXPECT_EQ(ExtractTag(trying->GetHeader(HDR_TO)), "");
        auto rejection = LastSent("SIP/2.0 " + c.Status);
        ASSERT_TRUE(rejection) << c.Status;
        EXPECT_FALSE(session->GetLocalTag().empty());
        // The rejection carries the local tag although the call was never accepted.
        EXPECT_EQ(rejection->GetHeader(HDR_TO), "<sip:200@10.0.0.1>;tag=" + session->GetLocalTag());
        factory.Transport.Clear();
    }
}

TEST_F(SipSessionTest, RejectedSessionWaitsForItsTransactionBeforeItEnds) {
    auto session = NewSession(METHOD_REGISTER);
    CSystemMessage params;
    SetConnectParams(params);
    ASSERT_TRUE(session->Connect(&params, "", ""));
    // Run advances the manual clock by the given number of milliseconds and drives the factory in
    // between.
    factory.Run(time, 200);
    auto request = LastSent("REGISTER ");
    ASSERT_TRUE(request);
    const std::string busy =
        SipResponse("486 Busy Here", "REGISTER", request->GetBranch(), session->GetCallId(),
                    ParseCSeq(request->GetHeader(HDR_CSEQ)).Number);
    ASSERT_TRUE(Receive(*session, busy));
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_REJECTED);
    // The transaction lives on for timer K (5 s): the session waits for it.
    factory.Run(time, 4800);
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_REJECTED);
    EXPECT_EQ(session->GetLiveTransactionCount(), 1);
    // Another 1300 ms brings the total to 6100, past timer K, and the session ends.
    factory.Run(time, 1300);
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    // A late copy is still taken by the session (same Call-ID) and goes no further.
    EXPECT_TRUE(Receive(*session, busy));
}

// An incoming INVITE whose sender must authenticate: the session challenges it, then
// checks the digest of the repeated request.
class SipDigestCheckTest : public SipSessionTest {
protected:
    // The INVITE has CSeq 1 and Call-ID call-9. SetUp reads ha1, which is set by its member
    // initializer when the fixture is constructed, before SetUp runs.
    void SetUp() override {
        auto invite = Decoded(SipRequest("INVITE", "z9hG4bKfirst", "call-9", 1));
        ASSERT_TRUE(invite);
        session = std::make_unique<TTestSipSession>(factory.NewId(), 1, METHOD_INVITE);
        factory.AttachLogger(session.get());
        ASSERT_TRUE(session->InitSession(invite.get()));
        session->VerifyRequests = true;
        // With VerifyRequests on and credentials given, the session sends a 401 instead of
        // accepting. The nonce it offers is kept for the repeated request.
        ASSERT_TRUE(session->SetConnectionEvent(true, "100", ha1));
        ASSERT_EQ(session->GetStatus(), SS_SERVER_AUTHENTICATING);
        auto challenge = LastSent("SIP/2.0 401");
        ASSERT_TRUE(challenge);
        nonce = ParseDigestChallenge(challenge->GetHeader(HDR_WWW_AUTHENTICATE))[DIGEST_NONCE];
        ASSERT_EQ(nonce, session->GetIssuedNonce());
    }
    // The repeated INVITE keeps Call-ID call-9 and takes a new branch and CSeq 2. Its realm and
    // uri must match those used in Expected for a correct digest to pass.
    std::string Authorized(const std::string& useNonce, const std::string& response) {
        return SipRequest("INVITE", "z9hG4bKsecond", "call-9", 2,
                          "Authorization: Digest username=\"100\", realm=\"sonivert\", nonce=\"" +
                              useNonce + "\", uri=\"sip:200@10.0.0.1\", response=\"" + response +
                              "\"\r\n");
    }
    std::string Expected() const {
        // The same formula as the client side: MD5(ha1:nonce:MD5("INVITE:" + uri)).
        return Md5(ha1 + ":" + nonce + ":" + Md5("INVITE:sip:200@10.0.0.1"));
    }

    const std::string ha1 = Md5("100:sonivert:secret");
    std::unique_ptr<TTestSipSession> session;
    std::string nonce;
};

TEST_F(SipDigestCheckTest, CorrectDigestAuthenticates) {
    ASSERT_TRUE(Receive(*session, Authorized(nonce, Expected())));
    EXPECT_EQ(session->GetStatus(), SS_SERVER_AUTHENTICATED);
}

TEST_F(SipDigestCheckTest, WrongDigestIsForbidden) {
    // Thirty-two zeros have the length of an MD5 hex digest but the wrong value, which brings a
    // 403 and the failed state.
    ASSERT_TRUE(Receive(*session, Authorized(nonce, std::string(32, '0'))));
    EXPECT_TRUE(LastSent("SIP/2.0 403 Forbidden"));
    EXPECT_EQ(session->GetStatus(), SS_SERVER_AUTHENTICATION_FAILED);
}

TEST_F(SipDigestCheckTest, StaleNonceIsRefusedWhenTheSessionRejectsTheReconnection) {
    // A correct digest over a nonce other than the issued one brings the 505 checked here.
    ASSERT_TRUE(Receive(*session, Authorized("stale", Expected())));
    EXPECT_TRUE(LastSent("SIP/2.0 505 Internal Server Error"));
}

// The challenge, the refusal of an unauthenticated repeat and of a wrong digest all
// carry the one tag of the dialog.
TEST_F(SipDigestCheckTest, EveryResponseCarriesTheSameTag) {
    const std::string tag = ExtractTag(LastSent("SIP/2.0 401")->GetHeader(HDR_TO));
    EXPECT_FALSE(tag.empty());
    // A repeat without Authorization gets a 480. Both it and the later 403 must reuse the tag of
    // the 401.
    ASSERT_TRUE(Receive(*session, SipRequest("INVITE", "z9hG4bKbare", "call-9", 2)));
    auto missing = LastSent("SIP/2.0 480");
    ASSERT_TRUE(missing);
    EXPECT_EQ(ExtractTag(missing->GetHeader(HDR_TO)), tag);
    ASSERT_TRUE(Receive(*session, Authorized(nonce, std::string(32, '0'))));
    auto forbidden = LastSent("SIP/2.0 403");
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(ExtractTag(forbidden->GetHeader(HDR_TO)), tag);
}

TEST(SipSessionHelpers, ExpiresAndPercentEscapes) {
    struct TExpires {
        std::string Headers;
        int32_t Expected;
    };
    // The expires parameter of Contact wins over the Expires header and matches in any case, even
    // between other parameters. Without it the header is used. A non-numeric header gives 0, and
    // no source at all gives -1.
    for (const TExpires& c : {TExpires{"Contact: <sip:1@h>;Expires=120\r\nExpires: 60\r\n", 120},
                              TExpires{"Contact: <sip:1@h>;expires=30;q=1\r\n", 30},
                              TExpires{"Contact: <sip:1@h>\r\nExpires: 60\r\n", 60},
                              TExpires{"Expires: soon\r\n", 0}, TExpires{"", -1}}) {
        auto message = Decoded(SipRequest("REGISTER", "z9hG4bKe", "c", 1, c.Headers));
        ASSERT_TRUE(message);
        // When a case lists no Contact, the slot is emptied so that only the listed headers count.
        if (c.Headers.find("Contact") == std::string::npos) message->SetHeader(HDR_CONTACT, "");
        EXPECT_EQ(CSIPSession::GetExpires(*message), c.Expected) << c.Headers;
    }
    // Each "%" followed by two hex digits becomes that byte, so "%20" gives a blank and "%C3%BC"
    // gives two raw bytes. A "%" without two hex digits stays as written, as with the final "%2"
    // and "%zz".
    EXPECT_EQ(CSIPSession::DecodePercentEscapes("Max%20M%C3%BCller%2"), "Max M\xC3\xBCller%2");
    EXPECT_EQ(CSIPSession::DecodePercentEscapes("%zz%41"), "%zzA");
}

}  // namespace
