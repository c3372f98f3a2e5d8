/*
 * Gives log records their cloning and text forms: NewMessage and CopyTo together back
 * CMessage::Clone, and Encode and Decode map a record straight to and from its Text.
 */
#include "C_LogMessage.h"

CLogMessage::CLogMessage(int32_t id) : CMessage(id) {}

std::unique_ptr<CMessage> CLogMessage::NewMessage() const {
    return std::make_unique<CLogMessage>();
}

// Base fields are copied first, so a target that is not a log record returns false with those
// already written.
bool CLogMessage::CopyTo(CMessage* target) const {
    if (!CMessage::CopyTo(target)) return false;
    auto* copy = dynamic_cast<CLogMessage*>(target);
    if (!copy) return false;
    copy->Time = Time;
    copy->ObjectID = ObjectID;
    copy->SourceName = SourceName;
    copy->Text = Text;
    copy->Flag = Flag;
    return true;
}

// Log records never travel on a wire; their text is their only form.
bool CLogMessage::Encode(std::string& text) {
    text = Text;
    return true;
}

// Only Text is set; time, source and identifier keep their earlier values.
bool CLogMessage::Decode(const std::string& text) {
    Text = text;
    return true;
}
