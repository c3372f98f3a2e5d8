// The SIP transport over UDP: each datagram becomes a SIP message for the SIP interface;
// encoded messages are sent to their destination, host names resolved through the
// resolver's cache without waiting.
#pragma once

#include "C_UdpTransport.h"
#include "Definitions.h"

class CSipTransport : public CUdpTransport {
public:
    explicit CSipTransport(int32_t id);
    ~CSipTransport() override;

    std::string GetDefaultName() const override { return "SIP transport"; }
    uint8_t GetTransportType() override { return static_cast<uint8_t>(TTransportType::Sip); }
    bool DoSend(int32_t callerId, CMessage& message, bool& restartNeeded) override;
    void OnSocketError(int32_t socketId, const std::string& address, int32_t errorCode,
                       uint16_t port) override;
    void HandleUdpPacket(int32_t socketId, const std::string& address, int32_t length,
                         const uint8_t* bytes, uint16_t port) override;

    // The bound address, or the default address when bound to "0.0.0.0".
    void GetLocalHost(std::string& text);
    // An IPv4 address unchanged; a name from the resolver's cache (empty while unknown,
    // which schedules its resolution).
    std::string ResolveDestination(const std::string& host);
};
