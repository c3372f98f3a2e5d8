// The call session's signalling, as ladders: what the far end sends and what the call
// must answer, for incoming and outgoing calls, CANCEL both ways, BYE, the re-INVITE
// machine, REFER, auto-answer, the ringing time-out and calls whose RTP socket cannot be
// bound; then the RTP data path: the receive checks and statistics, DTMF events and the
// destinations nothing may be sent to. SIP goes through a fake transport; RTP sockets are
// real, on 127.0.0.1. The controller's packetiser is left to the devices tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "C_SdpSession.h"
#include "C_SipInviteSession.h"
#include "C_SystemMessage.h"
#include "RtpPacket.h"
#include "media/InviteSessionTestSupport.h"

namespace {

// Used as the default source of every decoded message, as the only source allowed to ask for
// auto-answer, and as the remote end of outgoing calls.
constexpr const char* kPbx = "10.0.0.1";

// The fixture runs sessions on manual time; factory.Run advances it. factory supplies session ids,
// loggers, the fake SIP transport whose sent messages the tests inspect, the port broker and RTP
// sockets. peer is a real UDP socket whose port goes into PeerSdp, so RTP from the session reaches
// it.
class InviteSessionTest : public ::testing::Test {
protected:
    // Every call here shares Call-ID "call-1" and CSeq 1, so later ACK, CANCEL, BYE and re-INVITE
    // requests built with "call-1" belong to the same call. The CANCEL test reuses the default
    // branch z9hG4bKinv1 to name this INVITE. Content-Type is always sent, and the body defaults
    // to PeerSdp(peer.Port).
    std::string Invite(const std::string& extra = "", const std::string& body = "",
                       const std::string& branch = "z9hG4bKinv1") {
        return SipRequest("INVITE", branch, "call-1", 1,
                          "Content-Type: application/sdp\r\n" + extra,
                          body.empty() ? PeerSdp(peer.Port) : body);
    }
    // Returns nullptr, with a failed expectation, when the text does not decode. After InitSession
    // and SetConnectionEvent, 100 ms of manual time is run so the session moves from authenticated
    // to server_connecting, which is when the tests find the 100 Trying.
    std::unique_ptr<CSipInviteSession> Incoming(const std::string& text,
                                                const std::string& from = kPbx) {
        auto invite = Decoded(text, from);
        EXPECT_TRUE(invite);
        if (!invite) return nullptr;
        auto session = std::make_unique<CSipInviteSession>(factory.NewId());
        factory.AttachLogger(session.get());
        // Only INVITEs decoded with kPbx as their source may be offered auto-answer.
        session->SetAutoAnswerSource(kPbx);
        EXPECT_TRUE(session->InitSession(invite.get()));
        EXPECT_TRUE(session->SetConnectionEvent());
        factory.Run(time, 100);  // authenticated -> server_connecting
        return session;
    }
    // party_sdp is our description, offering only payload 0; an empty party_sdp makes Accept fail
    // with 488 (see OfferWithNoCommonCodecIsAnswered488).
    static void SetAnswerParams(CSystemMessage& params) {
        params.SetParam("contact", "200@127.0.0.1:5060");
        params.SetParam("agent", "VIDIV test");
        params.SetParam("party_sdp", BuildOffer({0}));
    }
    // Incoming call, accepted and acknowledged; the transport log is cleared afterwards so
    // LastSent and CountSent see only what the test itself causes.
    std::unique_ptr<CSipInviteSession> Answered() {
        auto session = Incoming(Invite());
        CSystemMessage params;
        SetAnswerParams(params);
        EXPECT_TRUE(session->Accept(&params));
        EXPECT_TRUE(Receive(*session, SipRequest("ACK", "z9hG4bKack1", "call-1", 1)));
        factory.Transport.Clear();
        return session;
    }
    // Returns the last matching message, decoded, or nullptr when none was sent, so
    // EXPECT_TRUE(LastSent(x)) means "at least one x was sent".
    std::unique_ptr<CSipMessage> LastSent(const std::string& start) {
        const auto sent = factory.Transport.Starting(start);
        return sent.empty() ? nullptr : Decoded(sent.back().Text);
    }
    size_t CountSent(const std::string& start) { return factory.Transport.Starting(start).size(); }
    // False when the text does not decode or the session does not take the message.
    static bool Receive(CSession& session, const std::string& text,
                        const std::string& from = kPbx) {
        std::unique_ptr<CMessage> message = Decoded(text, from);
        return message && session.SendSyncMessage(message);
    }
    // An outgoing call to 200 through the PBX.
    std::unique_ptr<CSipInviteSession> Outgoing() {
        auto session = std::make_unique<CSipInviteSession>(factory.NewId());
        factory.AttachLogger(session.get());
        session->InitSession(nullptr);
        CSystemMessage params;
        params.SetParam("remote_ip", kPbx);
        params.SetParam("remote_port", "5060");
        params.SetParam("from", "100@10.0.0.1");
        params.SetParam("to", "200@10.0.0.1");
        params.SetParam("contact", "100@127.0.0.1:6002");
        params.SetParam("agent", "VIDIV test");
        params.SetParam("party_sdp", BuildOffer({0, 8}));
        EXPECT_TRUE(session->Connect(&params, "100", "ha1")) << session->GetLastError();
        factory.TransactionTick();
        return session;
    }
    // Answers a request the session sent, with the same branch, Call-ID and CSeq number so the
    // session matches it to that transaction. The CSeq method is always INVITE, and Content-Type
    // is added only with a body.
    std::string Response(const std::string& status, const CSipMessage& request,
                         const std::string& extra = "", const std::string& body = "") {
        return SipResponse(status, "INVITE", request.GetBranch(), request.GetHeader(HDR_CALL_ID),
                           ParseCSeq(request.GetHeader(HDR_CSEQ)).Number,
                           (body.empty() ? "" : "Content-Type: application/sdp\r\n") + extra, body);
    }

