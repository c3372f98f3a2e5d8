// Subscriptions as notifier and as subscriber, through a running SIP interface with a
// fake transport and a hand-driven clock: the expiry granted or refused, our Contact in
// the 200, the NOTIFY and its dialog-info body, the random send delay (replaced here by a
// draw the test controls), refresh, unsubscribe and the one-time fetch, notifications
// reported while the subscription is being refreshed, and the cap on the session list.
// The same ladders over real UDP against sipp are in tests/e2e/subscriptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "C_BLFSubscribeSession.h"
#include "C_SIPInterface.h"
#include "C_SIPRegisterSession.h"
#include "C_SipUserImageSession.h"
#include "C_SonivertSubscribeSession.h"
#include "C_SummarySubscribeSession.h"
#include "C_SystemMessage.h"
#include "sip/SipTestSupport.h"

namespace {

// A notifier: every subscription is offered, accepted without a contact of its own, and
// given the test's draw.
class TNotifierInterface : public CSIPInterface {
public:
    explicit TNotifierInterface(int32_t id) : CSIPInterface(id) {}

    // Wires each offered session before raising its event. A subscription gets the test's draw,
    // and a server connection with OUTCOME_OK is accepted with no parameters while AutoAccept is
    // set. Every disconnect reason is recorded.
    bool ProcessIncomingSession(CSession* session) override {
        if (auto* subscription = dynamic_cast<CSIPSubscribeSession*>(session))
            subscription->SetNotifyDraw([this] { return Draw; });
        session->OnServerConnection = [this](CSession* offered, int32_t code, CSystemMessage*) {
            if (code == OUTCOME_OK && AutoAccept) offered->Accept(nullptr);
        };
        session->OnDisconnected = [this](CSession*, int32_t reason, CObject*) {
            Disconnects.push_back(reason);
        };
        // Raised only after both callbacks are assigned, so whichever one the event leads to is
        // already in place.
        session->SetConnectionEvent();
        return true;
    }
    using CSIPInterface::GetSessionInstance;

    // Any other value keeps the NOTIFY pending. For example, 7 holds it until a test sets 0 again.
    int32_t Draw = 0;  // 0: a pending NOTIFY goes out on the next session tick
    // When false, an offered session, including a refresh inside a subscription, stays in
    // SS_SERVER_CONNECTING until the test calls Accept itself.
    bool AutoAccept = true;
    int32_t Cap = -1;  // the subscribe list's cap when not -1
    // Reasons in the order OnDisconnected reported them, across all offered sessions.
    std::vector<int32_t> Disconnects;

protected:
    // Only the Subscribe list is affected, and only while Cap is 0 or more; every other case falls
    // through to the base. With Cap 2, two subscriptions are listed and a third is refused.
    int32_t GetSessionListCap(uint8_t type) override {
        if (type == static_cast<uint8_t>(TSessionType::Subscribe) && Cap >= 0) return Cap;
        return CSIPInterface::GetSessionListCap(type);
    }
};

class SubscribeSessionTest : public ::testing::Test {
protected:
    // The logger is attached and the lists are initialised before Start, the same order the
    // no-room test repeats for its own interface.
    SubscribeSessionTest() {
        factory.AttachLogger(&sip);
        sip.InitSessionLists();
        sip.Start();
    }
    ~SubscribeSessionTest() override { sip.Stop(); }

