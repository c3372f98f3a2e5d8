// The parameter message: a case-insensitive list of named text parameters with a
// command code and an attachment, carried between layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "C_Message.h"

struct TMessageParam {
    std::string Name;
    std::string Value;
};

class CSystemMessage : public CMessage {
public:
    explicit CSystemMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "SysMessage_obj"; }
    uint8_t GetMessageType() const override { return 5; }
    std::unique_ptr<CMessage> NewMessage() const override;
    bool CopyTo(CMessage* target) const override;
    // "Code" as four hexadecimal digits, then per parameter the name length (two
    // digits), the name, the value length (four digits) and the value.
    bool Encode(std::string& text) override;
    bool Decode(const std::string& text) override;
    std::string GetText() const override;
    uint8_t GetProtocol() const override { return PROTOCOL_SYSTEM; }

    bool SetParam(const std::string& name, const std::string& value);
    bool SetParamInt(const std::string& name, int32_t value);
    bool SetParamInt64(const std::string& name, int64_t value);
    bool SetParamBool(const std::string& name, bool value);
    bool SetParamDateTime(const std::string& name, TDateTime value);

    bool GetParam(const std::string& name, std::string& value);
    bool GetParamDef(const std::string& name, std::string& value, const std::string& def);
    bool GetParamInt(const std::string& name, int32_t& value);
    bool GetParamUInt(const std::string& name, uint32_t& value);
    bool GetParamInt64(const std::string& name, int64_t& value);
    bool GetParamDateTime(const std::string& name, TDateTime& value);
    bool GetParamBool(const std::string& name, bool& value);
    bool GetParamIntDef(const std::string& name, int32_t& value, int32_t def);
    bool GetParamUIntDef(const std::string& name, uint32_t& value, uint32_t def);
    bool GetParamBoolDef(const std::string& name, bool& value, bool def);

    int32_t ParamCount() const { return static_cast<int32_t>(Params.size()); }
    bool GetParamAt(int32_t index, std::string& name, std::string& value) const;

    void SetAttachment(CObject* attachment) { Attachment = attachment; }
    CObject* GetAttachment() const { return Attachment; }

    int32_t Code = 0;

private:
    const TMessageParam* Find(const std::string& name) const;

    CObject* Attachment = nullptr;  // held, not owned, and not copied by CopyTo
    std::vector<TMessageParam> Params;
};
