// A non-INVITE request this side receives: answers retransmissions with the last
// response, fails on timer P after a provisional answer, ends on timer J after the final.
#pragma once

#include "C_SIPTransaction.h"

class CSIPServerTransaction : public CSIPTransaction {
public:
    explicit CSIPServerTransaction(int32_t id);
    ~CSIPServerTransaction() override;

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
