// An appending queue of fixed-size records; the base of the record ring.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "C_Object.h"

class CRecordQueue : public CObject {
public:
    CRecordQueue();

    std::string GetDefaultName() const override { return "QUEUE"; }

    bool Init(uint16_t recordSize);
    // `record` points at RecordSize bytes.
    virtual bool Push(const void* record);
    virtual bool Pop(void* record);
    virtual bool Peek(void* record);
    bool PushLocked(const void* record);
    bool PopLocked(void* record);

    int32_t GetCount() const;
    uint16_t GetRecordSize() const { return RecordSize; }

protected:
    int32_t Count = 0;
    uint16_t RecordSize = 0;
    std::vector<uint8_t> Buffer;
    mutable std::recursive_mutex Lock;
};
