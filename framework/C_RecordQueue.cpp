/*
 * Stores fixed-size records back to back in a byte vector, and the plain queue only appends. Push,
 * Pop and Peek take no lock themselves. The Locked wrappers take the recursive mutex and turn
 * standard exceptions into error text.
 */
#include "C_RecordQueue.h"

#include <cstring>
#include <exception>

CRecordQueue::CRecordQueue() = default;

bool CRecordQueue::Init(uint16_t recordSize) {
    // The mutex is recursive because the ring's InitCircular calls Init while already holding it.
    std::lock_guard guard(Lock);
    Count = 0;
    RecordSize = recordSize;
    Buffer.clear();
    return true;
}

bool CRecordQueue::Push(const void* record) {
    const size_t end = Buffer.size();
    // The resize may throw on allocation failure. PushLocked catches that; a direct Push lets it
    // through. Count grows only after the copy.
    Buffer.resize(end + RecordSize);
    if (RecordSize) std::memcpy(Buffer.data() + end, record, RecordSize);
    ++Count;
    return true;
}

// The plain queue only appends; only the ring takes records out.
bool CRecordQueue::Pop(void*) {
    SetLastError("Pop not supported");
    return false;
}

bool CRecordQueue::Peek(void*) {
    SetLastError("Peek not supported");
    return false;
}

bool CRecordQueue::PushLocked(const void* record) {
    std::lock_guard guard(Lock);
    try {
        // The virtual call reaches the ring's Push or Pop when the object is a ring, so the ring
        // is also used safely through these wrappers.
        return Push(record);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return false;
    }
}

bool CRecordQueue::PopLocked(void* record) {
    std::lock_guard guard(Lock);
    try {
        return Pop(record);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return false;
    }
}

int32_t CRecordQueue::GetCount() const {
    std::lock_guard guard(Lock);
    return Count;
}
