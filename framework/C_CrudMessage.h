// A notification about a managed entity's load, update or deletion.
#pragma once

#include "C_ObservableMessage.h"

// Event codes for the Event field below.
enum : uint8_t { CRUD_EVENT_LOADED = 2, CRUD_EVENT_UPDATED = 3, CRUD_EVENT_DELETED = 4 };

class CCrudMessage : public CObservableMessage {
public:
    explicit CCrudMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "CrudMessage"; }
    std::unique_ptr<CMessage> NewMessage() const override;
    bool CopyTo(CMessage* target) const override;
    bool IsCrudMessage() const override { return true; }

    // These three fields are what CopyTo adds on top of the base message's fields; all start at
    // zero or false.
    uint8_t Event = 0;
    uint8_t EntityType = 0;
    bool Success = false;
};
