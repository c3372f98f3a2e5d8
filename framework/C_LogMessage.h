// One log record: who speaks, about which identifier, when, and what.
#pragma once

#include "C_Message.h"

class CLogMessage : public CMessage {
public:
    explicit CLogMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "LogMessage_obj"; }
    std::unique_ptr<CMessage> NewMessage() const override;
    bool CopyTo(CMessage* target) const override;
    bool Encode(std::string& text) override;
    bool Decode(const std::string& text) override;
    std::string GetText() const override { return Text; }
    uint8_t GetProtocol() const override { return PROTOCOL_LOG; }

    TDateTime Time = 0;    // when the line was requested
    int32_t ObjectID = 0;  // the logging object, or the entity it speaks about
    std::string SourceName;
    std::string Text;  // may hold CR LF pairs
    uint8_t Flag = 0;
};
