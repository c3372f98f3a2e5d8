// One SIP request or response: the start line fields, the header array and the body, read
// from and written to the wire text. The transport fills in the addresses; sessions and
// transactions build outgoing messages through the fields and encode them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "C_Message.h"
#include "Definitions.h"
#include "sip_protocol.h"

// The message types a SIP message holds in its MessageType byte.
inline constexpr uint8_t SIP_REQUEST = static_cast<uint8_t>(TMessageType::Request);
inline constexpr uint8_t SIP_RESPONSE = static_cast<uint8_t>(TMessageType::Response);
inline constexpr uint8_t SIP_ACK = static_cast<uint8_t>(TMessageType::Ack);
// The protocol id of the SIP sessions and interface, which is also the id of the SIP
// transport.
inline constexpr uint8_t SIP_PROTOCOL_ID = static_cast<uint8_t>(TSourceType::Sip);

class CSipMessage : public CMessage {
public:
    explicit CSipMessage(int32_t id = 0);

    std::string GetDefaultName() const override { return "SipMsgObj"; }
    uint8_t GetMessageType() const override { return MessageType; }
    void SetMessageType(uint8_t type) override { MessageType = type; }
    // A SIP message is never cloned generically; CopyMessage makes its copies.
    std::unique_ptr<CMessage> NewMessage() const override { return nullptr; }
    // Rebuilds the start line, the header block and the raw text from the fields.
    bool Encode(std::string& text) override;
    // Parses and checks a whole message; on failure the reason is the last error.
    bool Decode(const std::string& text) override;
    std::string GetLogText() const override;
    std::string GetText() const override { return RawText; }
    uint8_t GetProtocol() const override { return PROTOCOL_SIP; }

    // The encoded text (empty when encoding failed).
    std::string Encode();
    // A copy made by encoding this message and decoding the text into a new one, with the
    // addresses, queue stamps, direction, event type and owner carried over; nothing when
    // the text does not decode (the reason is then this message's last error).
    std::unique_ptr<CSipMessage> CopyMessage();

    // The whole slot of a header (every occurrence joined by SIP_VALUE_SEPARATOR).
    const std::string& GetHeader(int id) const;
    // Replaces a whole slot; false for an id outside the table.
    bool SetHeader(int id, const std::string& text);
    void ClearHeaders();

    // The first Via value.
    std::string GetTopVia() const;
    std::string GetBranch() const;
    std::string GetSentBy() const;
    uint8_t GetViaTransport() const;
    uint8_t GetResponseClass() const { return GetStatusClass(StatusCode); }
    void GetRemoteAddress(std::string& address, int32_t& port) const;

    std::string StartLine;    // the first line, without CR LF
    std::string HeaderBlock;  // the header lines, each ending in CR LF
    TMessageHeader Headers;
    uint8_t MessageType = 0;  // TMessageType: 0 unknown, 1 request, 2 response, 3 ack
    std::string RawText;      // as received or as last encoded
    std::string LocalAddress;
    std::string RemoteAddress;
    int32_t RemotePort = 0;
    uint8_t AnswerOptions = 0;  // set by the receiving transport: answer OPTIONS requests
    uint8_t Method = 0;         // method id; for a response, that of its CSeq
    TSipUri RequestUri;
    std::string StatusCode;
    std::string ReasonPhrase;
    std::string Body;

private:
    bool DoDecode(const std::string& text);
    void DoEncode();
};
