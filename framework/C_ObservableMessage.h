// A notification that an object sends to its observers about itself.
#pragma once

#include "C_Message.h"

class CObservableMessage : public CMessage {
public:
    explicit CObservableMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "ObservableMessage"; }
    std::unique_ptr<CMessage> NewMessage() const override;
    bool CopyTo(CMessage* target) const override;
    bool Encode(std::string& text) override;
    bool Decode(const std::string& text) override;
    uint8_t GetProtocol() const override { return PROTOCOL_NOTIFICATION; }
    virtual bool IsCrudMessage() const { return false; }

    int32_t SourceID = 0;  // ID of the object that notifies
    std::string SourceName;
    std::string Info;
};
