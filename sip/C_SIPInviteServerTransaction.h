// An INVITE this side receives: fails on timer P without a final answer, retransmits its
// final answer on timer G until the ACK (matched by Call-ID) arrives, fails on timer H.
#pragma once

#include "C_SIPTransaction.h"

class CSIPInviteServerTransaction : public CSIPTransaction {
public:
    explicit CSIPInviteServerTransaction(int32_t id);
    ~CSIPInviteServerTransaction() override;

    bool IsServer() override { return true; }
    bool InitTransaction() override;
    bool CheckStatus() override;
    bool CheckInMessage(CMessage& message) override;
    bool ProcessMessage(CMessage& message) override;
    bool SendResponse(CSipMessage& response) override;
    virtual bool SendFinalResponse(CSipMessage& response);
    virtual bool SendProvisionalResponse(CSipMessage& response);
    virtual bool ProcessRequest(CSipMessage& request);
};