    bool Receive(const std::string& text) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = text;
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        return sip.ReceiveProtocolMessage(std::move(message));
    }
    // A SUBSCRIBE to line 200 of the dialog package; `extra` holds further header lines.
    static std::string Subscribe(const std::string& branch, const std::string& extra,
                                 const std::string& callId = "sub-1", int cseq = 1) {
        // Event and Accept come first, so `extra` only adds to them and cannot replace them.
        return SipRequest("SUBSCRIBE", branch, callId, cseq,
                          "Event: dialog\r\nAccept: application/dialog-info+xml\r\n" + extra);
    }
    // A SUBSCRIBE inside the dialog the first 200 opened.
    std::string Refresh(const std::string& branch, const std::string& extra, int cseq) {
        // Needs `ok` from Subscribed: the To, with the tag the first 200 added, is what puts this
        // request inside that dialog.
        auto message = Decoded(Subscribe(branch, extra, "sub-1", cseq));
        message->SetHeader(HDR_TO, ok->GetHeader(HDR_TO));
        return message->Encode();
    }
    std::vector<std::unique_ptr<CSipMessage>> Sent(const std::string& start) {
        // Every matching message the fake transport recorded, decoded, in send order,
        // retransmissions included.
        std::vector<std::unique_ptr<CSipMessage>> found;
        for (const TSentMessage& sent : factory.Transport.Starting(start))
            found.push_back(Decoded(sent.Text));
        return found;
    }
    // Sent requests starting with `start`, retransmissions left out.
    std::vector<std::unique_ptr<CSipMessage>> Distinct(const std::string& start) {
        std::vector<std::unique_ptr<CSipMessage>> found;
        for (auto& message : Sent(start))
            if (found.empty() || found.back()->GetHeader(HDR_CSEQ) != message->GetHeader(HDR_CSEQ))
                found.push_back(std::move(message));
        return found;
    }
    // The subscriber's 200 to a NOTIFY this side sent.
    static std::string AnswerTo(const CSipMessage& request) {
        // Via, From, To, Call-ID and CSeq are copied unchanged so the 200 matches the transaction
        // the NOTIFY opened.
        return "SIP/2.0 200 OK\r\nVia: " + request.GetHeader(HDR_VIA) +
               "\r\nFrom: " + request.GetHeader(HDR_FROM) + "\r\nTo: " + request.GetHeader(HDR_TO) +
               "\r\nCall-ID: " + request.GetHeader(HDR_CALL_ID) +
               "\r\nCSeq: " + request.GetHeader(HDR_CSEQ) + "\r\nContent-Length: 0\r\n\r\n";
    }
    // Subscribes (Expires as `extra` says), lets the interface accept, keeps the 200.
    CBLFSubscribeSession* Subscribed(const std::string& extra = "Expires: 3600\r\n") {
        EXPECT_TRUE(Receive(Subscribe("z9hG4bKs1", extra)));
        // 600 ms of clock lets the interface offer, accept and answer the SUBSCRIBE.
        factory.Run(time, 600);
        // Assumes the subscribe list was empty, so the new session is at index 0.
        auto* session = dynamic_cast<CBLFSubscribeSession*>(sip.GetSessionAt(3, 0));
        auto oks = Sent("SIP/2.0 200");
        // The last 200 sent. `ok` is left unchanged when none went out, which is why callers check
        // it before using Refresh.
        if (!oks.empty()) ok = std::move(oks.back());
        return session;
    }
    static bool NotifyLine(CSession& session, const std::string& state,
                           const std::string& number = "200") {
        CSystemMessage params;
        // The default number "200" is the subscribed line. Returns Notify's verdict, and the test
        // reads the refusal text through GetLastError.
        params.Code = CSIPSubscribeSession::kNotifyExtension;
        params.SetParam("phone_number", number);
        params.SetParam("audio_video_status", state);
        return session.Notify(&params);
    }
    bool Has(const std::string& text) { return factory.LogText().find(text) != std::string::npos; }
    // std::stoi throws on text that does not start with a number, which fails the test instead of
    // comparing garbage.
    static int32_t Number(const std::string& text) { return std::stoi(text); }

    TManualTime time;
    TSipTestFactory factory;
    // Declared after factory, because its id comes from factory.NewId() during construction.
    TNotifierInterface sip{factory.NewId()};
    // The 200 of the latest Subscribed call, used for its To tag and its granted Expires.
    std::unique_ptr<CSipMessage> ok;
};

TEST_F(SubscribeSessionTest, SubscribeIsAcceptedWithOurContactAndAGrantedExpiry) {
    struct TCase {
        std::string Extra;
        int32_t Low, High;
    };
    // A long request, even 99999999999, which does not fit 32 bits, is granted something from 600
    // to 1199. 60 and 1 come back unchanged, and a missing Expires is granted 60.
    const std::vector<TCase> cases = {
        {"Expires: 3600\r\n", 600, 1199}, {"Expires: 99999999999\r\n", 600, 1199},
        {"Expires: 60\r\n", 60, 60},      {"", 60, 60},
        {"Expires: 1\r\n", 1, 1},
    };
    int call = 0;
    for (const TCase& c : cases) {
        // Cleared so that Sent sees only this case's answer.
        factory.Transport.Clear();
        // A new Call-ID and branch each time, so every case opens its own session. None ends
        // during the loop, so five remain listed at the end.
        const std::string callId = "grant-" + std::to_string(++call);
        ASSERT_TRUE(Receive(Subscribe("z9hG4bKg" + std::to_string(call), c.Extra, callId)));
        factory.Run(time, 600);
        auto oks = Sent("SIP/2.0 200");
        ASSERT_EQ(oks.size(), 1u) << c.Extra;
        // Our own address toward the subscriber, not the subscriber's Contact echoed.
        EXPECT_EQ(oks[0]->GetHeader(HDR_CONTACT), "<sip:200@10.0.0.5:6002>") << c.Extra;
        const int32_t granted = Number(oks[0]->GetHeader(HDR_EXPIRES));
        EXPECT_GE(granted, c.Low) << c.Extra;
        EXPECT_LE(granted, c.High) << c.Extra;
        // The To tag added by the 200 is the one later in-dialog requests must carry, as Refresh
        // does.
        EXPECT_FALSE(ExtractTag(oks[0]->GetHeader(HDR_TO)).empty());
    }
    EXPECT_EQ(sip.GetSessionCount(3), static_cast<int32_t>(cases.size()));
}