    TManualTime time;
    TInviteTestFactory factory;
    TUdpPeer peer;
};

TEST_F(InviteSessionTest, IncomingCallIsTriedRungAndAnsweredWithOurAddressAndBrokerPort) {
    auto session = Incoming(Invite("From: \"Ann Smith\"<sip:100@10.0.0.9>;tag=abc\r\n"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTING);
    EXPECT_TRUE(LastSent("SIP/2.0 100 Trying"));
    // The far end's SDP is kept exactly as it arrived.
    EXPECT_EQ(session->GetRemoteSdp(), PeerSdp(peer.Port));

    ASSERT_TRUE(session->Progress(nullptr));
    auto ringing = LastSent("SIP/2.0 180 Ringing");
    ASSERT_TRUE(ringing);
    // The 180 carries no SDP, and its Content-Length is still present, as "0".
    EXPECT_TRUE(ringing->Body.empty());
    EXPECT_EQ(ringing->GetHeader(HDR_CONTENT_LENGTH), "0");

    CSystemMessage params;
    SetAnswerParams(params);
    ASSERT_TRUE(session->Accept(&params)) << session->GetLastError();
    auto ok = LastSent("SIP/2.0 200");
    ASSERT_TRUE(ok);
    CSdpSession answer;
    ASSERT_TRUE(answer.Decode(ok->Body));
    EXPECT_EQ(answer.Connection.Address, "127.0.0.1");
    ASSERT_TRUE(answer.FindMedia(TMediaKind::Audio));
    const int32_t port = answer.FindMedia(TMediaKind::Audio)->Port;
    // The first call takes the broker's base port; RTP ports are even, which the next line checks.
    EXPECT_EQ(port, factory.Broker.GetBasePort());  // the broker's first port
    EXPECT_EQ(port % 2, 0);
    // The port in our answer is the port the audio socket is bound to.
    EXPECT_EQ(session->GetLocalPort(CSipInviteSession::SLOT_AUDIO), port);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTED);
}

TEST_F(InviteSessionTest, DisplayNameFromTheFromHeader) {
    struct TCase {
        std::string From;
        std::string Name;
    };
    // A quoted name directly before "<" is taken; a From with no name, or with a space between the
    // closing quote and "<", gives an empty display name.
    const TCase cases[] = {
        {"\"Ann Smith\"<sip:100@10.0.0.9>;tag=abc", "Ann Smith"},
        {"<sip:100@10.0.0.9>;tag=abc", ""},
        {"\"Ann Smith\" <sip:100@10.0.0.9>;tag=abc", ""},
    };
    for (const TCase& c : cases) {
        std::string text = Invite();
        // The default From line written by SipRequest is replaced in place, so this works only
        // while that line is exactly as searched for.
        text.replace(text.find("From: <sip:100@10.0.0.9>;tag=abc"),
                     std::string("From: <sip:100@10.0.0.9>;tag=abc").size(), "From: " + c.From);
        auto session = Incoming(text);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->GetCallerDisplayName(), c.Name) << c.From;
    }
}

// Auto-answer opens the microphone without a ring, so only the PBX may ask for it.
TEST_F(InviteSessionTest, AutoAnswerOnlyFromThePbx) {
    struct TCase {
        std::string Header;
        std::string Source;
        bool Offered;
    };
    // From the PBX, the three header forms with "Auto" or answer-after=0 are offered, and
    // lowercase "auto" or no header is not. From another address even a valid header is not
    // offered.
    const TCase cases[] = {
        {"Answer-Mode: Auto\r\n", kPbx, true},
        {"Alert-Info: Auto Answer\r\n", kPbx, true},
        {"Call-Info: answer-after=0\r\n", kPbx, true},
        {"Answer-Mode: auto\r\n", kPbx, false},
        {"", kPbx, false},
        {"Answer-Mode: Auto\r\n", "10.0.0.66", false},
        {"Call-Info: answer-after=0\r\n", "10.0.0.66", false},
    };
    for (const TCase& c : cases) {
        auto session = Incoming(Invite(c.Header), c.Source);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->AutoAnswerOffered(), c.Offered) << c.Header << " from " << c.Source;
    }
    // Refused requests are logged with their source, and the port 5060 in this line comes from
    // Decoded's default.
    EXPECT_NE(factory.LogText().find("Auto answer request from 10.0.0.66:5060 ignored"),
              std::string::npos);
}

TEST_F(InviteSessionTest, UnansweredCallIsEndedWith480AfterSixtySeconds) {
    auto session = Incoming(Invite());
    ASSERT_TRUE(session);
    // Together with the 100 ms run inside Incoming this is 59.1 s: still ringing and no 480 yet.
    factory.Run(time, 59000);
    EXPECT_EQ(session->GetStatus(), SS_SERVER_CONNECTING);
    EXPECT_FALSE(LastSent("SIP/2.0 480"));
    // 1.2 s more, 60.3 s in all, passes the sixty-second limit, so the 480 has been sent and the
    // session has left server_connecting.
    factory.Run(time, 1200);
    EXPECT_TRUE(LastSent("SIP/2.0 480"));
    EXPECT_NE(session->GetStatus(), SS_SERVER_CONNECTING);
}

