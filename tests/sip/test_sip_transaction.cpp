// The four SIP transaction kinds driven tick by tick (200 ms transaction ticks of a
// hand-driven clock): retransmission schedules, time-outs, the ACK of error answers, the
// matching rules and the refusals. Sessions and the wire are left to other tests; sends
// are recorded by a fake transport.
#include <gtest/gtest.h>

#include <memory>

#include "C_SIPClientTransaction.h"
#include "C_SIPInviteClientTransaction.h"
#include "C_SIPInviteServerTransaction.h"
#include "C_SIPServerTransaction.h"
#include "sip/SipTestSupport.h"

namespace {

// A request as a session builds it: no branch yet, addressed to 10.0.0.1:5060.
std::unique_ptr<CSipMessage> OutgoingRequest(uint8_t method, const std::string& via = "") {
    // Requests get MessageType 3 for ACK and 1 for every other method; the responses these tests
    // build by hand use 2.
    auto request = std::make_unique<CSipMessage>();
    request->MessageType = method == METHOD_ACK ? 3 : 1;
    request->Method = method;
    request->RequestUri = ParseSipUri("sip:10.0.0.1");
    request->RemoteAddress = "10.0.0.1";
    request->RemotePort = 5060;
    // The default Via has no branch, so the client transaction has to supply one. Tests read it
    // back with GetTransactionId. A caller-given Via lets the CANCEL test hand in an existing
    // branch.
    request->SetHeader(HDR_VIA, via.empty() ? "SIP/2.0/UDP 10.0.0.5:6002;rport" : via);
    request->SetHeader(HDR_FROM, "<sip:100@10.0.0.5>;tag=loc");
    request->SetHeader(HDR_TO, "<sip:200@10.0.0.1>");
    request->SetHeader(HDR_CALL_ID, "call-1");
    // The CSeq number is always 1. A response carrying CSeq 2 is refused in MatchingRules.
    request->SetHeader(HDR_CSEQ, "1 " + std::string(MethodName(method)));
    request->SetHeader(HDR_CONTENT_LENGTH, "0");
    return request;
}

// The fixture owns a TSipTestFactory. It creates transactions, drives the shared tick clock,
// records sends in its fake transport and keeps the log text the tests search.
class SipTransactionTest : public ::testing::Test {
protected:
    // Yields null when the factory returns null or an object that is not a CSIPTransaction. Start
    // runs only on a transaction that was created, and creation itself sends nothing.
    std::unique_ptr<CSIPTransaction> Create(CSipMessage& request, uint8_t direction) {
        std::unique_ptr<CSIPTransaction> transaction(
            dynamic_cast<CSIPTransaction*>(factory.CreateTransaction(0, 1, &request, direction)));
        if (transaction) transaction->Start();
        return transaction;
    }
    // Returns nullptr when the text does not decode, so callers can use ASSERT_TRUE on the result
    // alone.
    std::unique_ptr<CSIPTransaction> CreateServer(const std::string& text) {
        auto request = Decoded(text);
        return request ? Create(*request, TR_SERVER) : nullptr;
    }
    // Offers a received message the way a session does: accepted, then processed.
    static bool Offer(CSIPTransaction& transaction, const std::string& text) {
        // The decoded message is handed over through a unique_ptr. The return value is whether the
        // transaction accepted it.
        std::unique_ptr<CMessage> message = Decoded(text);
        return transaction.SendSyncMessage(message);
    }
    // Ticks until `limit` and returns the ticks at which the send count grew.
    std::vector<int> SendTicks(int limit, CSIPTransaction* watch = nullptr,
                               int* failedAt = nullptr) {
        // Tick numbers are counted from 1 at each call, not from the clock's start. A tick that
        // sends more than once shows up only once.
        std::vector<int> ticks;
        size_t before = factory.Transport.Count();
        for (int tick = 1; tick <= limit; ++tick) {
            factory.TransactionTick();
            if (factory.Transport.Count() != before) ticks.push_back(tick);
            before = factory.Transport.Count();
            // Only the first tick with TS_FAILED is recorded, and only while *failedAt is still 0,
            // so callers must pass a zeroed counter.
            if (watch && failedAt && *failedAt == 0 && watch->GetStatus() == TS_FAILED)
                *failedAt = tick;
        }
        return ticks;
    }

