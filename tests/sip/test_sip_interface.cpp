// SIP dispatch: decoding and classification of received datagrams, which requests create
// sessions, what is dropped, the OPTIONS answer, the session message queue, and a whole
// incoming call through a small test interface. The transport is a fake.
#include <gtest/gtest.h>

#include <memory>

#include "C_SipMessageQueue.h"
#include "sip/SipTestSessions.h"
#include "sip/SipTestSupport.h"

namespace {

// Drives a TTestSipInterface with datagram text through the fixture's Receive, which wraps the raw
// text in a CSipMessage with a fixed remote address and port and hands it to
// ReceiveProtocolMessage. Before each test the fixture initialises the session lists and starts
// the interface; after each test it stops it. Results are read from three places: the session
// lists by type number, the fake transport's record of sent text (which LastSent decodes) and the
// factory's log (which Has searches). factory.Run advances manual time so ticks offer sessions,
// run transaction timers and remove terminated sessions.
class SipInterfaceTest : public ::testing::Test {
protected:
    SipInterfaceTest() {
        factory.AttachLogger(&sip);
        sip.InitSessionLists();
        sip.Start();
    }
    ~SipInterfaceTest() override { sip.Stop(); }

    // As the transport hands a datagram over: raw text, not yet decoded.
    bool Receive(const std::string& text, uint8_t answerOptions = 0) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = text;
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        message->AnswerOptions = answerOptions;
        return sip.ReceiveProtocolMessage(std::move(message));
    }
    bool Has(const std::string& text) { return factory.LogText().find(text) != std::string::npos; }
    // Picks the sent texts that begin with start and decodes the last of them. Returns nullptr
    // when none was sent, so ASSERT_TRUE on the result checks that the answer was sent at all.
    std::unique_ptr<CSipMessage> LastSent(const std::string& start) {
        const auto sent = factory.Transport.Starting(start);
        return sent.empty() ? nullptr : Decoded(sent.back().Text);
    }

    TManualTime time;
    TSipTestFactory factory;
    // Declared after factory because its id comes from factory.NewId().
    TTestSipInterface sip{factory.NewId()};
};

// The type depends on the method and, for INVITE, on the Content-Type. An SDP INVITE shares a
// value with INFO and REFER, while a bodiless or text INVITE, BYE, NOTIFY and a 180 response give
// 0. The same numbers index the session lists below, where REGISTER sessions are counted under 2
// and INVITE calls under 1.
TEST_F(SipInterfaceTest, DecodedTypeByMethodAndMedia) {
    struct TCase {
        std::string Text;
        uint8_t Type;
    };
    const std::vector<TCase> cases = {
        {SipResponse("200 OK", "REGISTER", "z9hG4bK1"), 2},
        {SipResponse("180 Ringing", "INVITE", "z9hG4bK1"), 0},
        {SipRequest("INVITE", "z9hG4bK1", "c", 1, "Content-Type: application/sdp\r\n", "v=0\r\n"),
         1},
        {SipRequest("INVITE", "z9hG4bK1", "c", 1, "Content-Type: image/jpeg\r\n", "x"), 5},
        {SipRequest("INVITE", "z9hG4bK1", "c", 1, "Content-Type: text/plain\r\n", "x"), 0},
        {SipRequest("INVITE", "z9hG4bK1"), 0},
        {SipRequest("BYE", "z9hG4bK1"), 0},
        {SipRequest("INFO", "z9hG4bK1"), 1},
        {SipRequest("REFER", "z9hG4bK1"), 1},
        {SipRequest("SUBSCRIBE", "z9hG4bK1"), 3},
        {SipRequest("NOTIFY", "z9hG4bK1"), 0},
    };
    for (const TCase& c : cases) {
        CSipMessage message;
        message.RawText = c.Text;
        // Seeded with a value no case expects, so a decode that leaves type untouched fails the
        // check.
        uint8_t type = 99;
        ASSERT_TRUE(sip.DecodeProtocolMessage(message, type)) << c.Text;
        EXPECT_EQ(type, c.Type) << c.Text.substr(0, 30);
    }
    CSipMessage garbage;
    garbage.RawText = "hello";
    uint8_t type = 0;
    EXPECT_FALSE(sip.DecodeProtocolMessage(garbage, type));
    // rfind at position 0 checks only that the error begins with this prefix.
    EXPECT_EQ(sip.GetLastError().rfind("sip decoding error: ", 0), 0u);
}