TEST_F(InviteSessionTest, SessionExpiresIsEnforcedOnlyWhenTheInviteDeclaredTimerSupport) {
    struct TCase {
        std::string Extra;
        int32_t Timeout;
    };
    // With "Supported: timer", Session-Expires 90 gives a running timeout of 108000 ms; without it
    // the header is ignored and the connected state's default timeout applies.
    const TCase cases[] = {
        {"Session-Expires: 90\r\nSupported: timer\r\n", 108000},
        {"Session-Expires: 90\r\n", DefaultStatusTimeout(SS_SERVER_CONNECTED)},
    };
    for (const TCase& c : cases) {
        auto session = Incoming(Invite(c.Extra));
        ASSERT_TRUE(session);
        CSystemMessage params;
        SetAnswerParams(params);
        ASSERT_TRUE(session->Accept(&params));
        EXPECT_EQ(session->GetRunningTimeout(), c.Timeout) << c.Extra;
    }
}

// The CANCEL reuses the INVITE's branch and CSeq 1, so it names the ringing INVITE. Both responses
// are 2xx/4xx to different methods and are told apart by their CSeq.
TEST_F(InviteSessionTest, IncomingCancelWhileRingingGets200And487) {
    auto session = Incoming(Invite());
    ASSERT_TRUE(session->Progress(nullptr));
    ASSERT_TRUE(Receive(*session, SipRequest("CANCEL", "z9hG4bKinv1", "call-1", 1)));
    auto ok = LastSent("SIP/2.0 200");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->GetHeader(HDR_CSEQ), "1 CANCEL");
    auto terminated = LastSent("SIP/2.0 487 Request Terminated");
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->GetHeader(HDR_CSEQ), "1 INVITE");
    // The call is not torn down at once: it waits in server_disconnecting.
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
}

TEST_F(InviteSessionTest, ByeFromTheFarEndStopsRtpAndReleasesThePort) {
    auto session = Answered();
    const uint16_t port = session->GetLocalPort(CSipInviteSession::SLOT_AUDIO);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Receive(*session, SipRequest("BYE", "z9hG4bKbye1", "call-1", 2)));
    EXPECT_TRUE(LastSent("SIP/2.0 200 OK"));
    EXPECT_EQ(session->GetStatus(), SS_SERVER_DISCONNECTING);
    // 40 s of manual time lets server_disconnecting end in terminated, which closes the socket and
    // returns the port.
    factory.Run(time, 40000);
    EXPECT_EQ(session->GetStatus(), SS_TERMINATED);
    EXPECT_FALSE(session->HasSocket(CSipInviteSession::SLOT_AUDIO));
    EXPECT_EQ(factory.SocketCount(), 0u);
    // The broker hands out the same port next, which shows it was returned.
    EXPECT_EQ(factory.Broker.GetPort(), port);  // handed out again
}

// Between our 200 and the far end's ACK no BYE may go out; the hang-up is held until the ACK
// arrives and then sent once.
TEST_F(InviteSessionTest, HangUpBeforeTheAckSendsTheByeWhenTheAckArrives) {
    auto session = Incoming(Invite());
    CSystemMessage params;
    SetAnswerParams(params);
    ASSERT_TRUE(session->Accept(&params));
    ASSERT_TRUE(session->Disconnect());
    factory.TransactionTick();
    EXPECT_EQ(CountSent("BYE "), 0u);
    ASSERT_TRUE(Receive(*session, SipRequest("ACK", "z9hG4bKack1", "call-1", 1)));
    factory.TransactionTick();
    EXPECT_EQ(CountSent("BYE "), 1u);
}

TEST_F(InviteSessionTest, ReInviteOfferingOnlyImageMovesTheAudioPortToAnImageSocket) {
    auto session = Answered();
    // A media-change handler is installed here, as in the other re-INVITE tests that change the
    // media.
    session->SetMediaChangeHandler([](CSession*, const std::string&) {});
    const uint16_t audioPort = session->GetLocalPort(CSipInviteSession::SLOT_AUDIO);
    const std::string fax =
        "v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=image " +
        std::to_string(peer.Port) + " udptl t38\r\n";
    ASSERT_TRUE(Receive(*session, SipRequest("INVITE", "z9hG4bKfax", "call-1", 2,
                                             "Content-Type: application/sdp\r\n", fax)));
    // Audio is closed and its port released before the image socket is opened, which is why the
    // image socket receives the same port.
    EXPECT_FALSE(session->HasSocket(CSipInviteSession::SLOT_AUDIO));
    EXPECT_EQ(session->GetLocalPort(CSipInviteSession::SLOT_AUDIO), 0);
    EXPECT_TRUE(session->HasSocket(CSipInviteSession::SLOT_IMAGE));
    // The audio port went back to the broker and was handed to the image socket.
    EXPECT_EQ(session->GetLocalPort(CSipInviteSession::SLOT_IMAGE), audioPort);
}

