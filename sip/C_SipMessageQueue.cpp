/*
 * Guards the session queue against duplicates. Under the queue lock, a SIP message is refused with
 * a last error when a queued message matches its type, its method, its status code for responses,
 * and its top-Via branch and sent-by. Any other object goes straight to the base queue.
 */
#include "C_SipMessageQueue.h"

#include "C_SipMessage.h"

bool CSipMessageQueue::Push(CObject* item) {
    try {
        std::lock_guard guard(Lock);
        // Objects that are not SIP messages skip the twin check.
        if (auto* message = dynamic_cast<CSipMessage*>(item)) {
            const TViaHeader via = ParseVia(message->GetTopVia());
            for (CObject* queued : Items) {
                auto* other = dynamic_cast<CSipMessage*>(queued);
                if (!other || other->MessageType != message->MessageType) continue;
                if (message->MessageType == SIP_RESPONSE &&
                    other->StatusCode != message->StatusCode)
                    continue;
                if (other->Method != message->Method) continue;
                const TViaHeader otherVia = ParseVia(other->GetTopVia());
                if (otherVia.Params[VIA_PARAM_BRANCH] == via.Params[VIA_PARAM_BRANCH] &&
                    otherVia.SentBy == via.SentBy) {
                    SetLastError("the message is already in processing queue");
                    return false;
                }
            }
        }
        return CObjectQueue::Push(item);
    } catch (...) {
        SetLastError("Exception on \"Push\"");
        return false;
    }
}
