// The message queue of every SIP session: refuses a message whose twin (same kind,
// status, method and top Via) is already waiting, so a retransmission that arrives while
// the first copy waits is not processed twice.
#pragma once

#include "C_ObjectQueue.h"

class CSipMessageQueue : public CObjectQueue {
public:
    std::string GetDefaultName() const override { return "SipMsgQueue"; }
    bool Push(CObject* item) override;
};