TEST_F(InviteSessionTest, ReInviteHoldIsOfferedToTheOwnerAndAnsweredWithTheNextVersion) {
    auto session = Answered();
    std::string offered;
    session->SetMediaChangeHandler([&](CSession*, const std::string& sdp) { offered = sdp; });
    // Reads our description's session version before the re-INVITE, so the answer can be checked
    // as one version higher.
    const std::string versionBefore = [&] {
        CSdpSession sdp;
        sdp.Decode(session->GetLocalOffer());
        return sdp.Originator.SessionVersion;
    }();
    const std::string hold = PeerSdp(peer.Port, "2", "0.0.0.0");
    ASSERT_TRUE(Receive(*session, SipRequest("INVITE", "z9hG4bKre1", "call-1", 2,
                                             "Content-Type: application/sdp\r\n", hold)));
    // After 100 ms the 100 is sent, the owner's handler has the offer exactly as received, and the
    // re-INVITE status is 12 while the owner has not yet answered.
    factory.Run(time, 100);
    EXPECT_TRUE(LastSent("SIP/2.0 100"));
    EXPECT_EQ(offered, hold);
    EXPECT_EQ(session->GetReInviteStatus(), 12);

    // A crossing re-INVITE while the first is open.
    ASSERT_TRUE(Receive(*session,
                        SipRequest("INVITE", "z9hG4bKre2", "call-1", 3,
                                   "Content-Type: application/sdp\r\n", PeerSdp(peer.Port, "3"))));
    // A second re-INVITE (CSeq 3) that arrives while CSeq 2 is still open gets 491, and the first
    // stays open.
    auto pending = LastSent("SIP/2.0 491");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->GetHeader(HDR_CSEQ), "3 INVITE");

    CSystemMessage params;
    params.SetParam("party_sdp", BuildOffer({0}));
    // The owner's answer goes out as a 200 to CSeq 2, not to the refused CSeq 3, and the status
    // returns to 0.
    ASSERT_TRUE(session->AcceptReInvite(&params)) << session->GetLastError();
    auto ok = LastSent("SIP/2.0 200");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->GetHeader(HDR_CSEQ), "2 INVITE");
    CSdpSession answer;
    answer.Decode(ok->Body);
    // The version is compared as a number: stoll of the old value plus one.
    EXPECT_EQ(answer.Originator.SessionVersion, std::to_string(std::stoll(versionBefore) + 1));
    EXPECT_EQ(session->GetReInviteStatus(), 0);
}

// The route set comes from the first INVITE's Record-Route; a re-INVITE, which a proxy
// does not record-route, leaves it as it was, so the BYE still goes through the proxy.
TEST_F(InviteSessionTest, ReInviteKeepsTheRouteSetForTheBye) {
    // The initial INVITE's Record-Route sets the route set, and the re-INVITE below has none.
    auto session = Incoming(Invite("Record-Route: <sip:10.0.0.1;lr>\r\n"));
    CSystemMessage params;
    SetAnswerParams(params);
    ASSERT_TRUE(session->Accept(&params));
    ASSERT_TRUE(Receive(*session, SipRequest("ACK", "z9hG4bKack1", "call-1", 1)));
    session->SetMediaChangeHandler([](CSession*, const std::string&) {});
    ASSERT_TRUE(Receive(*session,
                        SipRequest("INVITE", "z9hG4bKre1", "call-1", 2,
                                   "Content-Type: application/sdp\r\n", PeerSdp(peer.Port, "2"))));
    factory.Run(time, 100);
    CSystemMessage answer;
    answer.SetParam("party_sdp", BuildOffer({0}));
    ASSERT_TRUE(session->AcceptReInvite(&answer)) << session->GetLastError();
    ASSERT_TRUE(Receive(*session, SipRequest("ACK", "z9hG4bKack2", "call-1", 2)));
    ASSERT_TRUE(session->Disconnect());
    factory.TransactionTick();
    // The BYE's Route must still name the proxy from the first INVITE.
    auto bye = LastSent("BYE ");
    ASSERT_TRUE(bye);
    EXPECT_NE(bye->GetHeader(HDR_ROUTE).find("sip:10.0.0.1;lr"), std::string::npos)
        << factory.Transport.Starting("BYE ").back().Text;
}

TEST_F(InviteSessionTest, ReInviteNobodyAnswersGets500WithRetryAfterAndTheMachineRecovers) {
    auto session = Answered();
    session->SetMediaChangeHandler([](CSession*, const std::string&) {});
    ASSERT_TRUE(Receive(*session,
                        SipRequest("INVITE", "z9hG4bKre1", "call-1", 2,
                                   "Content-Type: application/sdp\r\n", PeerSdp(peer.Port, "2"))));
    // With no AcceptReInvite within 5.4 s the session gives up: it sends a 500 with Retry-After
    // and sets the status back to 0.
    factory.Run(time, 5400);
    auto failed = LastSent("SIP/2.0 500");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->GetHeader(HDR_RETRY_AFTER).empty());
    EXPECT_EQ(session->GetReInviteStatus(), 0);
    // The next re-INVITE is handled, not refused with 491.
    ASSERT_TRUE(Receive(*session,
                        SipRequest("INVITE", "z9hG4bKre3", "call-1", 3,
                                   "Content-Type: application/sdp\r\n", PeerSdp(peer.Port, "3"))));
    // The next re-INVITE is open again (status 12) with no 491, which shows the machine did not
    // stay busy.
    factory.Run(time, 100);
    EXPECT_FALSE(LastSent("SIP/2.0 491"));
    EXPECT_EQ(session->GetReInviteStatus(), 12);
}

// Version "1" is not treated as a media change: the session answers at once with 200, without
// asking the owner, and the status stays 0.
TEST_F(InviteSessionTest, ReInviteKeepingTheVersionIsAnsweredAtOnce) {
    auto session = Answered();
    ASSERT_TRUE(Receive(*session,
                        SipRequest("INVITE", "z9hG4bKre1", "call-1", 2,
                                   "Content-Type: application/sdp\r\n", PeerSdp(peer.Port, "1"))));
    EXPECT_TRUE(LastSent("SIP/2.0 200"));
    EXPECT_EQ(session->GetReInviteStatus(), 0);
}

