/*
 * Only constructs the observer base; the dispatch to OnMessage lives in the header.
 */
#include "C_Observer.h"

CObserver::CObserver(int32_t id, bool hasThread) : CMessageServer(id, hasThread) {}
