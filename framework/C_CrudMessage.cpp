/*
 * Supports cloning: NewMessage makes an empty instance and CopyTo fills it with the base fields
 * plus the three entity fields, failing on a target of another type.
 */
#include "C_CrudMessage.h"

CCrudMessage::CCrudMessage(int32_t id) : CObservableMessage(id) {}

std::unique_ptr<CMessage> CCrudMessage::NewMessage() const {
    return std::make_unique<CCrudMessage>();
}

bool CCrudMessage::CopyTo(CMessage* target) const {
    if (!CObservableMessage::CopyTo(target)) return false;
    auto* copy = dynamic_cast<CCrudMessage*>(target);
    if (!copy) return false;
    copy->Event = Event;
    copy->EntityType = EntityType;
    copy->Success = Success;
    return true;
}