    TSipTestFactory factory;
};

// The gaps between sends double (2, 4, 8, 16) and then hold at 20 ticks: 1, 3, 7, 15, 31, 51, 71,
// 91, 111. The failure comes at tick 128, with no send on that tick.
TEST_F(SipTransactionTest, UnansweredRegisterIsSentOnTheBackOffScheduleAndFailsAtTick128) {
    auto request = OutgoingRequest(METHOD_REGISTER);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    // Names are built as the method, then Client or Server, then TR.
    EXPECT_EQ(transaction->GetName(), "REGISTER_Client_TR");
    EXPECT_EQ(factory.Transport.Count(), 0u) << "nothing is sent at creation";
    int failedAt = 0;
    const std::vector<int> ticks = SendTicks(140, transaction.get(), &failedAt);
    EXPECT_EQ(ticks, (std::vector<int>{1, 3, 7, 15, 31, 51, 71, 91, 111}));
    EXPECT_EQ(failedAt, 128);
    // The failure is reported once, after which the transaction counts as terminated.
    EXPECT_TRUE(transaction->ConsumeFailure());
    EXPECT_FALSE(transaction->ConsumeFailure());
    EXPECT_TRUE(transaction->IsTerminated());
    EXPECT_NE(factory.LogText().find("TimerF TIME OUT. Transaction Status --> failure"),
              std::string::npos);
    EXPECT_NE(factory.LogText().find("REGISTER transmission - dump_enabled: YES"),
              std::string::npos);
}

TEST_F(SipTransactionTest, ProvisionalAnswerSlowsRetransmissionsToTenThenTwentyTicks) {
    auto request = OutgoingRequest(METHOD_REGISTER);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    // This tick makes the first send, so the 100 Trying below answers a request that is already
    // out.
    factory.TransactionTick();  // first send at tick 1
    const std::string branch = transaction->GetTransactionId();
    ASSERT_TRUE(Offer(*transaction, SipResponse("100 Trying", "REGISTER", branch)));
    EXPECT_EQ(transaction->GetStatus(), TS_PROCEDING);
    // Counted from the tick after the answer: first 10 ticks, then 20 ticks apart.
    EXPECT_EQ(SendTicks(50), (std::vector<int>{10, 30, 50}));
}

TEST_F(SipTransactionTest, RetransmittedFinalAnswerLeavesClientCompletedThenKEndsIt) {
    auto request = OutgoingRequest(METHOD_BYE);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    factory.TransactionTick();
    const std::string ok = SipResponse("200 OK", "BYE", transaction->GetTransactionId());
    // A 200 to a non-INVITE request moves the client straight to TS_COMPLETED.
    ASSERT_TRUE(Offer(*transaction, ok));
    EXPECT_EQ(transaction->GetStatus(), TS_COMPLETED);
    // The copy is still taken (so the session sees it) and changes nothing.
    EXPECT_TRUE(Offer(*transaction, ok));
    EXPECT_EQ(transaction->GetStatus(), TS_COMPLETED);
    EXPECT_NE(factory.LogText().find(
                  "\"ProcessFinalResponse\" -> Unexpected final response in transaction status: "
                  "completed"),
              std::string::npos);
    // 24 ticks after the answer the transaction is still alive; the 25th ends it.
    factory.TransactionTick(24);
    EXPECT_FALSE(transaction->IsTerminated());
    factory.TransactionTick();
    EXPECT_TRUE(transaction->IsTerminated());
    // The single send is the one from the first tick. Completion stops all retransmission.
    EXPECT_EQ(factory.Transport.Count(), 1u) << "no retransmission once completed";
}

TEST_F(SipTransactionTest, ErrorAnswerToInviteIsAcknowledgedPerCopyAndEndsAfter25Ticks) {
    auto request = OutgoingRequest(METHOD_INVITE);
    // The Request-URI carries a user and port 5070, which differ from RemoteAddress. This shows
    // the ACK copies the INVITE's Request-URI but is still sent to the transport address.
    request->RequestUri = ParseSipUri("sip:200@10.0.0.1:5070");
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->GetName(), "INVITE_Client_TR");
    factory.TransactionTick();
    // The Record-Route in the error answer must reappear as the ACK's Route header.
    const std::string busy = SipResponse("486 Busy Here", "INVITE", transaction->GetTransactionId(),
                                         "call-1", "1", "Record-Route: <sip:proxy.example;lr>\r\n");
    ASSERT_TRUE(Offer(*transaction, busy));
    EXPECT_EQ(transaction->GetStatus(), TS_COMPLETED);
    factory.TransactionTick(3);
    // The second copy of the 486 must produce a second ACK, hence two ACK sends.
    ASSERT_TRUE(Offer(*transaction, busy));
    const auto acks = factory.Transport.Starting("ACK ");
    ASSERT_EQ(acks.size(), 2u);
    auto ack = Decoded(acks[0].Text);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->GetHeader(HDR_CSEQ), "1 ACK");
    // The To tag comes from the response, while CSeq keeps the INVITE's number with method ACK.
    EXPECT_EQ(ack->GetHeader(HDR_TO), "<sip:200@10.0.0.1>;tag=rem");
    EXPECT_EQ(ack->GetBranch(), transaction->GetTransactionId());
    EXPECT_EQ(ack->GetHeader(HDR_ROUTE), "<sip:proxy.example;lr>");
    EXPECT_EQ(BuildSipUri(ack->RequestUri), "sip:200@10.0.0.1:5070");
    EXPECT_EQ(acks[0].Address, "10.0.0.1");
    // 3 ticks plus 21 ticks makes 24 since the first copy; the next tick is the 25th and ends it.
    factory.TransactionTick(21);  // 24 ticks after the first copy
    EXPECT_FALSE(transaction->IsTerminated());
    factory.TransactionTick();
    EXPECT_TRUE(transaction->IsTerminated());
}

