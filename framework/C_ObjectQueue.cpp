/*
 * Guards a deque of object pointers with a recursive mutex. Push appends at the back and Pop
 * removes from the front. Count mirrors the deque size after each change, and GetCount reads it
 * under the same lock.
 */
#include "C_ObjectQueue.h"

#include <exception>

CObjectQueue::CObjectQueue() = default;

bool CObjectQueue::Init() {
    std::lock_guard guard(Lock);
    Items.clear();
    Count = 0;
    return true;
}

bool CObjectQueue::Push(CObject* item) {
    std::lock_guard guard(Lock);
    try {
        Items.push_back(item);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return false;
    }
    // Count changes only after a successful append, so a failed push leaves it as it was.
    Count = static_cast<int32_t>(Items.size());
    return true;
}

bool CObjectQueue::Pop(CObject*& item) {
    std::lock_guard guard(Lock);
    if (Items.empty()) return false;
    item = Items.front();
    Items.pop_front();
    Count = static_cast<int32_t>(Items.size());
    return true;
}

int32_t CObjectQueue::GetCount() const {
    std::lock_guard guard(Lock);
    return Count;
}
