// Per-packet cost of a call's RTP path: sending a packet through the session to the far
// end's socket on 127.0.0.1, and the receive checks, statistics and hand-over to the
// owner. operator new is replaced in this program to count heap allocations per packet;
// both figures should read 0. Codec work is the controller's and is measured elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_RtpPortBroker.h"
#include "C_SdpSession.h"
#include "C_SipInviteSession.h"
#include "C_SipMessage.h"
#include "C_SystemMessage.h"
#include "C_UDPSocket.h"
#include "DateTime.h"
#include "I_MessageTransport.h"
#include "RtpPacket.h"
#include "SipTransactionFactory.h"

namespace {
// Total of counted allocations; relaxed increments are enough because only the thread that counts
// also reads the total, before and after its loop in Measure.
std::atomic<uint64_t> g_Allocations{0};
// Only the measuring thread counts: the program's other threads (the logger, a socket's
// receive thread) allocate on their own schedule and are not on the packet's path.
thread_local bool t_Counting = false;

// Shared body of both replaced operator new forms: it counts only while the calling thread has
// t_Counting set, then takes the block from malloc. A request for 0 bytes asks malloc for 1, so
// each new still gets its own block, and a null from malloc becomes std::bad_alloc, as the
// standard operator new requires.
void* CountedAllocate(std::size_t size) {
    if (t_Counting) g_Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
}  // namespace

// Replacing the global operator new sends every scalar heap allocation in the program through the
// counter, including those made by strings and containers inside the session code.
void* operator new(std::size_t size) {
    return CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocate(size);
}
// Each delete form pairs with the malloc in CountedAllocate and hands the block to free; the sized
// forms ignore the size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Message transport that takes every message and reports success, so the SIP messages the session
// sends during call set-up go nowhere.
class TNullTransport : public IMessageTransport {
public:
    bool SendProtocolMessage(int32_t, CMessage*) override { return true; }
    bool SendKeepAlive(const std::string&, uint16_t) override { return true; }
    std::string GetTransportError() override { return {}; }
};

// Factory that gives the session what it asks of its surroundings: the null transport, a port
// broker, the loopback address, and UDP sockets the factory owns.
class TBenchFactory : public CFactory {
public:
    // The broker's base port is spread by process id: for pid 12345, 12345 % 3000 is 345, giving
    // 30000 + 345 × 4 = 31380; bases run from 30000 to 41996 in steps of 4. With the manual clock,
    // the system clock moves only when DoClock is called.
    TBenchFactory() : Broker(static_cast<uint16_t>(30000 + (getpid() % 3000) * 4)) {
        SetManualClock(true);
    }
    ~TBenchFactory() override {
        // The owned sockets are destroyed before DestroyAll tears down the factory's other
        // objects.
        Sockets.clear();
        DestroyAll();
    }
    IMessageTransport* GetMessageTransport(int) override { return &Transport; }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        // Only protocol 1 gets a transaction; every other protocol gets null.
        if (protocol != 1) return nullptr;
        std::string error;
        return NewSipTransaction(diagId, request, direction, error);
    }
    CRtpPortBroker* GetRtpPortBroker() override { return &Broker; }
    std::string GetLocalAddressFor(const std::string&) override { return "127.0.0.1"; }
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override {
        // Each socket gets a new id and the receive lock the caller passes; if binding fails, the
        // unique_ptr frees the socket and the caller gets null.
        auto socket = std::make_unique<CUDPSocket>(NewId(), lock);
        if (!socket->SetBinding(address, port)) return nullptr;
        socket->SetDatagramHandler(onDatagram);
        socket->SetErrorHandler(onError);
        Sockets.push_back(std::move(socket));
        // The factory keeps ownership; the raw pointer stays valid until ReleaseUdpSocket is
        // called for it or the factory is destroyed.
        return Sockets.back().get();
    }
    bool ReleaseUdpSocket(CUDPSocket* socket) override {
        // Destroys the matching socket. A pointer the factory does not hold removes nothing, and
        // the call still reports true.
        std::erase_if(Sockets, [socket](const auto& held) { return held.get() == socket; });
        return true;
    }
    TNullTransport Transport;
    CRtpPortBroker Broker;
    std::vector<std::unique_ptr<CUDPSocket>> Sockets;
};

// The far end's socket, which takes the packets and never reads them.
uint16_t BindFarEnd(int& fd) {
    // Binding port 0 on loopback lets the kernel choose a free port, and getsockname reads it
    // back.
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The port, in host order, is the one the INVITE's SDP advertises, so the session's RTP is
    // sent to this socket.
    return ntohs(address.sin_port);
}