TEST_F(SipTransactionTest, InviteClientSuccessTerminatesAndProvisionalStartsTimerP) {
    auto request = OutgoingRequest(METHOD_INVITE);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    // An INVITE client starts in TS_CALLING, not TS_TRYING like the non-INVITE clients.
    EXPECT_EQ(transaction->GetStatus(), TS_CALLING);
    factory.TransactionTick();
    const std::string branch = transaction->GetTransactionId();
    ASSERT_TRUE(Offer(*transaction, SipResponse("180 Ringing", "INVITE", branch)));
    EXPECT_EQ(transaction->GetStatus(), TS_PROCEDING);
    // A provisional answer sets TIMER_P to 1200 ticks. This is the same count after which an
    // unanswered INVITE server fails below.
    EXPECT_EQ(transaction->GetTimer(TIMER_P), 1200);
    EXPECT_EQ(SendTicks(40), std::vector<int>{}) << "no retransmission once an answer came";
    ASSERT_TRUE(Offer(*transaction, SipResponse("200 OK", "INVITE", branch)));
    // A 2xx ends the INVITE client at once, and it sends no ACK of its own.
    EXPECT_TRUE(transaction->IsTerminated());
    EXPECT_TRUE(factory.Transport.Starting("ACK ").empty()) << "the 2xx ACK is the call's";
}

TEST_F(SipTransactionTest, InviteServerRetransmitsItsFinalAnswerUntilTheAck) {
    auto transaction = CreateServer(SipRequest("INVITE", "z9hG4bKinv1"));
    ASSERT_TRUE(transaction);
    EXPECT_EQ(transaction->GetName(), "INVITE_Server_TR");
    // The response has no CSeq or Via; the transaction has to fill them in from the INVITE it
    // holds.
    auto ok = std::make_unique<CSipMessage>();
    ok->MessageType = 2;
    ok->StatusCode = "200";
    ok->ReasonPhrase = "OK";
    ok->SetHeader(HDR_CALL_ID, "call-1");
    ok->SetHeader(HDR_CONTENT_LENGTH, "0");
    ASSERT_TRUE(transaction->SendResponse(*ok));
    EXPECT_EQ(transaction->GetStatus(), TS_COMPLETED);
    // The final answer is sent at once by SendResponse, before any tick.
    ASSERT_EQ(factory.Transport.Count(), 1u);
    auto sent = Decoded(factory.Transport.Sent[0].Text);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetHeader(HDR_CSEQ), "1 INVITE") << "CSeq and Via come from the request";
    EXPECT_EQ(sent->GetBranch(), "z9hG4bKinv1");
    // Retransmissions 1, 2, 4, 8, 16, 20, 20 ticks apart.
    EXPECT_EQ(SendTicks(91), (std::vector<int>{1, 3, 7, 15, 31, 51, 71, 91}));
    // The ACK (another branch, same Call-ID) confirms; the next tick ends it.
    ASSERT_TRUE(Offer(*transaction, SipRequest("ACK", "z9hG4bKother")));
    EXPECT_EQ(transaction->GetStatus(), TS_CONFIRMED);
    factory.TransactionTick();
    EXPECT_TRUE(transaction->IsTerminated());
}

