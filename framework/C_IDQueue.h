// A queue of numeric identifiers; kept for the factory's class table, nothing fills it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "C_Object.h"

class CIDQueue : public CObject {
public:
    CIDQueue();
    std::string GetDefaultName() const override { return "IDQUEUE"; }

protected:
    std::recursive_mutex Lock;
    std::vector<uint32_t> Items;
};