TEST_F(SubscribeSessionTest, NegativeOrUnreadableExpiryIsRefused400) {
    for (const std::string& extra :
         {std::string("Expires: -1\r\n"), std::string("Expires: -600\r\n"),
          std::string("Expires: soon\r\n"), std::string("Expires: 10 20\r\n")}) {
        factory.Transport.Clear();
        // Receive still reports true for a request it answered with 400. The unchanged count of 0
        // shows no session was made, so the same Call-ID can be reused.
        EXPECT_TRUE(Receive(Subscribe("z9hG4bKneg", extra, "neg"))) << extra;
        auto answers = Sent("SIP/2.0 ");
        ASSERT_EQ(answers.size(), 1u) << extra;
        EXPECT_EQ(answers[0]->StatusCode, "400") << extra;
        // The 400 answers the SUBSCRIBE's own transaction.
        EXPECT_EQ(answers[0]->GetHeader(HDR_CSEQ), "1 SUBSCRIBE");
        EXPECT_EQ(sip.GetSessionCount(3), 0) << extra;
    }
    // Inside a subscription the refresh is refused and the subscription keeps its grant.
    CBLFSubscribeSession* session = Subscribed("Expires: 60\r\n");
    ASSERT_TRUE(session && ok);
    factory.Transport.Clear();
    // A negative Expires inside the dialog is refused the same way as an initial one.
    EXPECT_TRUE(Receive(Refresh("z9hG4bKr1", "Expires: -5\r\n", 2)));
    auto answers = Sent("SIP/2.0 ");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->StatusCode, "400");
    // After the refusal and some clock, the session keeps its state and its 60 s grant.
    factory.Run(time, 600);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
    EXPECT_EQ(session->GetExpires(), 60);
}

// An initial Expires 0 asks for the state once: one NOTIFY that says the subscription is
// over, then the session ends, whether the application reports a state or not.
TEST_F(SubscribeSessionTest, InitialExpiresZeroIsAOneTimeFetch) {
    // The first round reports a state before the NOTIFY; the second leaves the session to send on
    // its own after the wait.
    for (const bool reported : {true, false}) {
        SCOPED_TRACE(reported ? "state reported" : "nothing reported");
        factory.Transport.Clear();
        sip.Draw = 1;  // the fetch must not wait for the draw
        const std::string callId = reported ? "fetch-1" : "fetch-2";
        // Each round uses its own Call-ID, so the second round opens a new session next to the
        // first.
        ASSERT_TRUE(Receive(Subscribe("z9hG4bKf", "Expires: 0\r\n", callId)));
        factory.Run(time, 600);
        auto oks = Sent("SIP/2.0 200");
        ASSERT_EQ(oks.size(), 1u);
        EXPECT_EQ(oks[0]->GetHeader(HDR_EXPIRES), "0");
        CSession* session = nullptr;
        // The first round's session can still be listed while ending, so the search keeps the one
        // that is still connected.
        for (int32_t i = 0; i < sip.GetSessionListLength(3); ++i) {
            auto* candidate = dynamic_cast<CBLFSubscribeSession*>(sip.GetSessionAt(3, i));
            if (candidate && candidate->GetStatus() == SS_SERVER_CONNECTED) session = candidate;
        }
        ASSERT_TRUE(session);
        if (reported) {
            EXPECT_TRUE(NotifyLine(*session, "4"));
        }
        // With nothing reported, the session waits kFetchWaitMs before sending the terminated
        // state, so the run covers that wait plus 600 ms.
        factory.Run(time, reported ? 600 : CSIPSubscribeSession::kFetchWaitMs + 600);
        auto notifies = Distinct("NOTIFY ");
        ASSERT_EQ(notifies.size(), 1u);
        EXPECT_EQ(notifies[0]->GetHeader(HDR_SUBSCRIPTION_STATE), "terminated;reason=timeout");
        const std::string state =
            reported ? "<state>confirmed</state>" : "<state>terminated</state>";
        EXPECT_NE(notifies[0]->Body.find(state), std::string::npos) << notifies[0]->Body;
        EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
        // Its result is ignored. The final count of one distinct NOTIFY shows that this call sent
        // nothing.
        NotifyLine(*session, "3");  // too late: the fetch has had its NOTIFY
        // Only after the subscriber's 200 and some seconds of clock does the session reach
        // SS_TERMINATED.
        EXPECT_TRUE(Receive(AnswerTo(*notifies[0])));
        factory.Run(time, 6000);
        EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
        EXPECT_EQ(Distinct("NOTIFY ").size(), 1u);
    }
}

