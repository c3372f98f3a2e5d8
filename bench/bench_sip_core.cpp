// The SIP core under load, in process on loopback:
// - BM_ReceiveResponse: datagrams handed to the SIP transport as its socket's receive
//   thread does (holding the system lock), decoded, dispatched to the session by Call-ID
//   and to its INVITE client transaction by branch, and turned into a session event.
//   Items per second are received messages per second.
// - BM_ReceiveInDialogRequest: INFO requests of an established call, each with a new
//   branch, so each makes a server transaction and an answer sent on loopback; one
//   transaction tick every 5 messages keeps about 100 transactions alive.
// - BM_TransactionTick: one 200 ms transaction tick (ten ticks of the 20 ms system clock)
//   with 100 live client transactions retransmitting on their schedule.
// Answers and retransmissions go to a local socket that is never read.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_NetworkInterface.h"
#include "C_SIPInterface.h"
#include "C_SIPSession.h"
#include "C_SIPTransaction.h"
#include "C_SystemMessage.h"
#include "C_UDPSocket.h"
#include "C_VevevaderVIDivTransport.h"
#include "DateTime.h"
#include "SipTransactionFactory.h"

namespace {

// A bound socket on 127.0.0.1 that nobody reads: the kernel drops what overflows it.
class TSink {
public:
    // Binding port 0 lets the kernel choose a free loopback port; Port keeps it in host order as
    // the destination for answers and retransmissions.
    TSink() {
        FHandle = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FHandle, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&local), &length);
        Port = ntohs(local.sin_port);
    }
    // Closing the socket here ties its life to the benchmark body that declared the sink.
    ~TSink() { ::close(FHandle); }
    uint16_t Port = 0;

private:
    int FHandle = -1;
};

// Transport whose address choice is loopback and whose random port choice returns 0.
class TBenchTransport : public CVevevaderVIDivTransport {
public:
    explicit TBenchTransport(int32_t id) : CVevevaderVIDivTransport(id) {}
    // The derived destructor shuts the transport down itself before the base class is destroyed.
    ~TBenchTransport() override { ShutdownTransport(); }

protected:
    std::string GetBestAddress() override { return "127.0.0.1"; }
    uint16_t ChooseRandomPort() override { return 0; }
};

// Session that answers every incoming request with 200 OK on that request's transaction, and
// passes each response to DispatchResponseClass.
class TBenchSession : public CSIPSession {
public:
    TBenchSession(int32_t id, uint8_t method) : CSIPSession(id) { SessionMethod = method; }
    // DestroySession runs in the derived destructor, while this class's overrides are still in
    // effect.
    ~TBenchSession() override { DestroySession(); }
    uint8_t GetSessionType() override { return 1; }

protected:
    bool ProcessIncomingRequest(CMessage&, CTransaction* transaction) override {
        return SendResponse("200", "OK", transaction);
    }
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) override {
        return DispatchResponseClass(response);
    }
};

class TBenchInterface : public CSIPInterface {
public:
    explicit TBenchInterface(int32_t id) : CSIPInterface(id) {}
    // Each offered session gets a server-connection handler that accepts it with a fixed contact,
    // but only when the code is 1; the connection event is then raised on the session.
    bool ProcessIncomingSession(CSession* session) override {
        session->OnServerConnection = [](CSession* offered, int32_t code, CSystemMessage*) {
            CSystemMessage params;
            params.SetParam("contact", "200@127.0.0.1:5060");
            if (code == 1) offered->Accept(&params);
        };
        session->SetConnectionEvent();
        return true;
    }

protected:
    // Each INVITE session the interface makes is a TBenchSession with a new id from the factory.
    std::unique_ptr<CSession> CreateInviteSession() override {
        return std::make_unique<TBenchSession>(Factory()->NewId(), METHOD_INVITE);
    }
};

