// A growable ring of fixed-size records: it never stays full, because the push that
// fills it makes room.
#pragma once

#include "C_RecordQueue.h"

class CRecordCircularQueue : public CRecordQueue {
public:
    CRecordCircularQueue();

    bool InitCircular(uint16_t recordSize, int32_t capacity, int32_t growth);
    bool Push(const void* record) override;
    bool Pop(void* record) override;
    bool Peek(void* record) override;

    int32_t GetCapacity() const { return Capacity; }

protected:
    int32_t WriteIndex = 0;
    int32_t ReadIndex = 0;
    int32_t Capacity = 0;
    int32_t Growth = 0;
};
