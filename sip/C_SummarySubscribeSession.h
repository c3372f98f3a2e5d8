// The message-summary subscription (event package "message-summary"): tells the
// subscriber whether messages are waiting.
#pragma once

#include "C_SIPSubscribeSession.h"

class CSummarySubscribeSession : public CSIPSubscribeSession {
public:
    explicit CSummarySubscribeSession(int32_t id);
    ~CSummarySubscribeSession() override;

    std::string GetDefaultName() const override { return "SummarySubscribeSession"; }
    bool GetMessagesWaiting() const { return MessagesWaiting; }

protected:
    // Takes "messages_waiting" (a boolean) when the notification carries it.
    bool CheckNotifyType(CSystemMessage* params) override;
    std::string BuildNotifyBody() override;
    uint8_t GetEventPackage() override { return EVENT_PACKAGE_MESSAGE_SUMMARY; }
    uint8_t GetContentSubType() override { return CONTENT_SUBTYPE_SIMPLE_MESSAGE_SUMMARY; }

    bool MessagesWaiting = false;
};