class TBenchFactory : public CFactory {
public:
    TBenchFactory()
        : Registry([](std::vector<TInterfaceAddress>& list) {
              list = {{"lo", 1, "127.0.0.1", 8, true, true, true}};
              return true;
          }) {
        // With the manual clock and the factory's own time source, time moves only in
        // TransactionTick. The registry is started, then the SIP interface, then the transport.
        SetManualClock(true);
        SetTimeSource(&Time);
        Registry.Init();
        Sip = std::make_unique<TBenchInterface>(NewId());
        Sip->InitSessionLists();
        Sip->Start();
        Transport = std::make_unique<TBenchTransport>(NewId());
        Transport->Init();
        Transport->Start();
    }
    ~TBenchFactory() override {
        // Teardown runs in reverse order: transport, SIP interface, the factory's other objects,
        // and last the time source.
        Transport.reset();
        Sip.reset();
        DestroyAll();
        SetTimeSource(nullptr);
    }
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override {
        // Sockets come from the registry; if binding fails, the socket is handed back so the
        // registry does not keep it.
        CUDPSocket* socket = Registry.GetUdpSocket(address, port, lock);
        if (!socket) return nullptr;
        if (!socket->SetBinding(address, port)) {
            Registry.DropUDPSocket(socket);
            return nullptr;
        }
        socket->SetDatagramHandler(onDatagram);
        socket->SetErrorHandler(onError);
        return socket;
    }
    bool ReleaseUdpSocket(CUDPSocket* socket) override {
        // A null socket counts as released; otherwise the registry's answer is returned.
        return !socket || Registry.DropUDPSocket(socket);
    }
    bool IsNetworkAvailable() override { return true; }
    // Only index 0 has an address; any other index gets an empty string.
    std::string GetLocalAddress(int32_t index) override { return index == 0 ? "127.0.0.1" : ""; }
    CProtocolInterface* GetProtocolInterface(int type) override {
        return type == 1 ? Sip.get() : nullptr;
    }
    CTransport* GetTransport(int type) override { return type == 1 ? Transport.get() : nullptr; }
    IMessageTransport* GetMessageTransport(int type) override { return GetTransport(type); }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        std::string error;
        // Only protocol 1 gets a transaction.
        return protocol == 1 ? NewSipTransaction(diagId, request, direction, error) : nullptr;
    }
    // One transaction tick: ten ticks of the system clock, 200 ms of time.
    void TransactionTick() {
        // Each pass adds 20 ms and runs one clock tick: ten passes make 200 ms.
        for (int i = 0; i < 10; ++i) {
            Time.Advance(20);
            GetSystemClock()->DoClock();
        }
    }
    // Hands a datagram to the transport as its socket's receive thread does.
    void Deliver(const std::string& text, uint16_t fromPort) {
        std::lock_guard guard(GetSystemLock());
        Transport->HandleUdpPacket(0, "127.0.0.1", static_cast<int32_t>(text.size()),
                                   reinterpret_cast<const uint8_t*>(text.data()), fromPort);
    }

    TManualTimeSource Time;
    CNetworkInterface Registry;
    std::unique_ptr<TBenchInterface> Sip;
    std::unique_ptr<TBenchTransport> Transport;
};

// The INVITE's Via and Contact carry the given port, so answers to it go there; Content-Length
// counts the SDP.
std::string Invite(uint16_t port, const std::string& callId) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\nm=audio 7000 RTP/AVP 0\r\n";
    return "INVITE sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(port) + ";branch=z9hG4bKinv\r\nFrom: <sip:100@127.0.0.1>;tag=a\r\n" +
           "To: <sip:200@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:100@127.0.0.1:" + std::to_string(port) +
           ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n\r\n" + sdp;
}

void BM_ReceiveResponse(benchmark::State& state) {
    TSink sink;
    TBenchFactory factory;
    CSession* session = nullptr;
    {
        // The outgoing call is set up under the system lock; its remote port is the sink's, so the
        // INVITE and its retransmissions go to the sink.
        std::lock_guard guard(factory.GetSystemLock());
        session = factory.Sip->GetSession(1, nullptr);
        CSystemMessage params;
        params.SetParam("remote_ip", "127.0.0.1");
        params.SetParam("remote_port", std::to_string(sink.Port));
        params.SetParam("from", "100@127.0.0.1");
        params.SetParam("to", "200@127.0.0.1");
        params.SetParam("contact", "100@127.0.0.1:5060");
        session->Connect(&params, "", "");
    }
    factory.TransactionTick();  // the INVITE goes out
    auto* sipSession = static_cast<CSIPSession*>(session);
    auto* transaction = static_cast<CSIPTransaction*>(
        static_cast<TBenchSession*>(sipSession)->GetCurrentTransaction());
    // The 180 must match the INVITE: its Via copies the request's top Via and so its branch, and
    // From carries the session's local tag. Call-ID and CSeq are copied from the session and the
    // request, so dispatch finds the session by Call-ID and the transaction by branch.
    const std::string ringing =
        "SIP/2.0 180 Ringing\r\nVia: " + transaction->GetRequest()->GetTopVia() +
        "\r\nFrom: <sip:100@127.0.0.1>;tag=" + sipSession->GetLocalTag() +
        "\r\nTo: <sip:200@127.0.0.1>;tag=b\r\nCall-ID: " + sipSession->GetCallId() +
        "\r\nCSeq: " + transaction->GetRequest()->GetHeader(HDR_CSEQ) +
        "\r\nContent-Length: 0\r\n\r\n";
    // The same 180 is delivered on every iteration, and each delivery is decoded and dispatched in
    // full.
    for (auto _ : state)
        factory.Deliver(ringing, sink.Port);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // After the loop the transaction must be in the proceeding state, which shows the 180s reached
    // it; otherwise the run is marked as an error.
    if (transaction->GetStatus() != TS_PROCEDING) state.SkipWithError("response not processed");
}
BENCHMARK(BM_ReceiveResponse)->Unit(benchmark::kMicrosecond);

