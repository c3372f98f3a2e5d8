// What the protocol layers need from a transport: send an encoded message, send the NAT
// keep-alive, and read why the last send failed. The transports implement it; the
// factory hands it out by transport type, so the SIP stack never depends on the network
// library that holds the transports.
#pragma once

#include <cstdint>
#include <string>

class CMessage;

class IMessageTransport {
public:
    virtual ~IMessageTransport() = default;
    // Sends the (already encoded) message to its remote address; `callerId` is the id the
    // transport writes its log lines under.
    virtual bool SendProtocolMessage(int32_t callerId, CMessage* message) = 0;
    virtual bool SendKeepAlive(const std::string& host, uint16_t port) = 0;
    // The transport's last error text.
    virtual std::string GetTransportError() = 0;
};