TEST_F(SubscribeSessionTest, NotifyCarriesTheLineStateAsDialogInfo) {
    CBLFSubscribeSession* session = Subscribed();
    ASSERT_TRUE(session && ok);
    const int32_t granted = Number(ok->GetHeader(HDR_EXPIRES));
    struct TCase {
        std::string State, Text;
    };
    // Line states 3 gives early; 4 and 5 give confirmed; 0, 1, 2 and 6 give terminated. 7, 8 and
    // 255 give an empty state element but still send a NOTIFY.
    const std::vector<TCase> cases = {
        {"3", "early"},      {"4", "confirmed"},  {"5", "confirmed"},  {"0", "terminated"},
        {"1", "terminated"}, {"2", "terminated"}, {"6", "terminated"}, {"7", ""},
        {"8", ""},           {"255", ""},
    };
    int32_t lastCSeq = 0;
    // The body's version starts at 1 and rises by one per NOTIFY sent. The total must equal
    // GetVersion at the end.
    uint32_t version = 0;
    for (const TCase& c : cases) {
        factory.Transport.Clear();
        ASSERT_TRUE(NotifyLine(*session, c.State)) << c.State;
        factory.Run(time, 600);
        auto notifies = Sent("NOTIFY ");
        ASSERT_EQ(notifies.size(), 1u) << c.State;
        const CSipMessage& notify = *notifies[0];
        EXPECT_NE(notify.Body.find("<state>" + c.Text + "</state>"), std::string::npos)
            << c.State << "\n"
            << notify.Body;
        EXPECT_NE(notify.Body.find("version=\"" + std::to_string(++version) + "\""),
                  std::string::npos);
        // The entity is built from the user and host of the SUBSCRIBE's To.
        EXPECT_NE(notify.Body.find("entity=\"sip:200@10.0.0.1\""), std::string::npos);
        EXPECT_EQ(notify.GetHeader(HDR_EVENT), "dialog");
        EXPECT_EQ(notify.GetHeader(HDR_CONTENT_TYPE), "application/dialog-info+xml");
        // Content-Length must match the body size, so a body with escaped characters is measured
        // after escaping.
        EXPECT_EQ(Number(notify.GetHeader(HDR_CONTENT_LENGTH)),
                  static_cast<int>(notify.Body.size()));
        const std::string state = notify.GetHeader(HDR_SUBSCRIPTION_STATE);
        // rfind with position 0 only matches at the start, so this is a prefix test.
        ASSERT_EQ(state.rfind("active;expires=", 0), 0u) << state;
        // substr(15) skips the 15 characters of "active;expires=". The remaining time must lie in
        // 1..granted, shrinking as the clock runs.
        EXPECT_LE(Number(state.substr(15)), granted);
        EXPECT_GT(Number(state.substr(15)), 0);
        // Each NOTIFY of the dialog takes a higher CSeq, or the subscriber drops it.
        const int32_t cseq = Number(ParseCSeq(notify.GetHeader(HDR_CSEQ)).Number);
        EXPECT_GT(cseq, lastCSeq);
        lastCSeq = cseq;
        // Tags are swapped for the notifier: the NOTIFY's From carries the tag our 200 put in the
        // To.
        EXPECT_EQ(ExtractTag(notify.GetHeader(HDR_FROM)), ExtractTag(ok->GetHeader(HDR_TO)));
        EXPECT_EQ(ExtractTag(notify.GetHeader(HDR_TO)), "abc");
        EXPECT_EQ(notify.GetHeader(HDR_CONTACT), "<sip:200@10.0.0.5:6002>");
        EXPECT_EQ(factory.Transport.Starting("NOTIFY ")[0].Address, "10.0.0.1");
        // Each NOTIFY is answered before the next case, so the next one is not held back by an
        // open transaction.
        EXPECT_TRUE(Receive(AnswerTo(notify)));
    }
    EXPECT_EQ(session->GetVersion(), version);
}

