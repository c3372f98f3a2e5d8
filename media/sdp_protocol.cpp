/*
 * Converts SDP field lines, o= and c= values and enumerated names between text and the media
 * types. Each name table is indexed by its enum's value, a static_assert ties its size to the last
 * enumerator, and entry 0 is the fallback for unmatched text or out-of-range values. Network and
 * address types match with case; media kinds and directions ignore it.
 */
#include "sdp_protocol.h"

#include <strings.h>

#include <vector>

#include "Utilities.h"

namespace {

using namespace std::string_view_literals;

constexpr auto kMediaKindNames = std::to_array(
    {"unknown"sv, "audio"sv, "video"sv, "text"sv, "application"sv, "message"sv, "image"sv});
static_assert(kMediaKindNames.size() == static_cast<std::size_t>(TMediaKind::Image) + 1);

constexpr auto kDirectionNames =
    std::to_array({"inactive"sv, "sendrecv"sv, "recvonly"sv, "sendonly"sv});
static_assert(kDirectionNames.size() == static_cast<std::size_t>(TMediaDirection::SendOnly) + 1);

constexpr auto kNetworkTypeNames = std::to_array({"net_unknown"sv, "IN"sv});
static_assert(kNetworkTypeNames.size() == static_cast<std::size_t>(TNetworkType::IN) + 1);

constexpr auto kAddressTypeNames = std::to_array({"in_addr_unknown"sv, "IP4"sv, "IP6"sv});
static_assert(kAddressTypeNames.size() == static_cast<std::size_t>(TAddressType::IP6) + 1);

constexpr auto kDataTagNames =
    std::to_array({"rtp_data"sv, "generic msg data"sv, "hold data"sv, "early data"sv});
static_assert(kDataTagNames.size() == static_cast<std::size_t>(TMediaDataTag::EarlyData) + 1);

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because a string_view is not null-terminated; strncasecmp then
    // reads exactly that many bytes of each.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Index of the name in the table compared with case, or 0 (the "unknown" entry).
template <std::size_t N>
uint8_t ExactIndex(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<uint8_t>(i);
    }
    return 0;
}

template <std::size_t N>
std::string TableName(const std::array<std::string_view, N>& names, uint8_t value) {
    // A value past the table, e.g. 5 in the two-entry network table, gives "net_unknown".
    return std::string(names[value < N ? value : 0]);
}

// Network and address type of an o= or c= value; the address type only counts for IN.
void ParseTypes(const std::string& network, const std::string& address, TNetworkType& netType,
                TAddressType& addrType) {
    netType = static_cast<TNetworkType>(ExactIndex(kNetworkTypeNames, network));
    // "IN IP6" gives IN and IP6, while "ATM IP4" gives an unknown network and an unknown address
    // type, whatever the second token holds.
    addrType = netType == TNetworkType::IN
                   ? static_cast<TAddressType>(ExactIndex(kAddressTypeNames, address))
                   : TAddressType::Unknown;
}

}  // namespace

bool ParseField(const std::string& line, TSdpField& field) {
    // The letter is all the text before the first '='; it must equal a known letter exactly, and
    // the rest, even if empty, becomes the value: "v=0" gives letter v and value "0".
    const std::size_t equal = line.find('=');
    if (equal == std::string::npos) return false;
    const std::string_view letter(line.data(), equal);
    for (const TFieldId& id : kFieldIds) {
        if (id.Letter == letter) {
            field.Field = id;
            field.Value = line.substr(equal + 1);
            return true;
        }
    }
    return false;
}

bool ParseOriginator(const std::string& text, TSdpOriginator& out) {
    std::vector<std::string> tokens;
    // Anything other than exactly six tokens fails and leaves out untouched.
    if (SplitText(text, ' ', tokens) != 6) return false;
    out.UserName = tokens[0];
    out.SessionId = tokens[1];
    out.SessionVersion = tokens[2];
    ParseTypes(tokens[3], tokens[4], out.NetworkType, out.AddressType);
    out.Address = tokens[5];
    return true;
}

bool ParseConnection(const std::string& text, TConnectionInfo& out) {
    std::vector<std::string> tokens;
    // A c= value needs exactly three tokens: network type, address type and address.
    if (SplitText(text, ' ', tokens) != 3) return false;
    ParseTypes(tokens[0], tokens[1], out.NetworkType, out.AddressType);
    out.Address = tokens[2];
    return true;
}

std::string EncodeOriginator(const TSdpOriginator& originator) {
    // Without IN the address type is written as unknown, whatever the field holds.
    const TAddressType addressType =
        originator.NetworkType == TNetworkType::IN ? originator.AddressType : TAddressType::Unknown;
    std::string text;
    // Each of the five parts is followed by one space and the address comes last, which gives the
    // six tokens that ParseOriginator expects back.
    for (const std::string& part :
         {originator.UserName, originator.SessionId, originator.SessionVersion,
          NetworkTypeName(originator.NetworkType), AddressTypeName(addressType)}) {
        text.append(part).push_back(' ');
    }
    return text.append(originator.Address);
}

std::string EncodeConnection(const TConnectionInfo& connection) {
    // Any network type other than IN gives an empty string instead of a value.
    if (connection.NetworkType != TNetworkType::IN) return std::string();
    return NetworkTypeName(connection.NetworkType) + " " + AddressTypeName(connection.AddressType) +
           " " + connection.Address;
}

TMediaKind MediaKindFromName(std::string_view name) {
    for (std::size_t i = 0; i < kMediaKindNames.size(); ++i) {
        // Matching ignores case, so "AUDIO" gives Audio, and "unknown" itself matches entry 0.
        if (EqualIgnoringCase(kMediaKindNames[i], name)) return static_cast<TMediaKind>(i);
    }
    return TMediaKind::Unknown;
}

bool DirectionFromName(std::string_view name, TMediaDirection& direction) {
    for (std::size_t i = 0; i < kDirectionNames.size(); ++i) {
        if (EqualIgnoringCase(kDirectionNames[i], name)) {
            direction = static_cast<TMediaDirection>(i);
            return true;
        }
    }
    // When nothing matches, direction is left as it was.
    return false;
}

std::string MediaKindName(TMediaKind kind) {
    return TableName(kMediaKindNames, static_cast<uint8_t>(kind));
}

std::string NetworkTypeName(TNetworkType type) {
    return TableName(kNetworkTypeNames, static_cast<uint8_t>(type));
}

std::string AddressTypeName(TAddressType type) {
    return TableName(kAddressTypeNames, static_cast<uint8_t>(type));
}

std::string DataTagName(uint8_t tag) {
    if (tag < kDataTagNames.size()) return std::string(kDataTagNames[tag]);
    // Tags past the table are written as their number, e.g. 7 becomes "7".
    return std::to_string(tag);
}

TCodec DefaultCodec(int32_t payload) {
    for (const TCodec* known : {&CODEC_PCMU, &CODEC_GSM, &CODEC_PCMA, &CODEC_G729, &CODEC_H263,
                                &CODEC_TELEPHONE_EVENT, &CODEC_L16}) {
        if (known->Payload == payload) {
            // The known codec is copied, so setting the telephone-event parameters leaves the
            // shared definition untouched.
            TCodec codec = *known;
            // The events a telephone-event payload carries unless told otherwise: 0-9,
            // *, #, A-D.
            if (payload == CODEC_TELEPHONE_EVENT.Payload) codec.FormatParameters = "0-15";
            return codec;
        }
    }
    // An unknown payload gives a codec with only its payload number set and every other field at
    // its default.
    TCodec codec;
    codec.Payload = payload;
    return codec;
}
