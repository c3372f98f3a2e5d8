// Fixtures of the transport tests: a factory that hands out real loopback sockets from a
// registry of its own, a resolver, a small SIP interface and one transport; the user
// agent's transport bound to 127.0.0.1; and a plain UDP peer socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "C_DNSthread.h"
#include "C_NetworkInterface.h"
#include "C_SystemSettings.h"
#include "C_UDPSocket.h"
#include "C_VevevaderVIDivTransport.h"
#include "SipTransactionFactory.h"
#include "sip/SipTestSessions.h"
#include "support/TestSupport.h"

// The user agent's transport on 127.0.0.1 (or the test's address); the port is the
// test's (0: any free one).
class TLoopbackTransport : public CVevevaderVIDivTransport {
public:
    // The address and port are only stored here; the base transport reads them later through the
    // two overrides below.
    TLoopbackTransport(int32_t id, uint16_t port, std::string address = "127.0.0.1")
        : CVevevaderVIDivTransport(id), FPort(port), FAddress(std::move(address)) {}
    // Shuts down in the derived destructor, so the overrides of this class are still the ones in
    // effect while the shutdown runs.
    ~TLoopbackTransport() override { ShutdownTransport(); }
    void SetCrudStatus(uint8_t status) { Status = status; }
    // The address is read and dropped; port starts at 0, so if GetBinding leaves it untouched the
    // result is 0.
    uint16_t GetBoundPort() {
        std::string address;
        uint16_t port = 0;
        GetBinding(address, port);
        return port;
    }

protected:
    // Both overrides pin the base transport's choices to the test's values, so with port 0 the
    // bind asks for any free port.
    std::string GetBestAddress() override { return FAddress; }
    uint16_t ChooseRandomPort() override { return FPort; }

private:
    uint16_t FPort;
    std::string FAddress;
};

// Serves sockets from its own CNetworkInterface registry, which sees only loopback, and answers
// protocol and transport type 1 with its SIP interface and its single transport.
class TTransportFactory : public TTestFactory {
public:
    // `realClock`: the system clock runs on its own thread (the sipp tests, which run in
    // real time); otherwise the test ticks it.
    explicit TTransportFactory(int32_t verbosity = 1, bool realClock = false)
        : TTestFactory(true), Registry([](std::vector<TInterfaceAddress>& list) {
              // The fixed enumerator reports the loopback interface alone, so the registry never
              // offers another address.
              list = {{"lo", 1, "127.0.0.1", 8, true, true, true}};
              return true;
          }) {
        if (realClock) SetManualClock(false);
        if (CSystemSettings* settings = GetSystemSettings()) settings->Verbosity = verbosity;
        // The logger is attached before Init so that the registry's start-up lines already reach
        // the log.
        AttachLogger(&Registry);
        Registry.Init();
        Sip = std::make_unique<TTestSipInterface>(NewId());
        AttachLogger(Sip.get());
        Sip->InitSessionLists();
        Sip->Start();
    }
    // The transport goes first, then the SIP interface, then the resolver; Registry is destroyed
    // after this body, so sockets the transport releases on shutdown still find it.
    ~TTransportFactory() override {
        Transport.reset();
        Sip.reset();
        Resolver.reset();
    }

    // Creates (and initialises, not starts) the transport.
    TLoopbackTransport* MakeTransport(uint16_t port = 0, const std::string& address = "127.0.0.1") {
        // Replaces any earlier transport, whose destructor then shuts it down.
        Transport = std::make_unique<TLoopbackTransport>(NewId(), port, address);
        AttachLogger(Transport.get());
        Transport->Init();
        return Transport.get();
    }

    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override {
        CUDPSocket* socket = Registry.GetUdpSocket(address, port, lock);
        if (!socket) return nullptr;
        AttachLogger(socket);
        // On a failed bind the socket goes back to the registry and the caller gets null with the
        // reason in the last error; handlers are set only on sockets that bound.
        if (!socket->SetBinding(address, port)) {
            SetLastError("SetBinding failed -> " + socket->GetLastError());
            Registry.DropUDPSocket(socket);
            return nullptr;
        }
        socket->SetDatagramHandler(onDatagram);
        socket->SetErrorHandler(onError);
        return socket;
    }
    bool ReleaseUdpSocket(CUDPSocket* socket) override {
        // A null socket counts as released.
        return !socket || Registry.DropUDPSocket(socket);
    }
    // Tests clear NetworkUp to make the transport see the network as gone.
    bool IsNetworkAvailable() override { return NetworkUp; }
    // Only index 0 has an address; every other index yields empty text.
    std::string GetLocalAddress(int32_t index) override { return index == 0 ? "127.0.0.1" : ""; }
    bool IsLocalAddress(const std::string& address) override { return address == "127.0.0.1"; }
    CDNSthread* GetDnsResolver() override {
        // Made on the first request and kept until the factory is destroyed.
        if (!Resolver) Resolver = std::make_unique<CDNSthread>();
        return Resolver.get();
    }
    CProtocolInterface* GetProtocolInterface(int type) override {
        return type == 1 ? Sip.get() : nullptr;
    }
    CTransport* GetTransport(int type) override { return type == 1 ? Transport.get() : nullptr; }
    // The message transport is the same object as transport type 1.
    IMessageTransport* GetMessageTransport(int type) override { return GetTransport(type); }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        // Only protocol 1 gets a transaction; when NewSipTransaction fails, its error text becomes
        // the factory's last error.
        if (protocol != 1) return nullptr;
        std::string error;
        CTransaction* transaction = NewSipTransaction(diagId, request, direction, error);
        if (!transaction) SetLastError(error);
        return transaction;
    }
    // Substring search over the whole collected log text.
    bool HasLog(const std::string& text) { return LogText().find(text) != std::string::npos; }

    bool NetworkUp = true;
    CNetworkInterface Registry;
    std::unique_ptr<CDNSthread> Resolver;
    std::unique_ptr<TTestSipInterface> Sip;
    std::unique_ptr<TLoopbackTransport> Transport;
};

// A plain UDP socket on 127.0.0.1 that the test sends from and reads with a time-out.
class TUdpPeer {
public:
    TUdpPeer() {
        FHandle = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // sin_port stays 0 from the value-initialisation, so the kernel picks a free port, which
        // getsockname then reads back.
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FHandle, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&local), &length);
        FPort = ntohs(local.sin_port);
        // The five-second receive time-out is what makes Receive give up instead of blocking.
        timeval timeout{5, 0};
        ::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~TUdpPeer() { ::close(FHandle); }
    TUdpPeer(const TUdpPeer&) = delete;
    TUdpPeer& operator=(const TUdpPeer&) = delete;

    uint16_t Port() const { return FPort; }
    void SendTo(uint16_t port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(FHandle, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram, or empty text after 5 seconds without one.
    std::string Receive() {
        // 65536 bytes exceeds the largest UDP payload, so a datagram is never cut.
        char buffer[65536];
        const ssize_t length = ::recv(FHandle, buffer, sizeof buffer, 0);
        // Both a time-out (-1) and an empty datagram (0) give empty text, so the two cannot be
        // told apart.
        return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    }

private:
    int FHandle = -1;
    uint16_t FPort = 0;
};