TEST_F(InviteSessionTest, ReferWithoutTransferHandlerIsDeclined) {
    auto session = Answered();
    // With no OnTransfer set, the REFER is refused with 603, with no 202 and no NOTIFY.
    ASSERT_TRUE(Receive(*session, SipRequest("REFER", "z9hG4bKref1", "call-1", 2,
                                             "Refer-To: <sip:300@10.0.0.1>\r\n")));
    EXPECT_TRUE(LastSent("SIP/2.0 603"));
    EXPECT_FALSE(LastSent("SIP/2.0 202"));
    EXPECT_EQ(CountSent("NOTIFY "), 0u);

    std::string target;
    // Once a handler is set, the same REFER is accepted with 202 and a NOTIFY with Event "refer"
    // and a "100 Trying" body follows on the next tick.
    session->OnTransfer = [&](CSipInviteSession*, uint8_t, CSystemMessage* params) {
        params->GetParam("to", target);
    };
    ASSERT_TRUE(Receive(*session, SipRequest("REFER", "z9hG4bKref2", "call-1", 3,
                                             "Refer-To: <sip:300@10.0.0.1>\r\n")));
    EXPECT_TRUE(LastSent("SIP/2.0 202 Accepted"));
    factory.TransactionTick();
    auto notify = LastSent("NOTIFY ");
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->Body, "SIP/2.0 100 Trying\r\n");
    EXPECT_EQ(notify->GetHeader(HDR_EVENT), "refer");
}

TEST_F(InviteSessionTest, NoRtpSocketFailsTheCallWithAClearReason) {
    // With every socket bind failing, Accept returns false with a reason in GetLastError and a 500
    // instead of a 200.
    factory.FailSockets = true;
    auto session = Incoming(Invite());
    CSystemMessage params;
    SetAnswerParams(params);
    EXPECT_FALSE(session->Accept(&params));
    EXPECT_NE(session->GetLastError().find("no RTP socket could be bound"), std::string::npos);
    EXPECT_FALSE(LastSent("SIP/2.0 200"));
    EXPECT_TRUE(LastSent("SIP/2.0 500"));

    auto outgoing = std::make_unique<CSipInviteSession>(factory.NewId());
    factory.AttachLogger(outgoing.get());
    outgoing->InitSession(nullptr);
    CSystemMessage connect;
    connect.SetParam("remote_ip", kPbx);
    connect.SetParam("remote_port", "5060");
    connect.SetParam("from", "100@10.0.0.1");
    connect.SetParam("to", "200@10.0.0.1");
    connect.SetParam("contact", "100@127.0.0.1:6002");
    connect.SetParam("party_sdp", BuildOffer({0}));
    // For an outgoing call the failure happens inside Connect, before any INVITE leaves; the count
    // below checks that.
    EXPECT_FALSE(outgoing->Connect(&connect, "", ""));
    EXPECT_NE(outgoing->GetLastError().find("no RTP socket could be bound"), std::string::npos);
    factory.TransactionTick();
    EXPECT_EQ(CountSent("INVITE "), 0u);
}

TEST_F(InviteSessionTest, OfferWithNoCommonCodecIsAnswered488) {
    auto session = Incoming(Invite());
    CSystemMessage params;
    SetAnswerParams(params);
    // An empty party_sdp is the case where no common codec was found, and Accept answers 488.
    params.SetParam("party_sdp", "");  // the answer builder found no common codec
    EXPECT_FALSE(session->Accept(&params));
    EXPECT_TRUE(LastSent("SIP/2.0 488"));
}

// ---------------------------------------------------------------- outgoing calls

