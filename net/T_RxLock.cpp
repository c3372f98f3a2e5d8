/*
 * Enter and Leave act on whichever lock is set, and an empty lock does nothing.
 */
#include "T_RxLock.h"

#include "C_CriticalSection.h"

void TRxLock::Enter() const {
    if (FPlain) FPlain->lock();
    if (FCounting) FCounting->Acquire();
}

void TRxLock::Leave(const std::string& tag) const {
    if (FPlain) FPlain->unlock();
    if (FCounting) FCounting->Release(tag);
}
