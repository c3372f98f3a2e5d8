// One buffer handed to a sound device: the terminal owns the memory, the device fills or
// plays it and marks it done. The flags follow the life of a buffer: prepared by its
// owner, queued at the device, done when the device has finished with it.
#pragma once

#include <atomic>
#include <cstdint>

struct TWaveHeader {
    static constexpr uint32_t kDone = 0x01;
    static constexpr uint32_t kPrepared = 0x02;
    static constexpr uint32_t kInQueue = 0x10;

    int16_t* Data = nullptr;
    uint32_t BufferLength = 0;   // bytes the device may fill or must play
    uint32_t BytesRecorded = 0;  // capture: bytes the device filled
    // Written by the device's thread and read by the owner's: stores to the other fields
    // happen before the done flag is set.
    std::atomic<uint32_t> Flags{0};
    // Capture: steady-clock microseconds at which the device had the buffer complete.
    int64_t TimeStamp = 0;

    // A prepared buffer that is neither queued nor waiting to be collected.
    bool IsFree() const { return Flags.load(std::memory_order_acquire) == kPrepared; }
};