TEST_F(InviteSessionTest, OutgoingCallThroughAChallengeWithEarlyMediaAndAck) {
    auto session = Outgoing();
    auto first = LastSent("INVITE ");
    ASSERT_TRUE(first);
    // The PBX routes the new call by its request URI, so it names the called number.
    EXPECT_EQ(BuildSipUri(first->RequestUri), "sip:200@" + std::string(kPbx));
    EXPECT_FALSE(first->Body.empty());
    CSdpSession offer;
    offer.Decode(first->Body);
    // The offer advertises the port our audio socket is bound to.
    EXPECT_EQ(offer.FindMedia(TMediaKind::Audio)->Port,
              session->GetLocalPort(CSipInviteSession::SLOT_AUDIO));

    ASSERT_TRUE(Receive(*session, Response("407 Proxy Authentication Required", *first,
                                           "Proxy-Authenticate: Digest realm=\"pbx\", "
                                           "nonce=\"n1\"\r\n")));
    factory.TransactionTick();
    auto retry = LastSent("INVITE ");
    ASSERT_TRUE(retry);
    // The challenged INVITE is sent again as a new transaction: new branch, Proxy-Authorization,
    // CSeq one higher, and the same SDP body.
    EXPECT_NE(retry->GetBranch(), first->GetBranch());
    EXPECT_FALSE(retry->GetHeader(HDR_PROXY_AUTHORIZATION).empty());
    EXPECT_EQ(std::stoi(ParseCSeq(retry->GetHeader(HDR_CSEQ)).Number),
              std::stoi(ParseCSeq(first->GetHeader(HDR_CSEQ)).Number) + 1);
    EXPECT_EQ(retry->Body, first->Body);

    std::string progressSdp;
    // A 183 with SDP hands that SDP to OnClientProgress as its "sdp" param and moves the call to
    // client_connect_progress.
    session->OnClientProgress = [&](CSession*, int32_t, CSystemMessage* params) {
        params->GetParam("sdp", progressSdp);
    };
    const std::string early = PeerSdp(peer.Port);
    ASSERT_TRUE(Receive(*session, Response("183 Session Progress", *retry, "", early)));
    EXPECT_EQ(progressSdp, early);
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECT_PROGRESS);

    const std::string answer = Response("200 OK", *retry,
                                        "Contact: <sip:200@10.0.0.7:5070>\r\n"
                                        "Record-Route: <sip:10.0.0.1;lr>\r\n",
                                        early);
    ASSERT_TRUE(Receive(*session, answer));
    EXPECT_EQ(session->GetStatus(), SS_CLIENT_CONNECTED);
    auto ack = LastSent("ACK ");
    ASSERT_TRUE(ack);
    // The ACK reuses the INVITE's CSeq number, is sent to the 200's Contact URI, and takes its
    // Route from the 200's Record-Route.
    EXPECT_EQ(ack->GetHeader(HDR_CSEQ), ParseCSeq(retry->GetHeader(HDR_CSEQ)).Number + " ACK");
    EXPECT_EQ(BuildSipUri(ack->RequestUri), "sip:200@10.0.0.7:5070");
    EXPECT_EQ(ack->GetHeader(HDR_ROUTE), "<sip:10.0.0.1;lr>");
    // A retransmitted 200 is acknowledged again (the other ACK is the 407's).
    ASSERT_TRUE(Receive(*session, answer));
    // ACKs are counted by the request URI taken from the 200's Contact.
    EXPECT_EQ(factory.Transport.Starting("ACK " + BuildSipUri(ack->RequestUri)).size(), 2u);
}

TEST_F(InviteSessionTest, OurCancelWaitsForTheFirstProvisionalAndNamesTheLastInvite) {
    auto session = Outgoing();
    auto first = LastSent("INVITE ");
    ASSERT_TRUE(first);
    ASSERT_TRUE(Receive(*session, Response("407 Proxy Authentication Required", *first,
                                           "Proxy-Authenticate: Digest realm=\"pbx\", "
                                           "nonce=\"n1\"\r\n")));
    factory.TransactionTick();
    auto retry = LastSent("INVITE ");
    ASSERT_TRUE(retry);
    // Disconnect after the challenge but before any provisional response sends no CANCEL yet.
    ASSERT_TRUE(session->Disconnect());
    factory.TransactionTick();
    EXPECT_EQ(CountSent("CANCEL "), 0u);
    ASSERT_TRUE(Receive(*session, Response("180 Ringing", *retry)));
    factory.TransactionTick();
    // After the 180 the CANCEL goes out, with the branch and CSeq number of the retried INVITE,
    // not the first one.
    auto cancel = LastSent("CANCEL ");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->GetBranch(), retry->GetBranch());
    EXPECT_EQ(cancel->GetHeader(HDR_CSEQ),
              ParseCSeq(retry->GetHeader(HDR_CSEQ)).Number + " CANCEL");
}

TEST_F(InviteSessionTest, AnswerCrossingOurCancelIsAcknowledgedThenEndedWithBye) {
    auto session = Outgoing();
    auto invite = LastSent("INVITE ");
    ASSERT_TRUE(invite);
    // Hanging up before any response, and then receiving a 200: the session acknowledges the 200
    // and ends the call with a BYE, sending no CANCEL.
    ASSERT_TRUE(session->Disconnect());
    ASSERT_TRUE(Receive(
        *session,
        Response("200 OK", *invite, "Contact: <sip:200@10.0.0.7:5070>\r\n", PeerSdp(peer.Port))));
    factory.TransactionTick();
    ASSERT_EQ(factory.Transport.Sent.size() >= 2, true);
    EXPECT_EQ(CountSent("ACK "), 1u);
    EXPECT_EQ(CountSent("BYE "), 1u);
    EXPECT_EQ(CountSent("CANCEL "), 0u);
}

}  // namespace

// ---------------------------------------------------------------- the RTP data path

namespace {

// The buffer is filled with 0xFF and the header is written over its start. With the defaults
// (payload 0, 160 bytes) the tests expect 172 bytes in total for such a packet.
std::vector<uint8_t> RtpPacket(uint16_t sequence, uint32_t timestamp = 160,
                               uint32_t ssrc = 0x01000000, uint8_t payload = 0,
                               size_t payloadLength = 160) {
    std::vector<uint8_t> packet(kRtpHeaderLength + payloadLength, 0xFF);
    WriteRtpHeader(packet.data(), payload, false, sequence, timestamp, ssrc);
    return packet;
}

class InviteSessionRtpTest : public InviteSessionTest {
protected:
    void SetUp() override {
        // Each RTP test starts from an answered call whose far end is peer; OnData counts
        // deliveries and keeps the last descriptor's Kind.
        session = Answered();
        session->OnData = [this](CSession*, const uint8_t*, const TMediaDescriptor& descriptor) {
            ++delivered;
            lastKind = descriptor.Kind;
        };
    }
    // Calls the packet handler directly, without a socket; port -1 stands for peer's port, the far
    // end named in PeerSdp.
    void Feed(const std::vector<uint8_t>& packet, const std::string& address = "127.0.0.1",
              int port = -1) {
        session->ProcessRtpAudioPacket(address, static_cast<uint16_t>(port < 0 ? peer.Port : port),
                                       packet.data(), static_cast<int32_t>(packet.size()));
    }
    // Returns SendData's result, which the destination tests expect to be false when the far end
    // cannot receive.
    bool Send(const std::vector<uint8_t>& packet) {
        return session->SendData(packet.data(),
                                 TMediaDescriptor{static_cast<uint32_t>(packet.size()), 1, 0});
    }

