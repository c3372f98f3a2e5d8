/*
 * Holds the fields shared by every message and builds copies from them: Clone asks the subclass
 * for an empty instance through NewMessage, then fills it through the subclass's CopyTo, which
 * chains up to this one.
 */
#include "C_Message.h"

#include "Definitions.h"

CMessage::CMessage(int32_t id) : CObject(id), CreateTime(Now()) {}

// Copies timing, direction, event type, owner and dump flag only.
bool CMessage::CopyTo(CMessage* target) const {
    if (!target) return false;
    target->EnqueueTime = EnqueueTime;
    target->EnqueueTick = EnqueueTick;
    target->CreateTime = CreateTime;
    target->Direction = Direction;
    target->EventType = EventType;
    target->Owner = Owner;
    target->DumpEnabled = DumpEnabled;
    return true;
}

std::string CMessage::ProtocolText() const {
    return ::ProtocolText(GetProtocol());
}

std::unique_ptr<CMessage> CMessage::Clone() const {
    try {
        std::unique_ptr<CMessage> copy = NewMessage();
        // A failed or throwing copy yields nothing rather than a half-filled message.
        if (!copy || !CopyTo(copy.get())) return nullptr;
        return copy;
    } catch (...) {
        return nullptr;
    }
}

// The tick count, not the wall time, feeds the message server's queue-wait alarm.
void CMessage::Stamp() {
    EnqueueTime = Now();
    EnqueueTick = GetTickCount();
}
