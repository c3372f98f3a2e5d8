// Base of the configuration records that the data layer fills.
#pragma once

#include "C_Object.h"

class CData : public CObject {
public:
    explicit CData(int32_t id = 0) : CObject(id) {}
};
