/*
 * A notification message. Cloning goes through NewMessage and CopyTo, which copies the base fields
 * and then the source identity and Info. The text form is Info alone.
 */
#include "C_ObservableMessage.h"

CObservableMessage::CObservableMessage(int32_t id) : CMessage(id) {}

std::unique_ptr<CMessage> CObservableMessage::NewMessage() const {
    return std::make_unique<CObservableMessage>();
}

bool CObservableMessage::CopyTo(CMessage* target) const {
    if (!CMessage::CopyTo(target)) return false;
    auto* copy = dynamic_cast<CObservableMessage*>(target);
    // CopyTo fails when the target is not a notification, even though the base part has already
    // been copied into it.
    if (!copy) return false;
    copy->SourceID = SourceID;
    copy->SourceName = SourceName;
    copy->Info = Info;
    return true;
}

// Notifications never leave the process, so they have no wire form.
bool CObservableMessage::Encode(std::string& text) {
    text = Info;
    return true;
}

bool CObservableMessage::Decode(const std::string& text) {
    Info = text;
    return true;
}
