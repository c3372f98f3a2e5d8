#pragma once

// The SDP vocabulary: line letters, media kinds, network and address types, the codec
// constants, the media data tags, and the pure helpers that read and write the o= and c=
// values. Nothing here keeps state between calls.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Identifier of an SDP line letter, in the order of kFieldIds.
enum class TSdpFieldKind : uint8_t {
    Version,      // v
    Originator,   // o
    SessionName,  // s
    Information,  // i
    Uri,          // u
    EMail,        // e
    Phone,        // p
    Connection,   // c
    Bandwidth,    // b
    Time,         // t
    Repeat,       // r
    TimeZone,     // z
    Key,          // k
    Attribute,    // a
    Media,        // m
};

// One entry of the line letter table.
struct TFieldId {
    TSdpFieldKind Id = TSdpFieldKind::Version;
    std::string_view Letter;
    std::string_view Description;
};

inline constexpr std::array<TFieldId, 15> kFieldIds = {{
    {TSdpFieldKind::Version, "v", "protocol version"},
    {TSdpFieldKind::Originator, "o", "originator"},
    {TSdpFieldKind::SessionName, "s", "session name"},
    {TSdpFieldKind::Information, "i", "information"},
    {TSdpFieldKind::Uri, "u", "URI"},
    {TSdpFieldKind::EMail, "e", "e-mail"},
    {TSdpFieldKind::Phone, "p", "phone"},
    {TSdpFieldKind::Connection, "c", "connection"},
    {TSdpFieldKind::Bandwidth, "b", "bandwidth"},
    {TSdpFieldKind::Time, "t", "time"},
    {TSdpFieldKind::Repeat, "r", "repeat times"},
    {TSdpFieldKind::TimeZone, "z", "time zone"},
    {TSdpFieldKind::Key, "k", "key"},
    {TSdpFieldKind::Attribute, "a", "attribute"},
    {TSdpFieldKind::Media, "m", "media"},
}};
static_assert(static_cast<std::size_t>(TSdpFieldKind::Media) + 1 == kFieldIds.size());

// One parsed line: its letter's record and everything after the first "=".
struct TSdpField {
    TFieldId Field;
    std::string Value;
};

enum class TMediaKind : uint8_t { Unknown, Audio, Video, Text, Application, Message, Image };

enum class TNetworkType : uint8_t { Unknown, IN };

enum class TAddressType : uint8_t { Unknown, IP4, IP6 };

// Direction of a media section; sendrecv is the default and is never written.
enum class TMediaDirection : uint8_t { Inactive, SendRecv, RecvOnly, SendOnly };

// Labels of the frames that terminals hand to a call.
enum class TMediaDataTag : uint8_t { RtpData, GenericMsgData, HoldData, EarlyData };

// The o= line.
struct TSdpOriginator {
    std::string UserName;
    std::string SessionId;
    std::string SessionVersion;
    TNetworkType NetworkType = TNetworkType::Unknown;
    TAddressType AddressType = TAddressType::Unknown;
    std::string Address;
};

// A c= line.
struct TConnectionInfo {
    TNetworkType NetworkType = TNetworkType::Unknown;
    TAddressType AddressType = TAddressType::Unknown;
    std::string Address;
};

// Payload number of the "t38" format token, which has no number of its own.
inline constexpr int32_t kT38Payload = -2;

// One entry of a media format list.
struct TCodec {
    int32_t Payload = 0;
    std::string Name;
    int32_t ClockRate = 0;
    int32_t Channels = 0;
    std::string FormatParameters;  // value of the a=fmtp line

    bool operator==(const TCodec&) const = default;
};

inline const TCodec CODEC_L16{117, "L16", 16000, 1, ""};
inline const TCodec CODEC_PCMA{8, "PCMA", 8000, 1, ""};
inline const TCodec CODEC_PCMU{0, "PCMU", 8000, 1, ""};
inline const TCodec CODEC_G722{9, "G722", 16000, 1, ""};
inline const TCodec CODEC_GSM{3, "GSM", 8000, 1, ""};
inline const TCodec CODEC_CN{13, "CN", 8000, 1, ""};
inline const TCodec CODEC_G729{18, "G729", 8000, 1, ""};
inline const TCodec CODEC_H263{34, "H263", 90000, 1, ""};
inline const TCodec CODEC_T38{kT38Payload, "t38", 8000, 1, ""};
inline const TCodec CODEC_TELEPHONE_EVENT{101, "telephone-event", 8000, 1, ""};
inline const TCodec CODEC_TELEPHONE_EVENT_127{127, "telephone-event", 8000, 1, ""};

// Splits a line "x=value"; false when the text before the first "=" is not one of the
// fifteen letters (compared with case).
bool ParseField(const std::string& line, TSdpField& field);

// Read an o= or c= value; false, with `out` unchanged, unless the value has exactly six
// (o=) or three (c=) blank-separated tokens.
bool ParseOriginator(const std::string& text, TSdpOriginator& out);
bool ParseConnection(const std::string& text, TConnectionInfo& out);

std::string EncodeOriginator(const TSdpOriginator& originator);
// Empty unless the network type is IN.
std::string EncodeConnection(const TConnectionInfo& connection);

// Name comparison ignores case; an unknown name gives TMediaKind::Unknown.
TMediaKind MediaKindFromName(std::string_view name);
// "unknown", "audio", ... "image"; values outside the table give "unknown".
std::string MediaKindName(TMediaKind kind);
// Reads a direction attribute ("inactive", "sendrecv", "recvonly", "sendonly", any case);
// false, with `direction` unchanged, for any other text.
bool DirectionFromName(std::string_view name, TMediaDirection& direction);
// "net_unknown" or "IN"; values outside the table give "net_unknown".
std::string NetworkTypeName(TNetworkType type);
// "in_addr_unknown", "IP4" or "IP6"; values outside the table give "in_addr_unknown".
std::string AddressTypeName(TAddressType type);
// The log text of a media data tag; a value outside the table is written as its number.
std::string DataTagName(uint8_t tag);
inline std::string DataTagName(TMediaDataTag tag) {
    return DataTagName(static_cast<uint8_t>(tag));
}

// The codec that a bare format number stands for before any a=rtpmap line; numbers without
// a default give a codec with that payload and no name, rate or channels.
TCodec DefaultCodec(int32_t payload);
