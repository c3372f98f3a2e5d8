// A transport connects one protocol interface to the network. It is a managed entity:
// it loads its binding, opens its endpoint, rebuilds itself every 5 s while its
// initialisation fails, and can be rebuilt on request. Received messages go to the
// protocol interface of its type; SendProtocolMessage sends an encoded message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "C_CRUD.h"
#include "I_MessageTransport.h"

class CSystemSettings;

enum : uint8_t {
    TRANSPORT_STATUS_NONE = 0,
    TRANSPORT_STATUS_OK = 1,
    TRANSPORT_STATUS_NO_NETWORK = 2,
    TRANSPORT_STATUS_NO_BINDING = 3,
    TRANSPORT_STATUS_NO_SOCKET = 4,
};

class CTransport : public CCRUD, public IMessageTransport {
public:
    static constexpr int32_t kRetryMs = 5000;

    explicit CTransport(int32_t id);
    ~CTransport() override;

    std::string GetDefaultName() const override;
    void EnterLock() override { SystemLock->lock(); }
    void LeaveLock() override { SystemLock->unlock(); }
    bool Start() override;
    bool Stop() override;
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;
    bool LoadWorkData() override;
    bool CanUpdate(std::string& reason) override;
    bool CanDelete(std::string& reason) override;

    // ---- sending (IMessageTransport)
    bool SendProtocolMessage(int32_t callerId, CMessage* message) override;
    bool SendKeepAlive(const std::string&, uint16_t) override { return false; }
    std::string GetTransportError() override { return GetLastError(); }

    // Marks the message incoming and hands it to the protocol interface of the
    // transport's type, which owns it from then on.
    bool ReceiveMessage(std::unique_ptr<CMessage> message);

    virtual void GetAddressText(std::string& text) { text.clear(); }
    virtual uint8_t ClassifyMessage(CMessage&) { return 0; }
    virtual bool IsNetworkAvailable() { return true; }
    virtual bool LoadTransportData() { return true; }
    virtual bool CreateEndpoint() { return true; }
    virtual uint8_t GetTransportType() = 0;
    virtual bool StartEndpoint() = 0;
    virtual bool StopEndpoint() = 0;
    // Sends the encoded message; `restartNeeded` asks for a rebuild after a failure.
    virtual bool DoSend(int32_t callerId, CMessage& message, bool& restartNeeded) = 0;
    virtual bool IsMonitored(CMessage&) { return false; }
    // True with empty text while usable, else false with the reason.
    virtual bool GetStatusText(std::string& text);

    uint8_t GetTransportStatus() const { return TransportStatus.load(); }
    int32_t GetRetryCountdown() const { return RetryCountdown; }
    uint64_t GetPacketsReceived() const { return PacketsReceived.load(); }
    uint64_t GetBytesReceived() const { return BytesReceived.load(); }
    uint64_t GetPacketsSent() const { return PacketsSent.load(); }
    uint64_t GetBytesSent() const { return BytesSent.load(); }

protected:
    // Stop, FreeWorkData, LoadWorkData, Start.
    bool Rebuild();
    // The most derived transport calls it first in its destructor.
    void ShutdownTransport();
    void SetStatusText(const std::string& text);

    int32_t RetryCountdown = 0;  // ms until the next rebuild after a failed initialisation
    std::atomic<uint8_t> TransportStatus{TRANSPORT_STATUS_NONE};
    std::string StatusText;
    bool FirstInit = true;
    std::recursive_mutex* SystemLock;  // the factory's, shared with the clock and interfaces
    uint32_t StatsSince = 0;
    std::atomic<uint64_t> PacketsReceived{0};
    std::atomic<uint64_t> BytesReceived{0};
    std::atomic<uint64_t> PacketsSent{0};
    std::atomic<uint64_t> BytesSent{0};
    CSystemSettings* Settings = nullptr;

private:
    std::recursive_mutex FOwnLock;  // only without a factory
    std::mutex FStatusTextLock;
    bool FTransportShutDown = false;
};
