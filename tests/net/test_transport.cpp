// The user agent's SIP transport over loopback: initialisation and its retry while there
// is no network, the choice of the next free port (and no other port when the address
// cannot be bound at all), the receive path into the SIP
// interface (malformed datagrams included), sending with its dumps, host names through
// the resolver's cache, and the keep-alive. Name resolution itself, sockets and the
// registry have their own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "C_SipMessage.h"
#include "NetTestSupport.h"
#include "TransportTestSupport.h"

namespace {

// A request the stack would send, addressed to the peer.
std::unique_ptr<CSipMessage> OutgoingTo(const std::string& host, uint16_t port,
                                        const std::string& body = "") {
    auto message = std::make_unique<CSipMessage>();
    message->MessageType = 1;
    message->Method = METHOD_MESSAGE;
    message->RequestUri = ParseSipUri("sip:200@127.0.0.1");
    message->RemoteAddress = host;
    message->RemotePort = port;
    message->SetHeader(HDR_VIA, "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKt1");
    message->SetHeader(HDR_CALL_ID, "c1");
    message->SetHeader(HDR_CSEQ, "1 MESSAGE");
    // Content-Type image/jpg marks the body as a picture, which the dump skips while it is still
    // sent.
    if (!body.empty()) message->SetHeader(HDR_CONTENT_TYPE, "image/jpg");
    message->SetHeader(HDR_CONTENT_LENGTH, std::to_string(body.size()));
    message->Body = body;
    // Encode fills RawText, which the tests compare with what the peer receives.
    message->Encode();
    return message;
}

// The Via port is the sender's own port, so an answer to this request goes back to the test peer.
std::string Register(const std::string& callId, uint16_t fromPort) {
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(fromPort) +
           ";branch=z9hG4bKreg1\r\n"
           "From: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " +
           callId +
           "\r\nCSeq: 1 REGISTER\r\nContact: <sip:100@127.0.0.1>\r\n"
           "Content-Length: 0\r\n\r\n";
}

// With no network, Init leaves the status at NO_NETWORK; Start still succeeds, but sends fail with
// a readable error.
TEST(Transport, WithoutNetworkItRetriesEveryFiveSecondsUntilItBinds) {
    TTransportFactory factory;
    factory.NetworkUp = false;
    TLoopbackTransport* transport = factory.MakeTransport();
    EXPECT_EQ(transport->GetName(), "SIP transport");
    EXPECT_TRUE(factory.HasLog("Init..."));
    EXPECT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_NO_NETWORK);
    EXPECT_TRUE(transport->Start());
    auto message = OutgoingTo("127.0.0.1", 9);
    EXPECT_FALSE(transport->SendProtocolMessage(0, message.get()));
    EXPECT_EQ(transport->GetLastError(), "network not available");
    std::string text;
    EXPECT_FALSE(transport->GetStatusText(text));
    EXPECT_EQ(text, "network not available");
    // The entity ticks every 500 ms (25 ticks of the 20 ms clock).
    factory.NetworkUp = true;
    // 225 ticks are 4.5 s, which is not yet enough; the next 25 ticks reach 5 s, where the retry
    // binds.
    factory.Tick(25 * 9);
    EXPECT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_NO_NETWORK);
    factory.Tick(25);
    EXPECT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_OK);
    EXPECT_TRUE(transport->GetStatusText(text));
    EXPECT_NE(transport->GetBoundPort(), 0);
}

TEST(Transport, BusyPortIsSkippedForTheNextFreeOne) {
    // The transport is asked to begin at the busy port, so it must log that port and then move to
    // the next one.
    TUdpPeer busy;  // holds 127.0.0.1:<port>
    TTransportFactory factory;
    TLoopbackTransport* transport = factory.MakeTransport(busy.Port());
    ASSERT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_OK);
    EXPECT_GT(transport->GetBoundPort(), busy.Port());
    EXPECT_TRUE(
        factory.HasLog("GetUdpSocketInstance - begin with port:" + std::to_string(busy.Port())));
    EXPECT_TRUE(factory.HasLog("GetUdpSocketInstance - Now trying port:" +
                               std::to_string(busy.Port() + 1)));
}

TEST(Transport, AnAddressThatCannotBeBoundIsNotRetriedOnEveryPort) {
    TTransportFactory factory;
    // A documentation address no interface of the machine has: every port fails alike.
    TLoopbackTransport* transport = factory.MakeTransport(6000, "192.0.2.1");
    EXPECT_EQ(transport->GetTransportStatus(), TRANSPORT_STATUS_NO_SOCKET);
    const std::string log = factory.LogText();
    const std::string trying = "GetUdpSocketInstance - Now trying port:";
    size_t tries = 0;
    for (size_t at = log.find(trying); at != std::string::npos; at = log.find(trying, at + 1))
        ++tries;
    // Exactly one "Now trying" line: after the first port and one more fail alike, it gives up
    // instead of walking every port.
    EXPECT_EQ(tries, 1U);
    EXPECT_TRUE(factory.HasLog("GetUdpSocketInstance - giving up: "));
}

