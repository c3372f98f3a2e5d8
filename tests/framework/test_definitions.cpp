// Pins down the display text of every enumeration value and the empty text just past each
// table and at the top of the byte range.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Definitions.h"

namespace {

// Holds one enumeration's text function under test, its name for failure traces, and the expected
// texts by value.
struct TTextTable {
    const char* Name;
    std::string (*Text)(uint8_t value);
    std::vector<std::string> Expected;  // index = enumeration value
};

// Adapts a typed text function to the common uint8_t pointer by casting the byte to the enum, so
// values past the last enumerator, up to 255, can be passed.
template <typename E, std::string (*Function)(E)>
std::string Call(uint8_t value) {
    return Function(static_cast<E>(value));
}

// ProtocolText and TransportTypeText take the raw byte through captureless lambdas, which convert
// to the plain function pointer. Empty strings in a list are expected texts, e.g.
// AudioFileExtension of 0.
const std::vector<TTextTable> kTables = {
    {"SessionTypeText",
     Call<TSessionType, SessionTypeText>,
     {"unknown", "call", "login", "subscribe", "transfer", "user_image"}},
    {"MessageTypeText",
     Call<TMessageType, MessageTypeText>,
     {"unknown", "request", "response", "ack", "prack", "system message"}},
    {"SourceTypeText",
     Call<TSourceType, SourceTypeText>,
     {"GUI", "SIP", "FILE", "LINE IN", "STREAMING", "WAN", "HTML GUI"}},
    {"DtmfModeText",
     Call<TDtmfMode, DtmfModeText>,
     {"telephone_event (RFC 2833)", "SIP INFO", "Audio"}},
    {"PresenceStateText",
     Call<TPresenceState, PresenceStateText>,
     {"unknown", "unreachable", "available", "ringing", "busy", "do not disturb", "sleeping",
      "absent"}},
    {"DeviceTypeText",
     Call<TDeviceType, DeviceTypeText>,
     {"unknown", "gui", "sip phone", "usb user agent", "dect", "mobile", "web cam", "divert device",
      "callcenter_device"}},
    {"LineTypeText", Call<TLineType, LineTypeText>, {"VOIP", "WAN", "ISDN", "GSM", "Analogic"}},
    {"AudioFileExtension",
     Call<TAudioFileFormat, AudioFileExtension>,
     {"", ".729", ".MP3", ".PCA", ".PCU", ".WAV", ".L16"}},
    {"AudioFileFormatName",
     Call<TAudioFileFormat, AudioFileFormatName>,
     {"unknown", "G729", "MP3", "PCA", "PCU", "WAVE", "Linear 16"}},
    {"QualityModeText",
     Call<TQualityMode, QualityModeText>,
     {"low bandwidth", "high quality", "forced"}},
    // Protocol 6 belongs to observable messages and has no text.
    {"ProtocolText",
     [](uint8_t value) { return ProtocolText(value); },
     {"SYSTEM", "OWNER", "SIP", "LOG", "HTML", "INTEGRATION", ""}},
    {"TransportTypeText",
     [](uint8_t value) { return TransportTypeText(value); },
     {"GUI", "SIP", "FILE", "LINE IN", "STREAMING", "WAN", "HTML GUI"}},
};

// Checks each listed value, then the first value past the list and 255, both of which must give
// empty text; for SessionTypeText that is 0 to 5, then 6 and 255.
TEST(DefinitionsTest, EveryValueHasItsTextAndOthersAreEmpty) {
    for (const auto& table : kTables) {
        SCOPED_TRACE(table.Name);
        for (std::size_t value = 0; value < table.Expected.size(); ++value) {
            EXPECT_EQ(table.Text(static_cast<uint8_t>(value)), table.Expected[value])
                << "value " << value;
        }
        EXPECT_EQ(table.Text(static_cast<uint8_t>(table.Expected.size())), "");
        EXPECT_EQ(table.Text(255), "");
    }
}

// Ties named enumerators to their positions in the tables, e.g. UserImage must be 5 to give
// user_image. The static_assert keeps these enums one byte wide, so the uint8_t in the tables
// covers every value they can hold.
TEST(DefinitionsTest, EnumeratorsMatchTheirNumbers) {
    EXPECT_EQ(SessionTypeText(TSessionType::UserImage), "user_image");
    EXPECT_EQ(MessageTypeText(TMessageType::Prack), "prack");
    EXPECT_EQ(PresenceStateText(TPresenceState::DoNotDisturb), "do not disturb");
    EXPECT_EQ(DeviceTypeText(TDeviceType::CallcenterDevice), "callcenter_device");
    EXPECT_EQ(AudioFileExtension(TAudioFileFormat::Wav), ".WAV");
    EXPECT_EQ(ProtocolText(TProtocol::Sip), "SIP");
    EXPECT_EQ(ProtocolText(TProtocol::Observable), "");
    EXPECT_EQ(TransportTypeText(TTransportType::HtmlGui), "HTML GUI");
    static_assert(sizeof(TSessionType) == 1 && sizeof(TAudioFileFormat) == 1 &&
                  sizeof(TProtocol) == 1 && sizeof(TTransportType) == 1);
}

}  // namespace