// A BYE and a response for an unknown dialog, and a REGISTER with Expires 0, are logged and
// dropped, yet Receive still returns true. A REGISTER whose Contact is "*" creates no session and
// gets no answer either.
TEST_F(SipInterfaceTest, RequestsThatCreateNoSessionAreDroppedWithoutAnswer) {
    struct TCase {
        std::string Text;
        std::string Log;
    };
    const std::vector<TCase> cases = {
        {SipRequest("BYE", "z9hG4bK1", "unknown"),
         "\"ReceiveProtocolMessage\" -> ProcessProtocolMessage failed: invalid request type BYE"},
        {SipResponse("200 OK", "BYE", "z9hG4bK1", "unknown"),
         "\"ReceiveProtocolMessage\" -> ProcessProtocolMessage failed: invalid message type"},
        {SipRequest("REGISTER", "z9hG4bK2", "r1", 1, "Expires: 0\r\n"),
         "ProcessProtocolMessage failed: invalid request type REGISTER"},
    };
    for (const TCase& c : cases) {
        EXPECT_TRUE(Receive(c.Text));
        EXPECT_TRUE(Has(c.Log)) << c.Log;
    }
    // The REGISTER is built by decoding, changing Contact to "*" and encoding again, because the
    // request helper is not given a Contact here.
    auto star = Decoded(SipRequest("REGISTER", "z9hG4bK3", "r2"));
    ASSERT_TRUE(star);
    star->SetHeader(HDR_CONTACT, "*");
    EXPECT_TRUE(Receive(star->Encode()));
    EXPECT_EQ(sip.GetSessionCount(2), 0);
    EXPECT_EQ(factory.Transport.Count(), 0u);
}

// An INVITE that no session admits is answered 488 at once, so that the caller does
// not retransmit it until its own time-out; it still creates no session.
TEST_F(SipInterfaceTest, InviteThatNoSessionAdmitsIsAnswered488) {
    // Three INVITE variants that no session admits: no Content-Type, text/plain, and a multipart
    // body whose single part has no headers. Each is answered with exactly one 488, which copies
    // Via (the proxy's Via included), From, Call-ID and CSeq, adds a To tag and has Content-Length
    // 0. No session is created.
    for (const std::string& extra : {std::string(), std::string("Content-Type: text/plain\r\n"),
                                     std::string("Content-Type: multipart/mixed;boundary=b\r\n")}) {
        // Clearing the transport per variant makes the single-answer count apply to that variant
        // alone.
        factory.Transport.Clear();
        const std::string text =
            SipRequest("INVITE", "z9hG4bKinv", "inv-1", 7,
                       "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bKproxy\r\n" + extra,
                       extra.empty() ? "" : "--b\r\n\r\nv=0\r\n--b--\r\n");
        EXPECT_TRUE(Receive(text)) << extra;
        EXPECT_EQ(sip.GetSessionCount(1), 0);
        ASSERT_EQ(factory.Transport.Starting("SIP/2.0 ").size(), 1u) << extra;
        auto answer = LastSent("SIP/2.0 488 Not Acceptable Here");
        ASSERT_TRUE(answer) << extra;
        auto invite = Decoded(text);
        EXPECT_EQ(answer->GetHeader(HDR_VIA), invite->GetHeader(HDR_VIA));
        EXPECT_EQ(answer->GetHeader(HDR_FROM), invite->GetHeader(HDR_FROM));
        EXPECT_EQ(answer->GetHeader(HDR_CALL_ID), "inv-1");
        EXPECT_EQ(answer->GetHeader(HDR_CSEQ), "7 INVITE");
        EXPECT_FALSE(ExtractTag(answer->GetHeader(HDR_TO)).empty());
        EXPECT_EQ(ExtractUri(answer->GetHeader(HDR_TO)), "200@10.0.0.1");
        EXPECT_EQ(answer->GetHeader(HDR_CONTENT_LENGTH), "0");
        EXPECT_EQ(factory.Transport.Starting("SIP/2.0 ").back().Address, "10.0.0.1");
    }
}

