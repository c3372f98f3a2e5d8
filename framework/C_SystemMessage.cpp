/*
 * Implements the parameter message. Parameters live in an ordered vector searched by name without
 * regard to case, so setting an existing name overwrites its value in place. Encode writes the
 * code and then each parameter as hexadecimal length fields followed by raw text, and Decode reads
 * that layout back through SetParam. Typed setters store decimal text, and typed getters parse it
 * back, recording a missing or malformed parameter in the last error.
 */
#include "C_SystemMessage.h"

#include <strings.h>

#include <cstdio>

#include "NumberText.h"

namespace {

bool SameName(const std::string& a, const std::string& b) {
    // The sizes are compared first, so strncasecmp over one length covers both whole names: "Port"
    // matches "PORT" but not "Ports".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads `digits` hexadecimal characters at `pos`; false when they are missing or not
// hexadecimal.
bool ReadHex(const std::string& text, size_t pos, size_t digits, uint32_t& value) {
    // The first test keeps the subtraction from wrapping when pos lies past the end. Example: "1A"
    // read with 2 digits gives 1*16+10 = 26.
    if (pos > text.size() || text.size() - pos < digits) return false;
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = text[pos + i];
        uint32_t v;
        if (c >= '0' && c <= '9')
            v = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            v = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            v = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = value * 16 + v;
    }
    return true;
}

std::string NotSet(const std::string& name) {
    return "param \"" + name + "\" not set";
}

}  // namespace

CSystemMessage::CSystemMessage(int32_t id) : CMessage(id) {}

std::unique_ptr<CMessage> CSystemMessage::NewMessage() const {
    return std::make_unique<CSystemMessage>();
}

bool CSystemMessage::CopyTo(CMessage* target) const {
    if (!CMessage::CopyTo(target)) return false;
    auto* copy = dynamic_cast<CSystemMessage*>(target);
    if (!copy) return false;
    copy->Code = Code;
    copy->Params = Params;
    return true;
}

bool CSystemMessage::Encode(std::string& text) {
    char field[8];
    // Only the low 16 bits of Code fit the four digits. A Code of 70000 (0x11170) is written as
    // "1170" and decodes as 4464; a Code of -1 is written as "FFFF" and decodes as 65535.
    std::snprintf(field, sizeof field, "%04X", static_cast<unsigned>(Code) & 0xFFFF);
    text = field;
    for (const TMessageParam& param : Params) {
        // A longer name or value would not fit its length field and would corrupt
        // every parameter after it.
        if (param.Name.size() > 255 || param.Value.size() > 65535) {
            SetLastError("param \"" + param.Name.substr(0, 64) + "\" too long to encode");
            // The output is cleared so that a partly written encoding is never returned.
            text.clear();
            return false;
        }
        std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(param.Name.size()));
        text += field;
        text += param.Name;
        std::snprintf(field, sizeof field, "%04X", static_cast<unsigned>(param.Value.size()));
        text += field;
        text += param.Value;
    }
    return true;
}

bool CSystemMessage::Decode(const std::string& text) {
    uint32_t code = 0;
    // A missing or non-hexadecimal code becomes 0 without failing. Parameters are read from
    // position 4, or from the end when the text is shorter.
    Code = ReadHex(text, 0, 4, code) ? static_cast<int32_t>(code) : 0;
    Params.clear();
    size_t pos = text.size() < 4 ? text.size() : 4;
    while (pos < text.size()) {
        uint32_t nameLength = 0, valueLength = 0;
        // Decoding stops with false at a zero length or at a length that runs past the end.
        // Parameters read before that point stay in Params.
        if (!ReadHex(text, pos, 2, nameLength) || nameLength == 0) return false;
        pos += 2;
        if (text.size() - pos < nameLength) return false;
        std::string name = text.substr(pos, nameLength);
        pos += nameLength;
        if (!ReadHex(text, pos, 4, valueLength) || valueLength == 0) return false;
        pos += 4;
        if (text.size() - pos < valueLength) return false;
        // SetParam overwrites a repeated name, so a duplicate in the text keeps the last value in
        // the position of the first.
        SetParam(name, text.substr(pos, valueLength));
        pos += valueLength;
    }
    return true;
}

std::string CSystemMessage::GetText() const {
    std::string text;
    for (const TMessageParam& param : Params)
        text += param.Name + "=" + param.Value + "\r\n";
    return text;
}

const TMessageParam* CSystemMessage::Find(const std::string& name) const {
    for (const TMessageParam& param : Params)
        if (SameName(param.Name, name)) return &param;
    return nullptr;
}

