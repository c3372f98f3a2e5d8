/*
 * Keeps the messages-waiting flag taken from notifications and writes it as the body of each
 * NOTIFY.
 */
#include "C_SummarySubscribeSession.h"

CSummarySubscribeSession::CSummarySubscribeSession(int32_t id) : CSIPSubscribeSession(id) {}

CSummarySubscribeSession::~CSummarySubscribeSession() {
    DestroySession();
}

bool CSummarySubscribeSession::CheckNotifyType(CSystemMessage* params) {
    if (!CSIPSubscribeSession::CheckNotifyType(params)) return false;
    bool waiting = MessagesWaiting;
    // The flag changes only when the lookup reports success; otherwise MessagesWaiting keeps its
    // previous value.
    if (params->GetParamBoolDef("messages_waiting", waiting, MessagesWaiting))
        MessagesWaiting = waiting;
    return true;
}

std::string CSummarySubscribeSession::BuildNotifyBody() {
    return std::string("Messages-Waiting: ") + (MessagesWaiting ? "yes" : "no") + "\r\n";
}