TEST_F(SubscribeSessionTest, NotificationsThatDoNotFitAreRefusedAndSendNothing) {
    CBLFSubscribeSession* session = Subscribed();
    ASSERT_TRUE(session);
    struct TCase {
        int32_t Code;
        std::vector<std::pair<std::string, std::string>> Params;
        std::string Error;
    };
    // Each case must be refused before anything is queued, with its own error text. Values above
    // 255, negatives and non-numbers share one out-of-range text.
    const std::vector<TCase> cases = {
        {0x1002, {{"phone_number", "200"}, {"audio_video_status", "3"}}, "unsupported notify type"},
        {0x1001, {{"audio_video_status", "3"}}, "\"phone_number\" not set"},
        {0x1001,
         {{"phone_number", "201"}, {"audio_video_status", "3"}},
         "mismatch on subscribed entity"},
        {0x1001, {{"phone_number", "200"}}, "\"audio_video_status\" not set"},
        {0x1001,
         {{"phone_number", "200"}, {"audio_video_status", "256"}},
         "\"audio_video_status\" out of range"},
        {0x1001,
         {{"phone_number", "200"}, {"audio_video_status", "-1"}},
         "\"audio_video_status\" out of range"},
        {0x1001,
         {{"phone_number", "200"}, {"audio_video_status", "busy"}},
         "\"audio_video_status\" out of range"},
        {0x1012, {{"park_line_status", "3"}}, "\"park_line_code\" not set"},
        {0x1012,
         {{"park_line_code", "7"}, {"park_line_status", "3"}},
         "mismatch on subscribed entity"},
        {0x1012, {{"park_line_code", "200"}}, "\"park_line_status\" not set"},
    };
    // Cleared once before the loop, so the empty NOTIFY list after it covers every refusal.
    factory.Transport.Clear();
    for (const TCase& c : cases) {
        CSystemMessage params;
        params.Code = c.Code;
        for (const auto& [name, value] : c.Params)
            params.SetParam(name, value);
        EXPECT_FALSE(session->Notify(&params)) << c.Error;
        EXPECT_EQ(session->GetLastError(), c.Error);
    }
    factory.Run(time, 300);
    EXPECT_TRUE(Sent("NOTIFY ").empty());
    // No refused notification changed the line state.
    EXPECT_EQ(session->GetLineState(), 0);
    // A park line notification for this line is taken like an extension's.
    CSystemMessage park;
    park.Code = CSIPSubscribeSession::kNotifyParkLine;
    // The park code matches the subscribed line's number 200, so it is taken, and its status
    // becomes the line state.
    park.SetParam("park_line_code", "200");
    park.SetParam("park_line_status", "4");
    EXPECT_TRUE(session->Notify(&park));
    EXPECT_EQ(session->GetLineState(), 4);
}