    std::unique_ptr<CSipInviteSession> session;
    int delivered = 0;
    uint8_t lastKind = 0;
};

}  // namespace

TEST_F(InviteSessionRtpTest, ReceivedPacketsAreCheckedBeforeTheyReachTheOwner) {
    struct TCase {
        std::string Name;
        std::vector<uint8_t> Packet;
        std::string Address;
        int Port;  // -1: the far end's
        bool Delivered;
    };
    // Copies the packet and sets one byte, so each case starts from an unchanged packet.
    auto with = [](std::vector<uint8_t> packet, size_t at, uint8_t value) {
        packet[at] = value;
        return packet;
    };
    const std::vector<uint8_t> good = RtpPacket(7);
    // Byte 1 set to 200 or 203 turns the packet into RTCP SR or BYE. 0x40 in byte 0 is version 1.
    // 0x8F declares 15 CSRCs (60 bytes) where 8 exist. 0xA0 sets padding, with a last byte
    // claiming 250. 0x90 sets the extension bit; byte 14 is 0x7F and byte 15 stays 0xFF, giving a
    // length of 0x7FFF words after a 4-byte payload.
    const TCase cases[] = {
        {"good", good, "127.0.0.1", -1, true},
        {"RTCP sender report", with(good, 1, 200), "127.0.0.1", -1, false},
        {"RTCP bye", with(good, 1, 203), "127.0.0.1", -1, false},
        {"wrong source port", good, "127.0.0.1", 9, false},
        {"wrong source address", good, "127.0.0.2", -1, false},
        {"header only", RtpPacket(7, 160, 1, 0, 0), "127.0.0.1", -1, false},
        {"version 1", with(good, 0, 0x40), "127.0.0.1", -1, false},
        {"CSRC list past the end", with(RtpPacket(7, 160, 1, 0, 8), 0, 0x8F), "127.0.0.1", -1,
         false},
        {"padding past the end", with(with(good, 0, 0xA0), good.size() - 1, 250), "127.0.0.1", -1,
         false},
        {"extension past the end", with(with(RtpPacket(7, 160, 1, 0, 4), 0, 0x90), 14, 0x7F),
         "127.0.0.1", -1, false},
    };
    for (const TCase& c : cases) {
        delivered = 0;
        const uint32_t before = session->GetReceiveStatistics().PacketsReceived;
        Feed(c.Packet, c.Address, c.Port);
        EXPECT_EQ(delivered, c.Delivered ? 1 : 0) << c.Name;
        // Every packet counts in PacketsReceived, delivered or not.
        EXPECT_EQ(session->GetReceiveStatistics().PacketsReceived, before + 1) << c.Name;
    }
    // Only the good packet is delivered, and its kind is 1.
    EXPECT_EQ(lastKind, 1);
}

// Each line: the sequence numbers of packets 20 ms apart (a pause of 150 ms before the
// one marked negative), and the losses and jitter events they must count.
TEST_F(InviteSessionRtpTest, LossAndJitterCounting) {
    struct TCase {
        std::string Name;
        std::vector<int32_t> Sequences;
        uint32_t Lost;
        uint32_t Jitter;
    };
    // 100 then 105 loses 101 to 104, four in all. 65535 to 0 is a wrap, not a loss. 12 before 11
    // still counts one lost, and a repeated 11 counts none. Sequence 0 as the first packet is
    // valid. A 150 ms gap counts one jitter event.
    const TCase cases[] = {
        {"in order", {1, 2, 3, 4}, 0, 0},
        {"gap of four", {100, 105}, 4, 0},
        {"wrap", {65534, 65535, 0, 1}, 0, 0},
        {"late packet", {10, 12, 11, 13}, 1, 0},
        {"repeated packet", {10, 11, 11, 12}, 0, 0},
        {"first packet is sequence 0", {0, 1}, 0, 0},
        {"pause of 150 ms", {1, 2, -3}, 0, 1},
    };
    for (const TCase& c : cases) {
        // A new answered call for each case, so its statistics start from zero.
        session = Answered();
        for (int32_t sequence : c.Sequences) {
            // Time moves before each packet, including the first, so the gaps are measured between
            // arrivals on the manual clock.
            time.Source.Advance(sequence < 0 ? 150 : 20);
            // A negative entry marks the pause; its magnitude is the sequence number.
            Feed(RtpPacket(static_cast<uint16_t>(sequence < 0 ? -sequence : sequence)));
        }
        const TRtpReceiveStatistics statistics = session->GetReceiveStatistics();
        EXPECT_EQ(statistics.LostPackets, c.Lost) << c.Name;
        EXPECT_EQ(statistics.JitterEvents, c.Jitter) << c.Name;
        EXPECT_EQ(statistics.PacketsReceived, c.Sequences.size()) << c.Name;
    }
}