bool CSystemMessage::SetParam(const std::string& name, const std::string& value) {
    for (TMessageParam& param : Params) {
        if (SameName(param.Name, name)) {
            param.Value = value;
            return true;
        }
    }
    Params.push_back({name, value});
    return true;
}

bool CSystemMessage::SetParamInt(const std::string& name, int32_t value) {
    return SetParam(name, std::to_string(value));
}

bool CSystemMessage::SetParamInt64(const std::string& name, int64_t value) {
    return SetParam(name, std::to_string(value));
}

bool CSystemMessage::SetParamBool(const std::string& name, bool value) {
    // Booleans are stored as "-1" or "0". GetParamBool reads back any integer (non-zero means
    // true) as well as "true" and "false" in any letter case.
    return SetParam(name, value ? "-1" : "0");
}

bool CSystemMessage::SetParamDateTime(const std::string& name, TDateTime value) {
    return SetParam(name, FormatShortDateTime(value));
}

bool CSystemMessage::GetParam(const std::string& name, std::string& value) {
    // Every typed getter goes through this lookup, so each records the "not set" text when the
    // name is missing.
    const TMessageParam* param = Find(name);
    if (!param) {
        SetLastError(NotSet(name));
        return false;
    }
    value = param->Value;
    return true;
}

bool CSystemMessage::GetParamDef(const std::string& name, std::string& value,
                                 const std::string& def) {
    if (GetParam(name, value)) return true;
    // The Def getters return false even after filling in the default, so callers can tell a
    // default from a found value. A present but malformed value also falls back to the default.
    value = def;
    return false;
}

bool CSystemMessage::GetParamInt(const std::string& name, int32_t& value) {
    std::string text;
    if (!GetParam(name, text)) return false;
    if (!TryParseInt32(text, value)) {
        SetLastError("invalid \"" + name + "\" format");
        return false;
    }
    return true;
}

bool CSystemMessage::GetParamUInt(const std::string& name, uint32_t& value) {
    int32_t signedValue = 0;
    if (!GetParamInt(name, signedValue)) return false;
    // The signed value is reinterpreted, not checked: "-1" yields 4294967295.
    value = static_cast<uint32_t>(signedValue);
    return true;
}

bool CSystemMessage::GetParamInt64(const std::string& name, int64_t& value) {
    std::string text;
    if (!GetParam(name, text)) return false;
    if (!TryParseInt64(text, value)) {
        SetLastError("invalid \"" + name + "\" format");
        return false;
    }
    return true;
}

bool CSystemMessage::GetParamDateTime(const std::string& name, TDateTime& value) {
    std::string text;
    if (!GetParam(name, text)) return false;
    if (!ParseShortDateTime(text, value)) {
        SetLastError("invalid \"" + name + "\" param format");
        return false;
    }
    return true;
}

bool CSystemMessage::GetParamBool(const std::string& name, bool& value) {
    std::string text;
    if (!GetParam(name, text)) return false;
    int64_t number = 0;
    if (TryParseInt64(text, number)) {
        value = number != 0;
        return true;
    }
    // strcasecmp stops at the first zero byte, so the size check rejects "true" followed by an
    // embedded zero and further characters.
    if (strcasecmp(text.c_str(), "true") == 0 && text.size() == 4) {
        value = true;
        return true;
    }
    if (strcasecmp(text.c_str(), "false") == 0 && text.size() == 5) {
        value = false;
        return true;
    }
    SetLastError("invalid \"" + name + "\" param format");
    return false;
}

bool CSystemMessage::GetParamIntDef(const std::string& name, int32_t& value, int32_t def) {
    if (GetParamInt(name, value)) return true;
    value = def;
    return false;
}

bool CSystemMessage::GetParamUIntDef(const std::string& name, uint32_t& value, uint32_t def) {
    if (GetParamUInt(name, value)) return true;
    value = def;
    return false;
}

bool CSystemMessage::GetParamBoolDef(const std::string& name, bool& value, bool def) {
    if (GetParamBool(name, value)) return true;
    value = def;
    return false;
}

bool CSystemMessage::GetParamAt(int32_t index, std::string& name, std::string& value) const {
    // An out-of-range index returns false and leaves name and value untouched.
    if (index < 0 || index >= ParamCount()) return false;
    name = Params[static_cast<size_t>(index)].Name;
    value = Params[static_cast<size_t>(index)].Value;
    return true;
}
