/*
 * A fixed ring of strings in which one slot always stays empty, so equal indices mean an empty
 * ring. Push moves a line into the write slot; Pop swaps it out and clears the slot. Every member
 * takes the same non-recursive mutex.
 */
#include "C_StringList.h"

#include <exception>

// The capacity is at least 2 because one slot is never filled: a capacity of 4 holds at most 3
// lines.
CStringList::CStringList(int32_t capacity) : FCapacity(capacity < 2 ? 2 : capacity) {
    Slots.resize(static_cast<size_t>(FCapacity));
}

bool CStringList::Push(const std::string& line) {
    // The copying overload makes a copy and forwards it to the moving overload.
    return Push(std::string(line));
}

bool CStringList::Push(std::string&& line) {
    std::lock_guard guard(Lock);
    const int32_t next = (WriteIndex + 1) % FCapacity;
    if (next == ReadIndex) {
        // Full: storing would make the ring read as empty and lose every pending line.
        ++Dropped;
        return false;
    }
    try {
        Slots[static_cast<size_t>(WriteIndex)] = std::move(line);
    } catch (const std::exception&) {
        return false;
    }
    WriteIndex = next;
    return true;
}

bool CStringList::Pop(std::string& line) {
    std::lock_guard guard(Lock);
    if (ReadIndex == WriteIndex) return false;
    line.swap(Slots[static_cast<size_t>(ReadIndex)]);
    Slots[static_cast<size_t>(ReadIndex)].clear();
    ReadIndex = (ReadIndex + 1) % FCapacity;
    // A queued empty line is still removed, but Pop reports false for it, the same as for an empty
    // ring.
    return !line.empty();
}

void CStringList::Clear() {
    std::lock_guard guard(Lock);
    WriteIndex = 0;
    ReadIndex = 0;
    for (std::string& slot : Slots)
        slot.clear();
}

uint32_t CStringList::TakeDropped() {
    std::lock_guard guard(Lock);
    uint32_t dropped = Dropped;
    Dropped = 0;
    return dropped;
}

bool CStringList::IsEmpty() {
    std::lock_guard guard(Lock);
    return ReadIndex == WriteIndex;
}
