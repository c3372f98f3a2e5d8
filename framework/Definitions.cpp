/*
 * Maps each layer's enumerations to display text through constexpr string_view tables indexed by
 * the enumerator value. TableText bounds-checks the index, so any byte cast to an enumeration
 * yields either its text or an empty string. The static_asserts stop compilation when a table's
 * length and its enumeration's last value disagree, and TransportTypeText reuses the source-type
 * table because the two enumerations are checked to have the same count.
 */
#include "Definitions.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Each table is indexed by the enumeration's value; the static_asserts tie its length to
// the last enumerator so that adding a value without its text does not compile.
template <typename E>
constexpr std::size_t CountUpTo(E last) {
    // Enumerators number from zero, so the last value plus one is the count:
    // TSessionType::UserImage is 5, and its table needs six texts.
    return static_cast<std::size_t>(last) + 1;
}

template <std::size_t N>
std::string TableText(const std::array<std::string_view, N>& table, uint8_t value) {
    // The view is copied into a new std::string; an index at or past N, such as 200, gives empty
    // text.
    return value < N ? std::string(table[value]) : std::string();
}

constexpr auto kSessionTypeTexts =
    std::to_array({"unknown"sv, "call"sv, "login"sv, "subscribe"sv, "transfer"sv, "user_image"sv});
static_assert(kSessionTypeTexts.size() == CountUpTo(TSessionType::UserImage));

constexpr auto kMessageTypeTexts =
    std::to_array({"unknown"sv, "request"sv, "response"sv, "ack"sv, "prack"sv, "system message"sv});
static_assert(kMessageTypeTexts.size() == CountUpTo(TMessageType::SystemMessage));

constexpr auto kSourceTypeTexts =
    std::to_array({"GUI"sv, "SIP"sv, "FILE"sv, "LINE IN"sv, "STREAMING"sv, "WAN"sv, "HTML GUI"sv});
static_assert(kSourceTypeTexts.size() == CountUpTo(TSourceType::HtmlGui));
// Only the lengths of the two enumerations are compared here; their order is not checked.
static_assert(CountUpTo(TTransportType::HtmlGui) == CountUpTo(TSourceType::HtmlGui));

constexpr auto kDtmfModeTexts =
    std::to_array({"telephone_event (RFC 2833)"sv, "SIP INFO"sv, "Audio"sv});
static_assert(kDtmfModeTexts.size() == CountUpTo(TDtmfMode::Audio));

constexpr auto kPresenceStateTexts =
    std::to_array({"unknown"sv, "unreachable"sv, "available"sv, "ringing"sv, "busy"sv,
                   "do not disturb"sv, "sleeping"sv, "absent"sv});
static_assert(kPresenceStateTexts.size() == CountUpTo(TPresenceState::Absent));

constexpr auto kDeviceTypeTexts =
    std::to_array({"unknown"sv, "gui"sv, "sip phone"sv, "usb user agent"sv, "dect"sv, "mobile"sv,
                   "web cam"sv, "divert device"sv, "callcenter_device"sv});
static_assert(kDeviceTypeTexts.size() == CountUpTo(TDeviceType::CallcenterDevice));

constexpr auto kLineTypeTexts = std::to_array({"VOIP"sv, "WAN"sv, "ISDN"sv, "GSM"sv, "Analogic"sv});
static_assert(kLineTypeTexts.size() == CountUpTo(TLineType::Analogic));

// Extension and name of each audio file format, kept in one list so they cannot drift.
struct TAudioFileFormatInfo {
    std::string_view Extension;
    std::string_view Name;
};
constexpr auto kAudioFileFormats = std::to_array<TAudioFileFormatInfo>({
    {""sv, "unknown"sv},
    {".729"sv, "G729"sv},
    {".MP3"sv, "MP3"sv},
    {".PCA"sv, "PCA"sv},
    {".PCU"sv, "PCU"sv},
    {".WAV"sv, "WAVE"sv},
    {".L16"sv, "Linear 16"sv},
});
// One assert covers both columns, since each row carries an extension and a name together.
static_assert(kAudioFileFormats.size() == CountUpTo(TAudioFileFormat::L16));

constexpr auto kQualityModeTexts = std::to_array({"low bandwidth"sv, "high quality"sv, "forced"sv});
static_assert(kQualityModeTexts.size() == CountUpTo(TQualityMode::Forced));

// Protocol 6 (observable messages) deliberately has no entry.
constexpr auto kProtocolTexts =
    std::to_array({"SYSTEM"sv, "OWNER"sv, "SIP"sv, "LOG"sv, "HTML"sv, "INTEGRATION"sv});
static_assert(kProtocolTexts.size() == CountUpTo(TProtocol::Integration));
// Pins Observable to the first index past the table, so ProtocolText(6) is always empty.
static_assert(static_cast<std::size_t>(TProtocol::Observable) == kProtocolTexts.size());

}  // namespace

std::string SessionTypeText(TSessionType value) {
    return TableText(kSessionTypeTexts, static_cast<uint8_t>(value));
}

std::string MessageTypeText(TMessageType value) {
    return TableText(kMessageTypeTexts, static_cast<uint8_t>(value));
}

std::string SourceTypeText(TSourceType value) {
    return TableText(kSourceTypeTexts, static_cast<uint8_t>(value));
}

std::string DtmfModeText(TDtmfMode value) {
    return TableText(kDtmfModeTexts, static_cast<uint8_t>(value));
}

std::string PresenceStateText(TPresenceState value) {
    return TableText(kPresenceStateTexts, static_cast<uint8_t>(value));
}

std::string DeviceTypeText(TDeviceType value) {
    return TableText(kDeviceTypeTexts, static_cast<uint8_t>(value));
}

std::string LineTypeText(TLineType value) {
    return TableText(kLineTypeTexts, static_cast<uint8_t>(value));
}

std::string AudioFileExtension(TAudioFileFormat value) {
    const auto index = static_cast<uint8_t>(value);
    // Same bounds rule as TableText, applied to one field of a row; TAudioFileFormat::Unknown gets
    // the empty extension of row 0.
    return index < kAudioFileFormats.size() ? std::string(kAudioFileFormats[index].Extension)
                                            : std::string();
}

std::string AudioFileFormatName(TAudioFileFormat value) {
    const auto index = static_cast<uint8_t>(value);
    return index < kAudioFileFormats.size() ? std::string(kAudioFileFormats[index].Name)
                                            : std::string();
}

std::string QualityModeText(TQualityMode value) {
    return TableText(kQualityModeTexts, static_cast<uint8_t>(value));
}

std::string ProtocolText(uint8_t protocol) {
    // Takes the raw byte, so values read from elsewhere need no cast: 3 gives "LOG", 6 and above
    // give empty text.
    return TableText(kProtocolTexts, protocol);
}

std::string TransportTypeText(uint8_t transportType) {
    // Indexes the source-type texts, so transport type 1 gives "SIP".
    return TableText(kSourceTypeTexts, transportType);
}
