// The protocol-neutral session: a clocked object with a status and a per-status time-out,
// the commands its owner drives it with, the events its protocol code raises, the
// handlers through which the owner hears about them, and the protocol hooks (Do...) that
// each protocol's session classes fill in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "C_Clocked.h"
#include "DateTime.h"
#include "T_SessionOwner.h"
#include "session_types.h"

class CClock;
class CSystemMessage;

class CSession : public CClocked {
public:
    static constexpr int32_t kClockInterval = 50;  // milliseconds
    // A terminated session is destroyed once more than this many whole seconds passed.
    static constexpr int64_t kDestroyDelaySeconds = 10;

    explicit CSession(int32_t id);
    ~CSession() override;

    int32_t GetQueueTimeThreshold() override { return 2 * GetClockInterval(); }
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;
    bool ProcessMessage(CMessage& message) override;

    // Registers with the protocol's clock and runs DoInitProtocol with the first message
    // (or none); false with the last error set.
    bool InitSession(CMessage* first);

    // ---- commands
    bool Connect(CSystemMessage* params, const std::string& user, const std::string& credential);
    bool Progress(CSystemMessage* params);
    bool Accept(CSystemMessage* params);
    bool Reject(int32_t code);
    bool UpdateConnection(CSystemMessage* params);
    bool Notify(CSystemMessage* params);
    bool Disconnect();
    bool Terminate();
    bool SendData(const uint8_t* data, const TMediaDescriptor& descriptor);
    bool SetConnectionEvent(bool authenticationRequired, const std::string& user,
                            const std::string& credential);
    bool SetConnectionEvent() { return SetConnectionEvent(false, {}, {}); }
    virtual void SetOwner(const TSessionOwner& owner);
    bool Start() override;
    bool Stop() override;
    void SetStatusTimeout(uint8_t status, int32_t ms);

    // ---- queries
    uint8_t GetStatus() const { return Status; }
    uint8_t GetPreviousStatus() const { return PreviousStatus; }
    std::string GetStatusText() const { return SessionStatusText(Status); }
    int32_t GetRunningTimeout() const { return StatusTimeout; }
    bool IsConnected() const;
    // Terminated more than kDestroyDelaySeconds whole seconds ago.
    bool IsTerminated();
    bool IsEverConnected() const { return EverConnected; }
    TDateTime GetTerminatedAt() const { return TerminatedAt; }
    int32_t GetDiagSessionId() const { return DiagId; }
    const TSessionOwner& GetOwner() const { return Owner; }
    bool HasOwner() const { return Owner.HasOwner(); }
    bool IsFirstConnection() const { return FirstConnection; }
    virtual bool GetSessionInfo(CSystemMessage* params);
    virtual uint8_t GetSessionType() = 0;
    virtual uint8_t GetProtocol() = 0;
    virtual std::string GetRemoteUser() = 0;
    virtual std::string GetLocalUser() = 0;
    virtual std::string GetRequestSender() { return GetRemoteUser(); }
    virtual std::string GetRequestRecipient() { return GetLocalUser(); }
    virtual std::string GetSessionMedia() { return {}; }
    virtual std::string GetRemoteDomain() { return {}; }
    virtual std::string GetLocalDomain() { return {}; }
    virtual uint8_t GetEventType() { return 0; }

    // ---- handlers; emptied by ReleaseEvents
    TSessionParamsHandler OnClientProgress;
    TSessionObjectHandler OnClientConnected;
    TSessionParamsHandler OnServerConnection;
    TSessionParamsHandler OnClientRejected;
    TSessionObjectHandler OnDisconnected;
    TSessionDataHandler OnData;
    TSessionCommandHandler OnCommand;
    virtual void ReleaseEvents();

