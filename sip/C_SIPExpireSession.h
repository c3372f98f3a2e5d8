// A SIP session whose requests carry an expiry: as client it sends the expiry,
// refreshes the binding before it runs out and ends it with Contact "*" and
// Expires 0; as server (registrar role) it grants an expiry to a peer's request
// and watches it run down.
#pragma once

#include <cstdint>
#include <string>

#include "C_SIPSession.h"

class CSIPExpireSession : public CSIPSession {
public:
    static constexpr int32_t kDefaultExpires = 60;  // seconds, when "expires" is absent
    static constexpr int32_t kMaxGrantedExpires = 600;
    static constexpr int32_t kRandomisedAbove = 120;

    explicit CSIPExpireSession(int32_t id);
    ~CSIPExpireSession() override;

    int32_t GetExpires() const { return Expires; }
    int32_t GetRemaining() const { return Remaining; }
    // The expiry granted for a request asking for `requested` seconds (-1: none
    // asked).
    static int32_t GrantExpires(int32_t requested);
    // The expiry a registrar granted in a 2xx: the "expires" parameter of this side's
    // Contact, else the Expires header; -1 when it gives none.
    int32_t GetGrantedExpires(const CSipMessage& response) const;
    // The expiry the refresh counts from: the smaller of the asked and the granted one.
    int32_t GetRefreshExpires() const;

protected:
    bool DoInitProtocol(CMessage* first) override;
    bool SetClientConnectSessionParams(CSystemMessage* params) override;
    bool SetClientConnectRequestParams(CSipMessage& message) override;
    bool DoPrepareRequest(CSipMessage& message) override;
    bool SetDialogRequestParams(CSipMessage& message) override;
    void SetConnectRequestUri(TSipUri& uri) override;
    bool DoClientConnected() override;
    bool DoClientRefresh() override;
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction* transaction) override;
    bool DoProcessTransactionError(CTransaction* transaction) override;
    bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) override;
    bool ProcessConnectRequest(CSipMessage& request, CSIPTransaction* transaction) override;
    bool SetResponseMessageParams(CSipMessage& response, CSIPTransaction* transaction) override;
    bool DoServerAccept(CSystemMessage* params) override;
    bool CheckTransactions(uint32_t elapsed) override;

    int32_t Remaining = -1;  // ms left of the binding a peer registered here; -1 not running
    int32_t Expires = kDefaultExpires;  // seconds this side sends or grants
    int32_t Granted = -1;               // seconds the registrar granted in its last 2xx; -1 none
};
