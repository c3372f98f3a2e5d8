#include "C_RecordCircularQueue.h"

#include <cstring>

CRecordCircularQueue::CRecordCircularQueue() = default;

bool CRecordCircularQueue::InitCircular(uint16_t recordSize, int32_t capacity, int32_t growth) {
    std::lock_guard guard(Lock);
    Init(recordSize);
    WriteIndex = 0;
    ReadIndex = 0;
    // A ring needs two slots to tell empty from full, and must be able to grow.
    Capacity = capacity < 2 ? 2 : capacity;
    Growth = growth < 1 ? 1 : growth;
    Buffer.assign(static_cast<size_t>(Capacity) * RecordSize, 0);
    return true;
}

bool CRecordCircularQueue::Push(const void* record) {
    if (Capacity == 0) {
        SetLastError("queue not initialised");
        return false;
    }
    const size_t size = RecordSize;
    if (size) std::memcpy(Buffer.data() + static_cast<size_t>(WriteIndex) * size, record, size);
    WriteIndex = (WriteIndex + 1) % Capacity;
    if (WriteIndex == ReadIndex) {
        // Just filled: open Growth free slots between WriteIndex and ReadIndex by moving
        // the records from ReadIndex to the old end up by Growth slots.
        const int32_t oldCapacity = Capacity;
        Capacity += Growth;
        Buffer.resize(static_cast<size_t>(Capacity) * size);
        const size_t moved = static_cast<size_t>(oldCapacity - ReadIndex) * size;
        if (moved)
            std::memmove(Buffer.data() + static_cast<size_t>(ReadIndex + Growth) * size,
                         Buffer.data() + static_cast<size_t>(ReadIndex) * size, moved);
        ReadIndex += Growth;
    }
    ++Count;
    return true;
}

bool CRecordCircularQueue::Pop(void* record) {
    if (ReadIndex == WriteIndex) return false;
    const size_t size = RecordSize;
    if (size) std::memcpy(record, Buffer.data() + static_cast<size_t>(ReadIndex) * size, size);
    ReadIndex = (ReadIndex + 1) % Capacity;
    --Count;
    return true;
}

bool CRecordCircularQueue::Peek(void* record) {
    if (ReadIndex == WriteIndex) return false;
    const size_t size = RecordSize;
    if (size) std::memcpy(record, Buffer.data() + static_cast<size_t>(ReadIndex) * size, size);
    return true;
}
