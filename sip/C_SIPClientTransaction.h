// A non-INVITE request this side sends: retransmitted on timer E until a final response,
// failed on timer F, ended on timer K.
#pragma once

#include "C_SIPTransaction.h"

class CSIPClientTransaction : public CSIPTransaction {
public:
    explicit CSIPClientTransaction(int32_t id);
    ~CSIPClientTransaction() override;

    bool IsServer() override { return false; }
    bool InitTransaction() override;
    bool CheckStatus() override;
    bool CheckInMessage(CMessage& message) override;
    bool ProcessMessage(CMessage& message) override;
    virtual bool ProcessProvisionalResponse(CSipMessage& response);
    virtual bool ProcessFinalResponse(CSipMessage& response);
};