    // ---- events raised by the protocol code
    bool EventClientProgress(CSystemMessage* params);
    bool EventClientConnected(CObject* object);
    bool EventClientRejected(uint8_t reason, CSystemMessage* params);
    bool EventTerminated(uint8_t outcome);
    bool EventServerConnection(bool& rejected);
    bool EventServerAuthentication(uint8_t outcome);
    bool EventServerDisconnected(uint8_t reason);
    bool EventData(const uint8_t* data, const TMediaDescriptor& descriptor);
    bool EventCommand(CSystemMessage* params);

protected:
    // Runs the destruction lines and DoFreeProtocol once; the most derived class that
    // overrides DoFreeProtocol calls it first in its destructor.
    void DestroySession();
    void SetStatus(uint8_t status);
    bool ProcessClock(uint32_t elapsed);
    bool CheckTimeout(uint32_t elapsed);
    void RefuseOnTerminated(const std::string& command);
    std::string TerminatedAtText() const;

    virtual bool IsTraceEnabled() { return false; }
    virtual int32_t GetStatusTimeout(uint8_t status);
    virtual int32_t GetClockInterval() { return kClockInterval; }
    virtual void OnTerminate() {}
    virtual void InitTimeouts();
    // A copy of a protocol message of the session's protocol.
    virtual std::unique_ptr<CMessage> CopyMessage(CMessage& message) = 0;
    virtual bool CanTerminate() { return true; }
    virtual bool SetUpdateConnectionParams(CSystemMessage*) { return true; }
    virtual bool DoInitProtocol(CMessage*) { return true; }
    virtual bool DoClientConnect(CSystemMessage*) { return true; }
    virtual bool DoClientProgress() { return true; }
    virtual bool DoClientConnected() { return true; }
    virtual bool DoClientRefresh() { return true; }
    virtual bool DoClientRejected() { return true; }
    virtual bool DoClientDisconnect() { return true; }
    virtual bool DoClose() { return true; }
    virtual bool DoServerConnection() { return true; }
    virtual bool DoServerAuthentication() { return true; }
    virtual bool DoServerProgress(CSystemMessage*) { return true; }
    virtual bool DoServerAccept(CSystemMessage*) { return true; }
    virtual bool DoServerReject(int32_t) { return true; }
    virtual bool DoServerDisconnected() { return true; }
    virtual bool DoServerCanceled() { return true; }
    virtual bool DoTerminate() { return true; }
    virtual bool DoFreeProtocol() { return true; }
    // True: the time-out of `status` takes its course; false: `newTimeout` (when above 0)
    // restarts the countdown instead.
    virtual bool DoStatusTimeout(uint8_t, int32_t&) { return true; }
    virtual bool DoNotify(CSystemMessage*) { return true; }
    virtual bool DoSendData(const uint8_t* /*data*/, const TMediaDescriptor& /*descriptor*/) {
        return true;
    }
    virtual bool DoEventTerminated(uint8_t) { return true; }
    virtual bool AcceptNotify(CSystemMessage*) { return true; }
    virtual bool CheckStatus();
    virtual bool CheckTransactions(uint32_t) { return true; }
    virtual bool CanQueueCommand(CSystemMessage*) { return true; }
    virtual bool ProcessInterfaceMessage(CMessage& message) = 0;
    virtual bool ProcessCommandMessage(CSystemMessage&) { return true; }
    virtual bool SkipMessage(CMessage&) { return true; }
    virtual bool GetIncomingSessionParams(CSystemMessage*) { return true; }
    virtual bool DoSetOwnerCallID(int32_t) { return true; }
    // Queues a copy of a command's parameters to the session itself.
    bool QueueCommand(CSystemMessage* params, const std::string& failureText);

    uint32_t LastTick = 0;
    int32_t ClockId = 0;
    // Read without the system lock on RTP receive threads (EventData), written under it.
    std::atomic<uint8_t> Status{SS_IDLE};
    uint8_t PreviousStatus = SS_IDLE;
    int32_t StatusTimeout = 0;  // milliseconds left in the current status
    std::array<int32_t, SS_COUNT> StatusTimeouts{};
    bool AuthenticationRequired = false;
    std::string User;
    std::string Credential;  // the HA1 an incoming request's digest is checked against
    bool EverConnected = false;
    TDateTime TerminatedAt;
    int32_t DiagId = 0;
    TSessionOwner Owner;
    bool FirstConnection = true;

private:
    CClock* FClock = nullptr;  // the clock the session listens to
    bool FListening = false;
    bool FDestroyed = false;
};