TEST_F(InviteSessionRtpTest, ARealDatagramFromTheFarEndReachesTheOwner) {
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
    session->OnData = [&](CSession*, const uint8_t*, const TMediaDescriptor& descriptor) {
        std::lock_guard guard(lock);
        // Only an audio packet (kind 1) of 172 bytes, header included, is counted, so the test
        // checks the whole datagram and not only that one arrived.
        count += descriptor.Kind == 1 && descriptor.Length == 172 ? 1 : 0;
        arrived.notify_all();
    };
    // This time the packet goes through the session's real socket from peer, whose port matches
    // the far end in PeerSdp.
    peer.SendTo(session->GetLocalPort(CSipInviteSession::SLOT_AUDIO), RtpPacket(1));
    std::unique_lock guard(lock);
    // The wait only guards against a hang; the count is what is checked.
    arrived.wait_for(guard, std::chrono::seconds(10), [&] { return count > 0; });
    EXPECT_EQ(count, 1);
}

TEST_F(InviteSessionRtpTest, AudioGoesToTheFarEndAsGiven) {
    const std::vector<uint8_t> packet = RtpPacket(3, 480);
    ASSERT_TRUE(Send(packet));
    // The packet reaches the far end byte for byte, and the audio slot counts it as sent.
    EXPECT_EQ(peer.Receive(), packet);
    EXPECT_EQ(session->GetPacketsSent(CSipInviteSession::SLOT_AUDIO), 1u);
}

// A digit replaces five audio frames with telephone events in the audio stream: the
// far end's event payload type, the frames' own sequence numbers and SSRC, the first
// frame's timestamp for all five.
TEST_F(InviteSessionRtpTest, DtmfEventsFollowTheAudioStream) {
    struct TExpected {
        bool Marker;
        bool End;
        uint16_t Duration;
    };
    // Only the first event has the marker bit. The duration grows 320, 640, 960, then the last
    // value is sent twice with the end bit.
    const TExpected expected[] = {
        {true, false, 320}, {false, false, 640}, {false, false, 960},
        {false, true, 960}, {false, true, 960},
    };
    CSystemMessage notify;
    notify.EventType = 3;
    notify.SetParam("dtmf", "#");
    ASSERT_TRUE(session->Notify(&notify));
    for (uint16_t i = 0; i < 6; ++i)
        Send(RtpPacket(static_cast<uint16_t>(50 + i), 8000u + 160u * i, 0x01000000));
    for (uint16_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> packet = peer.Receive();
        // 16 bytes are the header plus a 4-byte event: byte 12 is the event code (11 for "#"), the
        // top bit of byte 13 is the end flag, and bytes 14-15 are the duration, big-endian.
        ASSERT_EQ(packet.size(), 16u) << i;
        TRtpHeader header;
        ASSERT_TRUE(ParseRtpHeader(packet.data(), packet.size(), header));
        EXPECT_EQ(header.PayloadType, 96) << i;
        EXPECT_EQ(header.Marker, expected[i].Marker) << i;
        EXPECT_EQ(header.Sequence, 50 + i) << i;
        EXPECT_EQ(header.Timestamp, 8000u) << i;
        EXPECT_EQ(header.Ssrc, 0x01000000u) << i;
        EXPECT_EQ(packet[12], 11) << i;
        EXPECT_EQ((packet[13] & 0x80) != 0, expected[i].End) << i;
        EXPECT_EQ(ReadBigEndian16(packet.data() + 14), expected[i].Duration) << i;
    }
    // After five events the sixth frame goes out as a normal 172-byte audio packet.
    EXPECT_EQ(peer.Receive().size(), 172u);  // audio resumes
}

TEST_F(InviteSessionRtpTest, NoTelephoneEventOfferedSendsNoEvents) {
    // This call's far end offers no telephone-event, as the log line checked below shows.
    session = Incoming(Invite("", PeerSdp(peer.Port, "1", "127.0.0.1", -1)));
    CSystemMessage params;
    SetAnswerParams(params);
    ASSERT_TRUE(session->Accept(&params));
    ASSERT_TRUE(Receive(*session, SipRequest("ACK", "z9hG4bKack1", "call-1", 1)));
    CSystemMessage notify;
    notify.EventType = 3;
    notify.SetParam("dtmf", "5");
    ASSERT_TRUE(session->Notify(&notify));
    ASSERT_TRUE(Send(RtpPacket(1)));
    // The digit is dropped and the audio frame goes out unchanged; the reason appears in the log.
    EXPECT_EQ(peer.Receive().size(), 172u);
    EXPECT_NE(factory.LogText().find("offered no telephone-event"), std::string::npos);
}

TEST_F(InviteSessionRtpTest, NothingIsSentToAnAddressThatCannotReceive) {
    struct TCase {
        std::string Name;
        std::string Sdp;
    };
    const TCase cases[] = {
        {"held (0.0.0.0)", PeerSdp(peer.Port, "1", "0.0.0.0")},
        {"port 0", PeerSdp(0)},
        {"IPv6", "v=0\r\no=- 42 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\nm=audio " +
                     std::to_string(peer.Port) + " RTP/AVP 0\r\n"},
    };
    for (const TCase& c : cases) {
        session = Incoming(Invite("", c.Sdp));
        CSystemMessage params;
        SetAnswerParams(params);
        ASSERT_TRUE(session->Accept(&params)) << c.Name;
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(Send(RtpPacket(static_cast<uint16_t>(i)))) << c.Name;
        EXPECT_FALSE(peer.Pending()) << c.Name;
    }
    // One log line per run of failures, not one per packet.
    const std::string log = factory.LogText();
    size_t lines = 0;
    for (size_t at = log.find("no valid destination"); at != std::string::npos;
         at = log.find("no valid destination", at + 1))
        ++lines;
    // Three cases give three log lines: one for each run of ten failed sends.
    EXPECT_EQ(lines, 3u);
}