// An INVITE that would make a call, but for which no session could be made, is answered
// 486 at once rather than left to the caller's retransmissions.
TEST_F(SipInterfaceTest, InviteWithoutASessionToTakeItIsAnswered486) {
    // RefuseCalls makes the test interface provide no session. Unlike the 488 case, Receive then
    // returns false, and the INVITE is answered 486 with its CSeq and a To tag.
    sip.RefuseCalls = true;
    const std::string text = SipRequest("INVITE", "z9hG4bKinv", "inv-2", 3,
                                        "Content-Type: application/sdp\r\n", "v=0\r\n");
    EXPECT_FALSE(Receive(text));
    EXPECT_EQ(sip.GetSessionCount(1), 0);
    ASSERT_EQ(factory.Transport.Starting("SIP/2.0 ").size(), 1u);
    auto answer = LastSent("SIP/2.0 486 Busy Here");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetHeader(HDR_CSEQ), "3 INVITE");
    EXPECT_FALSE(ExtractTag(answer->GetHeader(HDR_TO)).empty());
    // Other requests that get no session stay unanswered, as before.
    factory.Transport.Clear();
    Receive(SipRequest("REFER", "z9hG4bKref", "ref-1"));
    EXPECT_EQ(factory.Transport.Count(), 0u);
}

// The first REGISTER creates one session in list 2, whose length is 20, and the test interface's
// start sends 100 Trying. A second REGISTER with the same Call-ID but a new branch and CSeq 2
// reaches that session, so the count stays 1 and the session's Requests is 1.
TEST_F(SipInterfaceTest, RegisterCreatesALoginSessionAndFurtherMessagesReachIt) {
    EXPECT_TRUE(Receive(SipRequest("REGISTER", "z9hG4bK4", "reg-1")));
    EXPECT_EQ(sip.GetSessionCount(2), 1);
    EXPECT_EQ(sip.GetSessionListLength(2), 20);
    auto* session = dynamic_cast<TTestSipSession*>(sip.GetSessionAt(2, 0));
    ASSERT_TRUE(session);
    EXPECT_TRUE(LastSent("SIP/2.0 100 Trying")) << "the test interface starts the session";
    // A new request of the dialog goes to the session (another branch: a new transaction).
    EXPECT_TRUE(Receive(SipRequest("REGISTER", "z9hG4bK5", "reg-1", 2)));
    EXPECT_EQ(sip.GetSessionCount(2), 1);
    EXPECT_EQ(session->Requests, 1);
}

// OPTIONS is never processed: Receive returns false either way. Without answerOptions it is logged
// and dropped with nothing sent. With 1, a 200 Ok goes back to the sender, carrying a fixed
// Contact, a To tag and the request's Call-ID.
TEST_F(SipInterfaceTest, OptionsAreAnsweredOnlyWhenTheTransportAllowsIt) {
    EXPECT_FALSE(Receive(SipRequest("OPTIONS", "z9hG4bK6")));
    EXPECT_TRUE(Has("OPTIONS method not supported, request dropped"));
    EXPECT_EQ(factory.Transport.Count(), 0u);
    EXPECT_FALSE(Receive(SipRequest("OPTIONS", "z9hG4bK7"), 1));
    auto answer = LastSent("SIP/2.0 200 Ok");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetHeader(HDR_CONTACT), "<sip:10.0.0.5:6002>");
    EXPECT_FALSE(ExtractTag(answer->GetHeader(HDR_TO)).empty());
    EXPECT_EQ(answer->GetHeader(HDR_CALL_ID), "call-1");
    EXPECT_EQ(factory.Transport.Sent.back().Address, "10.0.0.1");
}

// With type 3, the three Event/Accept pairs give no session and set the error shown. With a null
// message, types 0 and 4 give none and type 1 gives one.
TEST_F(SipInterfaceTest, SessionClassesChosenForSubscriptions) {
    struct TCase {
        std::string Event, Accept, Error;
    };
    // The packages that do make a session are in test_subscribe_session.cpp.
    const std::vector<TCase> cases = {
        {"dialog", "application/sonivert", "unrecognized package type"},
        {"presence", "application/pidf+xml", "unrecognized package type"},
        {"dialog", "application/sdp", "unrecognized application type"},
    };
    for (const TCase& c : cases) {
        auto message =
            Decoded(SipRequest("SUBSCRIBE", "z9hG4bK8", "s", 1,
                               "Event: " + c.Event + "\r\nAccept: " + c.Accept + "\r\n"));
        ASSERT_TRUE(message);
        EXPECT_FALSE(sip.GetSessionInstance(3, message.get())) << c.Event << " " << c.Accept;
        EXPECT_EQ(sip.GetLastError(), c.Error) << c.Event << " " << c.Accept;
    }
    EXPECT_FALSE(sip.GetSessionInstance(0, nullptr));
    EXPECT_FALSE(sip.GetSessionInstance(4, nullptr));
    EXPECT_TRUE(sip.GetSessionInstance(1, nullptr));
}

