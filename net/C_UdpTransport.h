// A transport over one UDP socket: the binding comes from the configuration, the socket
// from the factory, and every datagram is handed to HandleUdpPacket in the socket's
// receive thread.
#pragma once

#include <cstdint>
#include <string>

#include "C_Transport.h"
#include "I_TransportBinding.h"

class CUDPSocket;

class CUdpTransport : public CTransport, public ITransportBinding {
public:
    static constexpr int32_t kStartBufferSize = 1024;

    explicit CUdpTransport(int32_t id);
    ~CUdpTransport() override;

    void GetAddressText(std::string& text) override;
    bool IsNetworkAvailable() override;
    bool LoadTransportData() override;
    bool CreateEndpoint() override;
    bool StartEndpoint() override;
    bool StopEndpoint() override;
    bool FreeWorkData() override;
    std::string GetWorkDataDescription() override;

    // ITransportBinding
    void GetBinding(std::string& address, uint16_t& port) override;
    std::string GetDefaultAddress() override;

    // Sends the bytes as one datagram, holding the system lock.
    bool SendRaw(const std::string& host, uint16_t port, int32_t length, const uint8_t* bytes);
    bool SendKeepAlive(const std::string& host, uint16_t port) override;

    virtual CUDPSocket* GetUdpSocketInstance();
    virtual void OnSocketError(int32_t socketId, const std::string& address, int32_t errorCode,
                               uint16_t port) = 0;
    virtual void HandleUdpPacket(int32_t socketId, const std::string& address, int32_t length,
                                 const uint8_t* bytes, uint16_t port) = 0;

    CUDPSocket* GetSocket() const { return Socket; }

protected:
    // A socket from the factory on address:port with this transport's callbacks.
    CUDPSocket* RequestSocket(const std::string& address, uint16_t port, bool withLock);
    // Whether the last RequestSocket failed only because the port was taken, so that
    // trying the next port may help.
    bool PortWasInUse() const;

    std::string BindAddress;
    uint16_t BindPort = 0;
    CUDPSocket* Socket = nullptr;      // owned by the network registry
    std::string AdvertisedHost;        // the local address used when bound to "0.0.0.0"
    uint8_t AdvertisedFlag = 0;        // copied into received messages (answer OPTIONS)
    std::recursive_mutex BindingLock;  // guards the binding fields, read from other threads
    int32_t LastBindError = 0;         // error number of the last RequestSocket's binding
};
