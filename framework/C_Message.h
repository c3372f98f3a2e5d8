// Everything that travels between framework objects: protocol messages, log records,
// notifications and parameter messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "C_Object.h"
#include "DateTime.h"
#include "T_SessionOwner.h"

enum : uint8_t {
    PROTOCOL_SYSTEM = 0,
    PROTOCOL_OWNER = 1,
    PROTOCOL_SIP = 2,
    PROTOCOL_LOG = 3,
    PROTOCOL_HTML = 4,
    PROTOCOL_INTEGRATION = 5,
    PROTOCOL_NOTIFICATION = 6,
};

enum : uint8_t { DIRECTION_NONE = 0, DIRECTION_INCOMING = 1, DIRECTION_OUTGOING = 2 };

class CMessage : public CObject {
public:
    explicit CMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "Message"; }

    // 0 unknown, 1 request, 2 response, 3 ack, 4 prack, 5 system message.
    virtual uint8_t GetMessageType() const { return 0; }
    // A new, empty message of the same class.
    virtual std::unique_ptr<CMessage> NewMessage() const = 0;
    virtual bool CopyTo(CMessage* target) const;
    virtual void SetMessageType(uint8_t) {}
    // The wire form; false (with the last error set) when the message cannot be written.
    virtual bool Encode(std::string& text) = 0;
    virtual bool Decode(const std::string& text) = 0;
    virtual std::string GetLogText() const { return GetName(); }
    virtual std::string GetText() const { return {}; }
    virtual uint8_t GetProtocol() const { return PROTOCOL_SYSTEM; }

    std::string ProtocolText() const;
    // A copy of the same class, or nothing when it cannot be made whole.
    std::unique_ptr<CMessage> Clone() const;
    // Marks the moment the message enters a queue.
    void Stamp();

    TDateTime EnqueueTime = 0;
    uint32_t EnqueueTick = 0;
    TDateTime CreateTime;
    uint8_t Direction = DIRECTION_NONE;
    uint8_t EventType = 0;
    TSessionOwner Owner;
    bool DumpEnabled = true;
};