TEST_F(SipTransactionTest, InviteServerWithoutAckFailsAfter128Ticks) {
    auto transaction = CreateServer(SipRequest("INVITE", "z9hG4bKinv2"));
    ASSERT_TRUE(transaction);
    CSipMessage busy;
    busy.MessageType = 2;
    busy.StatusCode = "486";
    busy.ReasonPhrase = "Busy Here";
    ASSERT_TRUE(transaction->SendResponse(busy));
    int failedAt = 0;
    SendTicks(130, transaction.get(), &failedAt);
    // Without an ACK, the 486 is given up on at tick 128, the same count as an unanswered client
    // request.
    EXPECT_EQ(failedAt, 128);
}

TEST_F(SipTransactionTest, UnansweredServerTransactions) {
    // Non-INVITE: no timer runs; retransmissions are absorbed without an answer.
    auto bye = CreateServer(SipRequest("BYE", "z9hG4bKbye1"));
    ASSERT_TRUE(bye);
    // The retransmitted BYE is accepted but triggers no send, because no answer exists yet to
    // repeat.
    EXPECT_TRUE(Offer(*bye, SipRequest("BYE", "z9hG4bKbye1")));
    factory.TransactionTick(1300);
    // 1300 ticks is past every limit seen elsewhere; the unanswered non-INVITE server stays in
    // TS_TRYING.
    EXPECT_EQ(bye->GetStatus(), TS_TRYING);
    EXPECT_EQ(factory.Transport.Count(), 0u);
    // INVITE: fails after 1200 ticks; the first tick after creation counts as one.
    auto invite = CreateServer(SipRequest("INVITE", "z9hG4bKinv3", "call-2"));
    ASSERT_TRUE(invite);
    factory.TransactionTick(1199);
    // An INVITE server starts in TS_PROCEDING, unlike the non-INVITE server.
    EXPECT_EQ(invite->GetStatus(), TS_PROCEDING);
    factory.TransactionTick();
    EXPECT_EQ(invite->GetStatus(), TS_FAILED);
}

TEST_F(SipTransactionTest, NonInviteServerAnswersRetransmissionsAndEndsOnTimerJ) {
    auto transaction = CreateServer(SipRequest("BYE", "z9hG4bKbye2"));
    ASSERT_TRUE(transaction);
    CSipMessage trying;
    trying.MessageType = 2;
    trying.StatusCode = "100";
    trying.ReasonPhrase = "Trying";
    ASSERT_TRUE(transaction->SendResponse(trying));
    EXPECT_EQ(transaction->GetStatus(), TS_PROCEDING);
    // A non-INVITE server sets TIMER_P to 50 on a provisional answer, against 1200 for an INVITE
    // client.
    EXPECT_EQ(transaction->GetTimer(TIMER_P), 50);
    CSipMessage ok;
    ok.MessageType = 2;
    ok.StatusCode = "200";
    ok.ReasonPhrase = "OK";
    ASSERT_TRUE(transaction->SendResponse(ok));
    EXPECT_EQ(transaction->GetStatus(), TS_COMPLETED);
    // A provisional answer on a completed transaction does nothing and succeeds.
    ASSERT_TRUE(transaction->SendResponse(trying));
    // Only the 100 and the 200 were sent. The late provisional answer returned true without
    // sending.
    EXPECT_EQ(factory.Transport.Count(), 2u);
    ASSERT_TRUE(Offer(*transaction, SipRequest("BYE", "z9hG4bKbye2")));
    ASSERT_EQ(factory.Transport.Count(), 3u);
    // A retransmitted request makes the server repeat its final answer word for word.
    EXPECT_EQ(factory.Transport.Sent[2].Text, factory.Transport.Sent[1].Text);
    // After 20 ticks the transaction is still alive; the 21st ends it.
    factory.TransactionTick(20);
    EXPECT_FALSE(transaction->IsTerminated());
    factory.TransactionTick();
    EXPECT_TRUE(transaction->IsTerminated());
}

TEST_F(SipTransactionTest, CancelKeepsTheInviteBranchOthersGetFreshOnes) {
    // The CANCEL's Via already carries the INVITE's branch, and the CANCEL transaction reuses it
    // as its id.
    auto cancel = OutgoingRequest(METHOD_CANCEL, "SIP/2.0/UDP 10.0.0.5:6002;branch=z9hG4bKinv9");
    auto cancelTransaction = Create(*cancel, TR_CLIENT);
    ASSERT_TRUE(cancelTransaction);
    EXPECT_EQ(cancelTransaction->GetTransactionId(), "z9hG4bKinv9");
    auto bye = OutgoingRequest(METHOD_BYE, "SIP/2.0/UDP 10.0.0.5:6002;branch=z9hG4bKinv9");
    auto byeTransaction = Create(*bye, TR_CLIENT);
    ASSERT_TRUE(byeTransaction);
    // The same Via on a BYE gets a new branch that still begins with z9hG4bK. rfind with position
    // 0 tests only the start of the string.
    EXPECT_NE(byeTransaction->GetTransactionId(), "z9hG4bKinv9");
    EXPECT_EQ(byeTransaction->GetTransactionId().rfind("z9hG4bK", 0), 0u);
    // The Via is rebuilt as the single Via this side sends, with ";rport".
    EXPECT_NE(byeTransaction->GetRequest()->GetTopVia().find(";rport"), std::string::npos);
}

