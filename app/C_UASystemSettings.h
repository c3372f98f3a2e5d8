// The user agent's system settings: the framework's, with the SIP user agent text
// naming this program and its version.
#pragma once

#include "C_SystemSettings.h"

class CUASystemSettings : public CSystemSettings {
public:
    explicit CUASystemSettings(int32_t id);
    ~CUASystemSettings() override;

    bool LoadWorkData() override;
};
