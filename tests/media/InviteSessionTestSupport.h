// Fixtures of the call session tests: a factory that hands out real UDP sockets on
// 127.0.0.1 with a port broker of its own, a plain UDP peer standing for the far end's
// RTP, and the SDP and SIP texts of a far end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "C_RtpPortBroker.h"
#include "C_UDPSocket.h"
#include "sip/SipTestSupport.h"

class TInviteTestFactory : public TSipTestFactory {
public:
    // The broker's base lies in a range of its own per process, so that tests running
    // side by side rarely meet; a port taken anyway is skipped by the session's retries.
    TInviteTestFactory() : Broker(static_cast<uint16_t>(20000 + (getpid() % 3000) * 4)) {}
    ~TInviteTestFactory() override { Sockets.clear(); }

    CRtpPortBroker* GetRtpPortBroker() override { return NoBroker ? nullptr : &Broker; }
    std::string GetLocalAddressFor(const std::string&) override { return "127.0.0.1"; }
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override {
        if (FailSockets) {
            SetLastError("bind refused");
            return nullptr;
        }
        auto socket = std::make_unique<CUDPSocket>(NewId(), lock);
        if (!socket->SetBinding(address, port)) {
            SetLastError(socket->GetLastError());
            return nullptr;
        }
        socket->SetDatagramHandler(onDatagram);
        socket->SetErrorHandler(onError);
        Sockets.push_back(std::move(socket));
        return Sockets.back().get();
    }
    bool ReleaseUdpSocket(CUDPSocket* socket) override {
        std::erase_if(Sockets, [socket](const auto& held) { return held.get() == socket; });
        return true;
    }
    size_t SocketCount() const { return Sockets.size(); }

    CRtpPortBroker Broker;
    bool FailSockets = false;
    bool NoBroker = false;

private:
    std::vector<std::unique_ptr<CUDPSocket>> Sockets;
};

// The far end's RTP socket: bound to 127.0.0.1 on a port of the system's choice.
class TUdpPeer {
public:
    TUdpPeer() {
        Fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        // Only a guard against a hang when a packet never comes.
        timeval timeout{10, 0};
        setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~TUdpPeer() { close(Fd); }
    TUdpPeer(const TUdpPeer&) = delete;
    TUdpPeer& operator=(const TUdpPeer&) = delete;

    // One datagram, or nothing when none came.
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> buffer(2048);
        const ssize_t length = recv(Fd, buffer.data(), buffer.size(), 0);
        buffer.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return buffer;
    }
    // Whether a datagram is waiting, without blocking.
    bool Pending() {
        uint8_t byte = 0;
        return recv(Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }
    void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        sendto(Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    }

    int Fd = -1;
    uint16_t Port = 0;
};

// The far end's SDP: PCMU, with telephone-event as payload `eventPayload` unless -1.
inline std::string PeerSdp(int port, const std::string& version = "1",
                           const std::string& address = "127.0.0.1", int eventPayload = 96,
                           const std::string& extra = "") {
    const std::string events = eventPayload >= 0 ? " " + std::to_string(eventPayload) : "";
    std::string text = "v=0\r\no=- 42 " + version + " IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " +
                       address + "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0" +
                       events + "\r\na=rtpmap:0 PCMU/8000\r\n";
    if (eventPayload >= 0)
        text += "a=rtpmap:" + std::to_string(eventPayload) + " telephone-event/8000\r\n";
    return text + extra;
}