TEST_F(SipTransactionTest, MatchingRules) {
    auto request = OutgoingRequest(METHOD_REGISTER);
    auto client = Create(*request, TR_CLIENT);
    ASSERT_TRUE(client);
    // The branch is read without any tick, so it exists as soon as the client is created and
    // started.
    const std::string branch = client->GetTransactionId();
    auto server = CreateServer(SipRequest("INVITE", "z9hG4bKsrv", "call-7"));
    ASSERT_TRUE(server);
    struct TCase {
        const char* Name;
        CSIPTransaction* Transaction;
        std::string Text;
        bool Taken;
    };
    // For the client, a response is taken only when both branch and CSeq match; a request is never
    // taken. The server takes a retransmitted INVITE. It refuses a CANCEL in its branch and an ACK
    // before any final answer.
    const std::vector<TCase> cases = {
        {"response to the request", client.get(), SipResponse("200 OK", "REGISTER", branch), true},
        {"other branch", client.get(), SipResponse("200 OK", "REGISTER", "z9hG4bKx"), false},
        {"other CSeq", client.get(), SipResponse("200 OK", "REGISTER", branch, "call-1", "2"),
         false},
        {"a request is no response", client.get(), SipRequest("REGISTER", branch), false},
        {"retransmitted INVITE", server.get(), SipRequest("INVITE", "z9hG4bKsrv", "call-7"), true},
        {"CANCEL in the INVITE branch", server.get(), SipRequest("CANCEL", "z9hG4bKsrv", "call-7"),
         false},
        {"ACK before any final answer", server.get(), SipRequest("ACK", "z9hG4bKa", "call-7"),
         false},
    };
    for (const TCase& c : cases) {
        auto message = Decoded(c.Text);
        ASSERT_TRUE(message) << c.Name;
        // CheckInMessage is called directly, so this only tests matching. The message is not
        // offered for processing.
        EXPECT_EQ(c.Transaction->CheckInMessage(*message), c.Taken) << c.Name;
    }
}

TEST_F(SipTransactionTest, ClientTransactionRefusesToSendResponses) {
    auto request = OutgoingRequest(METHOD_BYE);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    CSipMessage response;
    response.MessageType = 2;
    response.StatusCode = "200";
    // A client transaction refuses SendResponse and explains why through GetLastError.
    EXPECT_FALSE(transaction->SendResponse(response));
    EXPECT_EQ(transaction->GetLastError(), "The client transaction cannot send responses");
    // The factory returns nullptr for a direction value of 2, and for a call with 0 in the second
    // and fourth places. Create always passes 1 and TR_CLIENT or TR_SERVER.
    EXPECT_EQ(factory.CreateTransaction(0, 1, request.get(), 2), nullptr);
    EXPECT_EQ(factory.CreateTransaction(0, 0, request.get(), 0), nullptr);
}

TEST_F(SipTransactionTest, FailedSendLeavesTimersRunningForTheNextTry) {
    auto request = OutgoingRequest(METHOD_BYE);
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    factory.Transport.Fail = true;
    // This first tick's send fails, yet the state stays TS_TRYING rather than failing.
    factory.TransactionTick();
    EXPECT_EQ(transaction->GetStatus(), TS_TRYING);
    factory.Transport.Fail = false;
    // The next send comes at the third tick overall, the same place as the second send in the
    // back-off schedule. The schedule carries on as if the failed send had gone out.
    EXPECT_EQ(SendTicks(3), std::vector<int>{2});
}

TEST_F(SipTransactionTest, RequestWithoutDestinationFails) {
    auto request = OutgoingRequest(METHOD_BYE);
    request->RemoteAddress.clear();
    auto transaction = Create(*request, TR_CLIENT);
    ASSERT_TRUE(transaction);
    // With no remote address, the first tick fails the transaction outright instead of retrying.
    factory.TransactionTick();
    EXPECT_EQ(transaction->GetStatus(), TS_FAILED);
}

}  // namespace