void BM_ReceiveInDialogRequest(benchmark::State& state) {
    TSink sink;
    TBenchFactory factory;
    // One tick after the INVITE lets the offered call be accepted. The INFO requests below reuse
    // its Call-ID and From tag.
    factory.Deliver(Invite(sink.Port, "bench-call"), sink.Port);
    factory.TransactionTick();  // offered and accepted
    const std::string head = "INFO sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(sink.Port) + ";branch=z9hG4bKinfo";
    const std::string tail =
        "\r\nFrom: <sip:100@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.1>;tag=b\r\n"
        "Call-ID: bench-call\r\nCSeq: 2 INFO\r\nContent-Length: 0\r\n\r\n";
    int64_t count = 0;
    for (auto _ : state) {
        // The count is appended to the branch (z9hG4bKinfo0, z9hG4bKinfo1, …), so each INFO starts
        // a new server transaction. A tick runs after the 5th, 10th and every later fifth message.
        factory.Deliver(head + std::to_string(count) + tail, sink.Port);
        if (++count % 5 == 0) factory.TransactionTick();
    }
    // count equals the number of iterations, so items per second are INFO requests per second.
    state.SetItemsProcessed(count);
}
BENCHMARK(BM_ReceiveInDialogRequest)->Unit(benchmark::kMicrosecond);

void BM_TransactionTick(benchmark::State& state) {
    TSink sink;
    TBenchFactory factory;
    // The argument is the number of live transactions, 100 as registered below.
    const int live = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<CTransaction>> transactions;
    // Drops transactions that have terminated or failed, then tops the list up to live with new
    // REGISTER client transactions addressed to the sink.
    auto refill = [&] {
        for (auto& transaction : transactions)
            if (transaction &&
                (transaction->IsTerminated() ||
                 static_cast<CSIPTransaction*>(transaction.get())->GetStatus() == TS_FAILED))
                transaction.reset();
        // Removing the reset slots makes the size count only the transactions still held.
        std::erase(transactions, nullptr);
        while (static_cast<int>(transactions.size()) < live) {
            CSipMessage request;
            request.MessageType = 1;
            request.Method = METHOD_REGISTER;
            request.RequestUri = ParseSipUri("sip:127.0.0.1");
            request.RemoteAddress = "127.0.0.1";
            request.RemotePort = sink.Port;
            request.SetHeader(HDR_VIA, "SIP/2.0/UDP 127.0.0.1:5060");
            // Call-IDs are numbered by the current list size, so they repeat across refills: with
            // 98 kept, the new ones are tick-98 and tick-99.
            request.SetHeader(HDR_CALL_ID, "tick-" + std::to_string(transactions.size()));
            request.SetHeader(HDR_CSEQ, "1 REGISTER");
            request.SetHeader(HDR_CONTENT_LENGTH, "0");
            transactions.emplace_back(factory.CreateTransaction(0, 1, &request, 0));
            // Start is called on each new client transaction, which then retransmits on its own
            // schedule during later ticks.
            transactions.back()->Start();
        }
    };
    refill();
    int64_t ticks = 0;
    for (auto _ : state) {
        factory.TransactionTick();
        // Every 100 ticks, which is 20 s of clock time, refill runs with timing paused, so its
        // cost stays out of the tick figure.
        if (++ticks % 100 == 0) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(ticks);
    state.counters["live"] = live;
}
BENCHMARK(BM_TransactionTick)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