// The INVITE creates one session in list 1 and is answered 100 Trying. A 60 ms tick offers the
// session, the test interface accepts it and a 200 Ok goes out with a To tag and Contact. A
// retransmitted INVITE gets that 200 again rather than a new session. After ACK and BYE the
// session is answered 200 OK and waits in SS_SERVER_DISCONNECTING.
TEST_F(SipInterfaceTest, WholeIncomingCall) {
    const std::string invite = SipRequest("INVITE", "z9hG4bKcall", "call-42", 1,
                                          "Content-Type: application/sdp\r\n", "v=0\r\n");
    EXPECT_TRUE(Receive(invite));
    ASSERT_EQ(sip.GetSessionCount(1), 1);
    CSession* session = sip.GetSessionAt(1, 0);
    ASSERT_TRUE(LastSent("SIP/2.0 100 Trying"));
    factory.Run(time, 60);  // the session is offered and the test interface accepts it
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
    auto ok = LastSent("SIP/2.0 200 Ok");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ExtractTag(ok->GetHeader(HDR_TO)).empty());
    EXPECT_EQ(ok->GetHeader(HDR_CONTACT), "<sip:200@127.0.0.1:5060>");
    // A retransmitted INVITE gets the 200 again.
    const size_t before = factory.Transport.Starting("SIP/2.0 200 Ok").size();
    EXPECT_TRUE(Receive(invite));
    EXPECT_EQ(factory.Transport.Starting("SIP/2.0 200 Ok").size(), before + 1);
    EXPECT_TRUE(Receive(SipRequest("ACK", "z9hG4bKack", "call-42")));
    EXPECT_TRUE(Receive(SipRequest("BYE", "z9hG4bKbye", "call-42", 2)));
    EXPECT_TRUE(LastSent("SIP/2.0 200 OK"));
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
    // It ends once its transactions are gone (the BYE's after timer J, 4.2 s).
    for (int ms = 0; ms < 12000 && session->GetStatus() != SS_TERMINATED; ms += 20)
        factory.Run(time, 20);
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    // Consistent with the session test: after 10000 ms the terminated session is still listed, and
    // 1100 ms more (11100 in all) removes it.
    factory.Run(time, 10000);
    EXPECT_EQ(sip.GetSessionCount(1), 1) << "kept for more than 10 whole seconds";
    factory.Run(time, 1100);
    EXPECT_EQ(sip.GetSessionCount(1), 0);
}

// Stop refuses further messages with the error text below and creates no session.
TEST_F(SipInterfaceTest, StoppedInterfaceRefusesMessages) {
    sip.Stop();
    EXPECT_FALSE(Receive(SipRequest("REGISTER", "z9hG4bK9", "reg-9")));
    EXPECT_EQ(sip.GetLastError(), "SipInterface interface not running");
}

// The queue refuses a second INVITE with the same branch while the first is waiting. It accepts an
// INVITE with another branch and a response carrying the same branch, which makes three entries.
TEST(SipMessageQueue, RefusesAMessageWhoseTwinIsWaiting) {
    CSipMessageQueue queue;
    queue.Init();
    auto first = Decoded(SipRequest("INVITE", "z9hG4bKq"));
    auto twin = Decoded(SipRequest("INVITE", "z9hG4bKq"));
    auto other = Decoded(SipRequest("INVITE", "z9hG4bKr"));
    auto response = Decoded(SipResponse("180 Ringing", "INVITE", "z9hG4bKq"));
    ASSERT_TRUE(first && twin && other && response);
    EXPECT_TRUE(queue.Push(first.get()));
    EXPECT_FALSE(queue.Push(twin.get()));
    EXPECT_EQ(queue.GetLastError(), "the message is already in processing queue");
    EXPECT_TRUE(queue.Push(other.get()));
    EXPECT_TRUE(queue.Push(response.get()));
    EXPECT_EQ(queue.GetCount(), 3);
}

}  // namespace