TEST(Transport, ReceivedRequestReachesTheSipInterfaceAndItsAnswerGoesBack) {
    TTransportFactory factory;
    TLoopbackTransport* transport = factory.MakeTransport();
    ASSERT_TRUE(transport->Start());
    TUdpPeer peer;
    // The garbage datagram is counted as received and logs a decoding error but gets no answer, so
    // 2 datagrams are received and only the 100 Trying is sent.
    peer.SendTo(transport->GetBoundPort(), "garbage\r\n\r\n");
    peer.SendTo(transport->GetBoundPort(), Register("reg-t1", peer.Port()));
    const std::string answer = peer.Receive();
    EXPECT_EQ(answer.rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << answer;
    EXPECT_EQ(transport->GetPacketsReceived(), 2u);
    EXPECT_EQ(transport->GetPacketsSent(), 1u);
    EXPECT_EQ(factory.Sip->GetSessionCount(2), 1);
    EXPECT_TRUE(factory.HasLog("#### SIP processing time: "));
    EXPECT_TRUE(factory.HasLog("sip decoding error: "));
}

TEST(Transport, DatagramDuringAnUpdateIsDropped) {
    TTransportFactory factory;
    TLoopbackTransport* transport = factory.MakeTransport();
    ASSERT_TRUE(transport->Start());
    // While an update is running, received messages are refused; after Stop they are refused for a
    // different reason.
    transport->SetCrudStatus(CRUD_STATUS_UPDATING);
    auto message = std::make_unique<CSipMessage>();
    message->RawText = Register("reg-t2", 5060);
    EXPECT_FALSE(transport->ReceiveMessage(std::move(message)));
    EXPECT_EQ(transport->GetLastError(), "interface crud action executing");
    transport->SetCrudStatus(CRUD_STATUS_WORKING);
    transport->Stop();
    message = std::make_unique<CSipMessage>();
    EXPECT_FALSE(transport->ReceiveMessage(std::move(message)));
    EXPECT_EQ(transport->GetLastError(), "interface not running");
}

TEST(Transport, SendingWhileStoppedStartsItAndDumpsSkipPictures) {
    TTransportFactory factory(3);
    TLoopbackTransport* transport = factory.MakeTransport();
    TUdpPeer peer;
    auto message = OutgoingTo("127.0.0.1", peer.Port());
    // Sending on a stopped transport starts it first.
    ASSERT_TRUE(transport->SendProtocolMessage(0, message.get()));
    EXPECT_TRUE(transport->IsRunning());
    EXPECT_EQ(peer.Receive(), message->RawText);
    EXPECT_TRUE(factory.HasLog(">>>>>>>>>>>> OUTGOING SIP MESSAGE >>>>>>>>>>>>"));
    auto picture = OutgoingTo("127.0.0.1", peer.Port(), "JPEGDATA");
    ASSERT_TRUE(transport->SendProtocolMessage(0, picture.get()));
    EXPECT_EQ(peer.Receive(), picture->RawText);
    EXPECT_FALSE(factory.HasLog("JPEGDATA")) << "a picture is sent but never dumped";
    // The keep-alive is the bare text KALIVE.
    EXPECT_TRUE(transport->SendKeepAlive("127.0.0.1", peer.Port()));
    EXPECT_EQ(peer.Receive(), "KALIVE");
}

TEST(Transport, HostNameIsResolvedInTheBackgroundAfterAFirstFailure) {
    TTransportFactory factory;
    TLoopbackTransport* transport = factory.MakeTransport();
    ASSERT_TRUE(transport->Start());
    TUdpPeer peer;
    auto message = OutgoingTo("localhost", peer.Port());
    // The first send to a host name fails because the resolver's cache is still empty; the name is
    // then resolved in the background.
    EXPECT_FALSE(transport->SendProtocolMessage(0, message.get()));
    EXPECT_TRUE(
        factory.HasLog("SIP message sending failure -> destination host localhost not "
                       "resolved"));
    // Wait (bounded) for the resolver thread to fill its cache.
    CDNSthread::TCachedIp entry;
    // Polls every 10 ms, at most 500 times, for up to 5 s in all.
    for (int i = 0; i < 500; ++i) {
        if (factory.GetDnsResolver()->GetCachedIp("localhost", entry) && !entry.Address.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(entry.Address.empty()) << "localhost did not resolve";
    // The same message now goes out using the cached address.
    EXPECT_TRUE(transport->SendProtocolMessage(0, message.get()));
    EXPECT_EQ(peer.Receive(), message->RawText);
}

}  // namespace