// Content-Length is computed from the SDP string, so the decoder finds the exact end of the body.
std::string InviteText(uint16_t port) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio " +
        std::to_string(port) + " RTP/AVP 0\r\n";
    return "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKbench\r\n"
           "From: <sip:100@127.0.0.1>;tag=f\r\nTo: <sip:200@127.0.0.1>\r\n"
           "Call-ID: bench-call\r\nCSeq: 1 INVITE\r\nContact: <sip:100@127.0.0.1>\r\n"
           "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

struct TResult {
    double NanosecondsPerPacket = 0;
    double AllocationsPerPacket = 0;
};

// Runs step once per packet index, with counting switched on only around the loop, and returns the
// mean nanoseconds and heap allocations per packet.
template <typename TStep>
TResult Measure(int packets, TStep step) {
    const uint64_t before = g_Allocations.load();
    const auto start = std::chrono::steady_clock::now();
    t_Counting = true;
    for (int i = 0; i < packets; ++i)
        step(i);
    t_Counting = false;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Example: 20000 packets and 0 new allocations give 0.0 per packet; 20000 allocations would
    // give 1.0.
    const uint64_t allocations = g_Allocations.load() - before;
    return {std::chrono::duration<double, std::nano>(elapsed).count() / packets,
            static_cast<double>(allocations) / packets};
}

}  // namespace

int main() {
    constexpr int kPackets = 20000;
    TBenchFactory factory;
    int farEnd = -1;
    const uint16_t farEndPort = BindFarEnd(farEnd);
    CSipMessage invite;
    // The remote address, port and direction are set by hand because no transport delivered this
    // INVITE.
    invite.Decode(InviteText(farEndPort));
    invite.RemoteAddress = "127.0.0.1";
    invite.RemotePort = 5060;
    invite.Direction = DIRECTION_INCOMING;
    auto session = std::make_unique<CSipInviteSession>(factory.NewId());
    session->InitSession(&invite);
    session->SetConnectionEvent();
    // The session takes the call on its next tick.
    TManualTimeSource time;
    // The manual source is installed before ticking; five 20 ms advances make 100 ms, each
    // followed by one DoClock.
    SetTimeSource(&time);
    for (int i = 0; i < 5; ++i) {
        time.Advance(20);
        factory.GetSystemClock()->DoClock();
    }
    CSystemMessage answer;
    answer.SetParam("contact", "200@127.0.0.1:5060");
    // The answer's SDP, built by BuildOffer, offers payload type 0, the same one the INVITE
    // offered.
    answer.SetParam("party_sdp", BuildOffer({0}));
    // If Accept fails, the program exits with status 1 before any measurement.
    if (!session->Accept(&answer)) {
        std::printf("call set-up failed: %s\n", session->GetLastError().c_str());
        return 1;
    }
    uint64_t delivered = 0;
    // Counts each packet the receive path hands to the owner through OnData.
    session->OnData = [&delivered](CSession*, const uint8_t*, const TMediaDescriptor&) {
        ++delivered;
    };
    // Each pass rewrites the header with sequence i and timestamp 160 × i: packet 3 carries
    // sequence 3 and timestamp 480, and all 20000 sequence numbers fit in 16 bits.
    uint8_t packet[172] = {};
    const TMediaDescriptor descriptor{sizeof packet, 1, 0};
    int sent = 0;
    const TResult send = Measure(kPackets, [&](int i) {
        WriteRtpHeader(packet, 0, false, static_cast<uint16_t>(i), 160u * i, 0x01000000);
        // Each send that returns true is counted, and the total decides the exit status below.
        sent += session->SendData(packet, descriptor) ? 1 : 0;
    });
    const std::string source = "127.0.0.1";
    const TResult receive = Measure(kPackets, [&](int i) {
        WriteRtpHeader(packet, 0, false, static_cast<uint16_t>(i), 160u * i, 0x01000000);
        // The same buffer is presented as if it came from the far end's address and port, with
        // sequence numbers running from 0 again.
        session->ProcessRtpAudioPacket(source, farEndPort, packet, sizeof packet);
    });
    std::printf("Send, session to socket: %.0f ns per packet, allocations per packet: %g\n",
                send.NanosecondsPerPacket, send.AllocationsPerPacket);
    std::printf("Receive, checks to owner: %.0f ns per packet, allocations per packet: %g\n",
                receive.NanosecondsPerPacket, receive.AllocationsPerPacket);
    std::printf("Packets sent: %d of %d\n", sent, kPackets);
    std::printf("Packets handed to the owner: %llu of %d\n",
                static_cast<unsigned long long>(delivered), kPackets);
    // The session is destroyed while the manual time source it was ticked with is still installed.
    session.reset();
    SetTimeSource(nullptr);
    close(farEnd);
    if (sent != kPackets) return 1;
    // Exit status 0 only when every packet was sent and neither loop allocated.
    return send.AllocationsPerPacket == 0.0 && receive.AllocationsPerPacket == 0.0 ? 0 : 1;
}
