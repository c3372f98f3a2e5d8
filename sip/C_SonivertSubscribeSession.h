// The presence subscription of the house body type (event package "presence", body type
// application/sonivert): each NOTIFY only signals that the presence changed.
#pragma once

#include "C_SIPSubscribeSession.h"

class CSonivertSubscribeSession : public CSIPSubscribeSession {
public:
    explicit CSonivertSubscribeSession(int32_t id);
    ~CSonivertSubscribeSession() override;

    std::string GetDefaultName() const override { return "SonivertSubscribeSession"; }

protected:
    std::string BuildNotifyBody() override { return {}; }
    uint8_t GetEventPackage() override { return EVENT_PACKAGE_PRESENCE; }
    uint8_t GetContentSubType() override { return CONTENT_SUBTYPE_SONIVERT; }
};