// Text from the subscriber's To ends up in the body's entity attribute.
TEST_F(SubscribeSessionTest, DialogInfoEscapesTheSubscribersText) {
    auto message = Decoded(Subscribe("z9hG4bKh", "Expires: 60\r\n"));
    // The To holds a double quote, an ampersand, an apostrophe, a less-than sign and a control
    // byte 0x01.
    message->SetHeader(HDR_TO, "<sip:200\"&'<x\x01@10.0.0.1>");
    ASSERT_TRUE(Receive(message->Encode()));
    factory.Run(time, 600);
    auto* session = dynamic_cast<CBLFSubscribeSession*>(sip.GetSessionAt(3, 0));
    ASSERT_TRUE(session);
    // The number given must equal that raw text, or the notification is refused as a mismatch.
    EXPECT_TRUE(NotifyLine(*session, "3", "200\"&'<x\x01"));
    factory.Run(time, 600);
    auto notifies = Sent("NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u);
    const std::string& body = notifies[0]->Body;
    // Each of the four special characters becomes its XML entity, and the control byte is dropped
    // from the entity.
    EXPECT_NE(body.find("entity=\"sip:200&quot;&amp;&apos;&lt;x@10.0.0.1\">"), std::string::npos)
        << body;
    // No byte below 0x20 is left in the body apart from CR and LF.
    for (const char c : body)
        EXPECT_TRUE(c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << body;
}

TEST_F(SubscribeSessionTest, ChangesBeforeTheSendGiveOneNotifyWithTheLatestState) {
    CBLFSubscribeSession* session = Subscribed();
    ASSERT_TRUE(session);
    // Any draw other than 0 keeps the NOTIFY pending.
    sip.Draw = 7;
    factory.Transport.Clear();
    EXPECT_TRUE(NotifyLine(*session, "3"));
    // The second report replaces the first while both wait, so the state sent is 4 and only one
    // version is used.
    EXPECT_TRUE(NotifyLine(*session, "4"));
    factory.Run(time, 600);
    EXPECT_TRUE(Sent("NOTIFY ").empty()) << "no draw of 0 yet";
    EXPECT_TRUE(session->IsNotifyPending());
    // Once the draw is 0, the next tick sends it.
    sip.Draw = 0;
    factory.Run(time, 600);
    auto notifies = Sent("NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_NE(notifies[0]->Body.find("<state>confirmed</state>"), std::string::npos);
    EXPECT_NE(notifies[0]->Body.find("version=\"1\""), std::string::npos);
}

// The subscriber refreshes with Expires 60 and later ends with Expires 0; a state reported
// while the refresh is still being accepted is sent once it is.
TEST_F(SubscribeSessionTest, RefreshKeepsTheLatestStateAndExpiresZeroEndsIt) {
    CBLFSubscribeSession* session = Subscribed();
    ASSERT_TRUE(session && ok);
    // Without auto-accept, the refresh offered below stays in SS_SERVER_CONNECTING.
    sip.AutoAccept = false;
    factory.Transport.Clear();
    EXPECT_TRUE(Receive(Refresh("z9hG4bKr2", "Expires: 60\r\n", 2)));
    factory.Run(time, 600);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTING);
    // Reported while the refresh waits: it is accepted but held, as the empty NOTIFY list shows.
    EXPECT_TRUE(NotifyLine(*session, "4"));
    factory.Run(time, 600);
    EXPECT_TRUE(Sent("NOTIFY ").empty());
    CSystemMessage contact;
    // A contact from the application replaces the interface's own address in the 200.
    contact.SetParam("contact", "line200@10.0.0.5:6002");
    ASSERT_TRUE(session->Accept(&contact));
    auto oks = Sent("SIP/2.0 200");
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(oks[0]->GetHeader(HDR_EXPIRES), "60");
    EXPECT_EQ(oks[0]->GetHeader(HDR_CSEQ), "2 SUBSCRIBE");
    EXPECT_EQ(oks[0]->GetHeader(HDR_CONTACT), "<sip:line200@10.0.0.5:6002>");
    // After the accept, the held state goes out under the new grant of at most 60 s.
    factory.Run(time, 600);
    auto notifies = Sent("NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u) << "the state reported during the refresh";
    EXPECT_NE(notifies[0]->Body.find("<state>confirmed</state>"), std::string::npos);
    EXPECT_EQ(notifies[0]->GetHeader(HDR_SUBSCRIPTION_STATE).rfind("active;expires=", 0), 0u);
    EXPECT_LE(Number(notifies[0]->GetHeader(HDR_SUBSCRIPTION_STATE).substr(15)), 60);
    EXPECT_TRUE(Receive(AnswerTo(*notifies[0])));

    factory.Transport.Clear();
    // Expires 0 inside the dialog is answered at once, without running the clock, and reports
    // OUTCOME_OK to OnDisconnected exactly once.
    EXPECT_TRUE(Receive(Refresh("z9hG4bKr3", "Expires: 0\r\n", 3)));
    oks = Sent("SIP/2.0 200");
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(oks[0]->GetHeader(HDR_CSEQ), "3 SUBSCRIBE");
    EXPECT_EQ(oks[0]->GetHeader(HDR_EXPIRES), "0");
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
    ASSERT_EQ(sip.Disconnects.size(), 1u);
    EXPECT_EQ(sip.Disconnects[0], OUTCOME_OK);
    // The interface frees a session some seconds after it ended: it is looked at only
    // while the interface still lists it.
    bool terminated = false;
    // Status is sampled before each step while the session is still listed. The loop stops once
    // the list is empty, after at most 120 steps of 500 ms.
    for (int step = 0; step < 120 && sip.GetSessionCount(3) > 0; ++step) {
        terminated = terminated || session->GetStatus() == SS_TERMINATED;
        factory.Run(time, 500);
    }
    EXPECT_TRUE(terminated);
    EXPECT_EQ(sip.GetSessionCount(3), 0);
}

TEST_F(SubscribeSessionTest, NotifyIsAnsweredOnlyWhenThisSideSubscribed) {
    // As notifier, a NOTIFY in the subscription's dialog is not ours to answer.
    CBLFSubscribeSession* notifier = Subscribed();
    ASSERT_TRUE(notifier);
    factory.Transport.Clear();
    // The SUBSCRIBE's Call-ID and a fresh CSeq: no response at all is sent.
    EXPECT_TRUE(Receive(SipRequest("NOTIFY", "z9hG4bKn1", "sub-1", 5)));
    EXPECT_TRUE(Sent("SIP/2.0 ").empty());

    // As subscriber: SUBSCRIBE with the package's headers, then the NOTIFY gets its 200.
    CSession* created = sip.GetSession(3, nullptr);
    auto* subscriber = dynamic_cast<CBLFSubscribeSession*>(created);
    ASSERT_TRUE(subscriber);
    CSystemMessage params;
    params.SetParam("remote_ip", "10.0.0.1");
    params.SetParam("remote_port", "5060");
    params.SetParam("from", "100@10.0.0.5");
    params.SetParam("to", "300@10.0.0.1");
    params.SetParam("contact", "100@10.0.0.5:6002");
    params.SetParam("expires", "120");
    factory.Transport.Clear();
    // Connect sends the SUBSCRIBE from the parameters: target from "to", Expires from "expires".
    ASSERT_TRUE(subscriber->Connect(&params, "", ""));
    factory.Run(time, 600);
    auto subscribes = Distinct("SUBSCRIBE ");
    ASSERT_EQ(subscribes.size(), 1u);
    const CSipMessage& subscribe = *subscribes[0];
    EXPECT_EQ(subscribe.GetHeader(HDR_EVENT), "dialog");
    EXPECT_EQ(subscribe.GetHeader(HDR_ACCEPT), "application/dialog-info+xml");
    EXPECT_EQ(subscribe.GetHeader(HDR_EXPIRES), "120");
    EXPECT_EQ(subscribe.RequestUri.User, "300");
    EXPECT_EQ(subscriber->GetLocalUser(), "300");
    EXPECT_EQ(subscriber->GetRemoteUser(), "100");
    const std::string callId = subscribe.GetHeader(HDR_CALL_ID);
    // The 200 adds tag n1 to the To, which gives the subscriber its dialog.
    EXPECT_TRUE(Receive("SIP/2.0 200 OK\r\nVia: " + subscribe.GetHeader(HDR_VIA) +
                        "\r\nFrom: " + subscribe.GetHeader(HDR_FROM) +
                        "\r\nTo: " + subscribe.GetHeader(HDR_TO) + ";tag=n1\r\nCall-ID: " + callId +
                        "\r\nCSeq: " + subscribe.GetHeader(HDR_CSEQ) +
                        "\r\nExpires: 120\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(subscriber->GetStatus(), SS_CLIENT_CONNECTED);
    factory.Transport.Clear();
    // A NOTIFY with the subscription's Call-ID is answered 200 within its own NOTIFY transaction.
    EXPECT_TRUE(Receive(SipRequest("NOTIFY", "z9hG4bKn2", callId, 1)));
    auto answers = Sent("SIP/2.0 ");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->StatusCode, "200");
    EXPECT_EQ(answers[0]->GetHeader(HDR_CSEQ), "1 NOTIFY");
}

TEST_F(SubscribeSessionTest, SessionListIsCapped) {
    sip.Cap = 2;
    // The results are not checked here: the count and the log show that the third request is the
    // refused one.
    for (int i = 0; i < 3; ++i)
        Receive(Subscribe("z9hG4bKc" + std::to_string(i), "Expires: 60\r\n",
                          "cap-" + std::to_string(i)));
    EXPECT_EQ(sip.GetSessionCount(3), 2);
    EXPECT_TRUE(Has("Session list \"subscribe\" full (2 sessions), request refused"));
    // The refused request creates nothing and may come again: still refused.
    EXPECT_FALSE(Receive(Subscribe("z9hG4bKc3", "Expires: 60\r\n", "cap-3")));
    EXPECT_EQ(sip.GetLastError(), "\"GetSessionInstance\" failed -> session list full");
    EXPECT_EQ(sip.GetSessionCount(3), 2);
    EXPECT_LE(sip.GetSessionListLength(3), 100 + 2);
}

// An interface that gives subscriptions no room (the user agent's) answers no SUBSCRIBE,
// not even a malformed one.
TEST_F(SubscribeSessionTest, InterfaceWithoutRoomForSubscriptionsStaysSilent) {
    class TNoRoom : public CSIPInterface {
    public:
        using CSIPInterface::CSIPInterface;
        // An increment of 0 leaves no room in the Subscribe list, while other types keep the base
        // increment.
        int32_t GetSessionListIncrement(uint8_t type) override {
            return type == static_cast<uint8_t>(TSessionType::Subscribe)
                       ? 0
                       : CSIPInterface::GetSessionListIncrement(type);
        }
    } quiet(factory.NewId());
    factory.AttachLogger(&quiet);
    quiet.InitSessionLists();
    quiet.Start();
    // The malformed Expires would get a 400 on the fixture's interface; here neither request
    // produces any message.
    for (const std::string& extra :
         {std::string("Expires: -1\r\n"), std::string("Expires: 60\r\n")}) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = Subscribe("z9hG4bKq", extra, "quiet");
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        quiet.ReceiveProtocolMessage(std::move(message));
        EXPECT_EQ(quiet.GetSessionCount(3), 0) << extra;
    }
    EXPECT_EQ(factory.Transport.Count(), 0u);
    // Stopped before `quiet` goes out of scope, as the fixture does for its own interface.
    quiet.Stop();
}

TEST_F(SubscribeSessionTest, InterfaceCreatesTheSessionClasses) {
    struct TCase {
        uint8_t Type;
        std::string Event, Accept, Name;
    };
    const std::vector<TCase> cases = {
        {3, "dialog", "application/dialog-info+xml", "BLFSubscribeSession"},
        {3, "dialog", "", "BLFSubscribeSession"},
        {3, "message-summary", "application/simple-message-summary", "SummarySubscribeSession"},
        {3, "presence", "application/sonivert", "SonivertSubscribeSession"},
        {2, "", "", "SipRegisterSession"},
        {5, "", "", "UserImageSession"},
    };
    for (const TCase& c : cases) {
        auto message =
            Decoded(SipRequest("SUBSCRIBE", "z9hG4bKk", "k", 1,
                               "Event: " + c.Event + "\r\n" +
                                   (c.Accept.empty() ? "" : "Accept: " + c.Accept + "\r\n")));
        std::unique_ptr<CSession> session =
            sip.GetSessionInstance(c.Type, c.Type == 3 ? message.get() : nullptr);
        ASSERT_TRUE(session) << c.Name;
        // Prefix test: the name only has to start with the expected class name.
        EXPECT_EQ(session->GetName().rfind(c.Name, 0), 0u) << session->GetName();
        EXPECT_EQ(session->GetSessionType(), c.Type);
    }
    // Type 3 without a message falls back to the dialog subscription.
    EXPECT_TRUE(dynamic_cast<CBLFSubscribeSession*>(sip.GetSessionInstance(3, nullptr).get()));
}

// An INVITE carrying an image makes a user image session, which a BYE ends.
TEST_F(SubscribeSessionTest, UserImageSessionAnswersItsInviteAndBye) {
    ASSERT_TRUE(Receive(
        SipRequest("INVITE", "z9hG4bKi", "img-1", 1, "Content-Type: image/jpeg\r\n", "JPEG")));
    factory.Run(time, 600);
    auto* session = dynamic_cast<CSipUserImageSession*>(sip.GetSessionAt(5, 0));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
    auto oks = Sent("SIP/2.0 200");
    ASSERT_FALSE(oks.empty());
    EXPECT_EQ(oks[0]->GetHeader(HDR_CSEQ), "1 INVITE");
    EXPECT_EQ(oks[0]->GetHeader(HDR_CONTACT).find("100@10.0.0.9"), std::string::npos);
    factory.Transport.Clear();
    EXPECT_TRUE(Receive(SipRequest("BYE", "z9hG4bKb", "img-1", 2)));
    auto answers = Sent("SIP/2.0 200");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->GetHeader(HDR_CSEQ), "2 BYE");
    // After the BYE the session is ending but still listed, so it can receive the MESSAGE below.
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
    factory.Transport.Clear();
    EXPECT_TRUE(Receive(SipRequest("MESSAGE", "z9hG4bKm", "img-1", 3)));
    // The refusal of the MESSAGE is visible only in the log.
    EXPECT_TRUE(Has("This class instance cannot process MESSAGE request"));
}

}  // namespace
