// A fixed ring of text lines between the logging threads and the log writer. A push
// into a full ring is refused and counted, so lines already queued are never lost.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "C_Object.h"

class CStringList : public CObject {
public:
    explicit CStringList(int32_t capacity);

    bool Push(const std::string& line);
    bool Push(std::string&& line);
    bool Pop(std::string& line);
    int32_t Capacity() const { return FCapacity; }
    bool IsEmpty();
    void Clear();
    // Lines refused since the last call, and resets the count.
    uint32_t TakeDropped();

private:
    std::mutex Lock;
    std::vector<std::string> Slots;
    int32_t FCapacity;
    int32_t WriteIndex = 0;
    int32_t ReadIndex = 0;
    uint32_t Dropped = 0;
};
