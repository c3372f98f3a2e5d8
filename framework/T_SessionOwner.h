// The owner record that sessions, transactions and messages carry.
#pragma once

#include <cstdint>
#include <string>

struct TSessionOwner {
    int32_t OwnerId = 0;
    int32_t OwnerHandle = 0;
    int32_t OwnerIndex = -1;
    std::string OwnerName;
    int32_t OwnerCallId = 0;

    bool HasOwner() const { return OwnerIndex >= 0 || OwnerHandle != 0 || OwnerCallId != 0; }
    bool operator==(const TSessionOwner&) const = default;
};
