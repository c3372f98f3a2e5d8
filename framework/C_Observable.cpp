/*
 * Keeps an ordered list of observer pointers with no duplicates and delivers each message to all
 * of them under the observers' lock. Observers with their own thread get a clone through
 * SendMessage into their queue. The others are asked with CheckInMessage and then process a clone
 * at once, in the notifying thread. A failure or exception for one observer is recorded on that
 * observer and does not stop delivery to the rest.
 */
#include "C_Observable.h"

#include <algorithm>

CObservable::CObservable(int32_t id, bool hasThread) : CMessageServer(id, hasThread) {}

bool CObservable::AddObserver(CMessageServer* observer) {
    try {
        if (!observer) return false;
        std::lock_guard guard(ObserversLock);
        // Adding an observer that is already listed still returns true, so repeated registration
        // is harmless.
        if (std::find(Observers.begin(), Observers.end(), observer) == Observers.end())
            Observers.push_back(observer);
        return true;
    } catch (...) {
        SetLastError("Exception while add observer: " + (observer ? observer->GetName() : ""));
        return false;
    }
}

void CObservable::RemoveObserver(CMessageServer* observer) {
    std::lock_guard guard(ObserversLock);
    auto it = std::find(Observers.begin(), Observers.end(), observer);
    if (it != Observers.end()) Observers.erase(it);
}

int32_t CObservable::ObserverCount() {
    std::lock_guard guard(ObserversLock);
    return static_cast<int32_t>(Observers.size());
}

void CObservable::NotifyObservers(CMessage& message) {
    // The lock is held across every delivery, so observers added or removed from other threads
    // wait until the whole pass ends.
    std::lock_guard guard(ObserversLock);
    for (CMessageServer* observer : Observers)
        NotifyObserver(observer, message);
}

bool CObservable::NotifyObserver(CMessageServer* observer, CMessage& message) {
    if (!observer) return false;
    try {
        if (observer->HasThread()) {
            std::unique_ptr<CMessage> clone = message.Clone();
            if (!clone) return false;
            // A refused clone stays with us and is destroyed on leaving.
            return observer->SendMessage(clone);
        }
        // A synchronous observer inspects the original message, and only an accepted message is
        // cloned. The clone is destroyed when this method returns.
        if (!observer->CheckInMessage(message)) return false;
        std::unique_ptr<CMessage> clone = message.Clone();
        if (!clone) return false;
        return observer->ProcessMessage(*clone);
    } catch (...) {
        // The error text goes to the observer, not to this object.
        observer->SetLastError("Exception while message notify to observer " + observer->GetName());
        return false;
    }
}
