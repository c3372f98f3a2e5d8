// An expiring session for an INVITE whose body is an image: it answers the INVITE as an
// incoming session and ends with a BYE from either side.
#pragma once

#include "C_SIPExpireSession.h"

class CSipUserImageSession : public CSIPExpireSession {
public:
    explicit CSipUserImageSession(int32_t id);
    ~CSipUserImageSession() override;

    std::string GetDefaultName() const override { return "UserImageSession"; }
    uint8_t GetSessionType() override;

protected:
    bool ProcessIncomingRequest(CMessage& request, CTransaction* transaction) override;
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction* transaction) override;
    // Its in-dialog request is a BYE, without the expiry of an unregister.
    bool SetDialogRequestParams(CSipMessage& message) override;
    bool DoPrepareRequest(CSipMessage&) override { return true; }
    bool IsDialogRequest(CMessage& request) override;
    // Names this side in a 2xx; the peer's Contact is echoed for a REGISTER only.
    bool SetResponseMessageParams(CSipMessage& response, CSIPTransaction* transaction) override;
};
