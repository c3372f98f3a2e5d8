// An expiring SIP session for event subscriptions. As notifier a peer's SUBSCRIBE creates
// it: it grants an expiry, and every state change the application reports through Notify
// becomes a NOTIFY to the subscriber. It can also subscribe itself through Connect. The
// event packages derive from it and say what the NOTIFY carries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "C_SIPExpireSession.h"
#include "C_SystemMessage.h"

class CSIPSubscribeSession : public CSIPExpireSession {
public:
    // Notification codes of the parameter messages given to Notify.
    static constexpr int32_t kNotifyExtension = 0x1001;
    static constexpr int32_t kNotifyParkLine = 0x1012;
    // A pending NOTIFY goes out on the tick whose draw below this range comes out 0.
    static constexpr int32_t kNotifyDrawRange = 20;
    // How long a one-time fetch (Expires 0) waits for the application's state before it
    // sends what it has.
    static constexpr int32_t kFetchWaitMs = 5000;
    // A number below kNotifyDrawRange.
    using TNotifyDraw = std::function<int32_t()>;

    explicit CSIPSubscribeSession(int32_t id);
    ~CSIPSubscribeSession() override;

    std::string GetDefaultName() const override { return "SipSubscribeSession"; }
    uint8_t GetSessionType() override;
    uint8_t GetEventType() override { return 6; }
    std::string GetRemoteUser() override { return SubscribedEntity; }

    // The expiry a SUBSCRIBE asks for, as CSIPSession::GetExpires reads it (-1 when it
    // asks for none); false when the value is negative or not a number, which no
    // subscription may be granted.
    static bool ReadRequestedExpires(const CSipMessage& request, int32_t& expires);

    bool IsNotifyPending() const { return NotifyPending; }
    bool IsFetch() const { return Fetch; }
    // Replaces the random draw that decides when a pending NOTIFY goes out.
    void SetNotifyDraw(TNotifyDraw draw) { FNotifyDraw = std::move(draw); }

protected:
    virtual bool CheckNotifyType(CSystemMessage* params);
    virtual bool SetNotifyRequestParams(CSipMessage& message);
    virtual bool SendNotifyNow() { return true; }
    virtual std::string BuildNotifyBody() = 0;
    virtual uint8_t GetEventPackage() { return EVENT_PACKAGE_UNKNOWN; }
    virtual uint8_t GetContentSubType() { return CONTENT_SUBTYPE_UNKNOWN; }
    // Sends one NOTIFY now through a transaction of its own.
    bool SendNotify();

    bool DoInitProtocol(CMessage* first) override;
    bool DoClientConnect(CSystemMessage* params) override;
    bool DoServerConnection() override;
    bool DoServerAccept(CSystemMessage* params) override;
    bool DoNotify(CSystemMessage* params) override;
    bool DoStatusTimeout(uint8_t status, int32_t& newTimeout) override;
    bool ProcessCommandMessage(CSystemMessage& params) override;
    bool CheckTransactions(uint32_t elapsed) override;
    bool SetServerAcceptSessionParams(CSystemMessage* params) override;
    bool SetResponseMessageParams(CSipMessage& response, CSIPTransaction* transaction) override;
    bool SetClientConnectRequestParams(CSipMessage& message) override;
    bool SetDialogRequestParams(CSipMessage& message) override;
    bool DoPrepareRequest(CSipMessage& message) override;
    void SetConnectRequestUri(TSipUri& uri) override;
    void SetRemoteTargetUri(TSipUri& uri) override;
    bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) override;
    bool ProcessConnectRequest(CSipMessage& request, CSIPTransaction* transaction) override;
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction* transaction) override;
    bool DoProcessTransactionError(CTransaction* transaction) override;
    bool IsDialogRequest(CMessage& request) override;

    bool NotifyPending = false;    // a NOTIFY waits for its draw
    std::string SubscribedEntity;  // user part of the subscriber (notifier) or target
    bool Fetch = false;            // the first SUBSCRIBE asked for Expires 0: one NOTIFY, then end
    bool FetchNotified = false;    // the fetch's one NOTIFY went out
    bool Subscriber = false;       // this side sent the SUBSCRIBE

private:
    // Adds the Event and Accept headers of this package to a SUBSCRIBE.
    void SetSubscribeHeaders(CSipMessage& message);
    // Sends the fetch's NOTIFY and lets the session end on its next tick.
    bool CompleteFetch();

    TNotifyDraw FNotifyDraw;
    // The latest state reported while the subscription could not notify (not yet accepted,
    // or being refreshed); sent once it is connected again.
    std::unique_ptr<CSystemMessage> FDeferredNotify;
};
