// The receiving side of a notification: processing a message means OnMessage.
#pragma once

#include "C_MessageServer.h"

class CObserver : public CMessageServer {
public:
    CObserver(int32_t id, bool hasThread);

    bool ProcessMessage(CMessage& message) override { return OnMessage(message); }
    virtual bool OnMessage(CMessage& message) = 0;
};
