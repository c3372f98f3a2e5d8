// An INVITE this side sends: retransmitted on timer A, failed on timer B (no answer) or P
// (no final answer), acknowledged itself when the answer is an error.
#pragma once

#include "C_SIPTransaction.h"

class CSIPInviteClientTransaction : public CSIPTransaction {
public:
    explicit CSIPInviteClientTransaction(int32_t id);
    ~CSIPInviteClientTransaction() override;

    bool IsServer() override { return false; }
    bool InitTransaction() override;
    bool CheckStatus() override;
    bool CheckInMessage(CMessage& message) override;
    bool ProcessMessage(CMessage& message) override;
    virtual bool ProcessProvisionalResponse(CSipMessage& response);
    virtual bool ProcessFinalResponse(CSipMessage& response);
    // The ACK of a 3xx to 6xx response.
    bool SendAck(CSipMessage& response);
};
