// A message server with a list of observers to which messages are delivered as clones.
#pragma once

#include <mutex>
#include <vector>

#include "C_MessageServer.h"

class CObservable : public CMessageServer {
public:
    CObservable(int32_t id, bool hasThread);

    bool AddObserver(CMessageServer* observer);
    void RemoveObserver(CMessageServer* observer);
    // Delivers a clone of the message to each observer in order; the caller keeps it.
    void NotifyObservers(CMessage& message);
    bool NotifyObserver(CMessageServer* observer, CMessage& message);
    int32_t ObserverCount();

protected:
    std::recursive_mutex ObserversLock;
    std::vector<CMessageServer*> Observers;  // held, not owned
};
