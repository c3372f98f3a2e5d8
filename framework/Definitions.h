#pragma once

// Enumerations exchanged between layers, each with the text used in log lines and dumps.
// Every text function returns empty text for a value outside its table, so a byte read
// from elsewhere can be cast to the enumeration and logged safely.

#include <cstdint>
#include <string>

// Kind of session a session object runs.
enum class TSessionType : uint8_t { Unknown, Call, Login, Subscribe, Transfer, UserImage };

// Kind of message, as reported by a message's GetMessageType.
enum class TMessageType : uint8_t { Unknown, Request, Response, Ack, Prack, SystemMessage };

// Which interface a session or transport serves.
enum class TSourceType : uint8_t { Gui, Sip, File, LineIn, Streaming, Wan, HtmlGui };

// How DTMF digits travel during a call.
enum class TDtmfMode : uint8_t { TelephoneEvent, SipInfo, Audio };

enum class TPresenceState : uint8_t {
    Unknown,
    Unreachable,
    Available,
    Ringing,
    Busy,
    DoNotDisturb,
    Sleeping,
    Absent
};

enum class TDeviceType : uint8_t {
    Unknown,
    Gui,
    SipPhone,
    UsbUserAgent,
    Dect,
    Mobile,
    WebCam,
    DivertDevice,
    CallcenterDevice
};

enum class TLineType : uint8_t { Voip, Wan, Isdn, Gsm, Analogic };

enum class TAudioFileFormat : uint8_t { Unknown, G729, Mp3, Pca, Pcu, Wav, L16 };

enum class TQualityMode : uint8_t { LowBandwidth, HighQuality, Forced };

// Protocol of a message, as reported by a message's GetProtocol. Observable messages carry
// protocol 6, which has no text.
enum class TProtocol : uint8_t { System, Owner, Sip, Log, Html, Integration, Observable };

// Type of a transport or protocol interface (GetTransportType); same numbering as the
// source types.
enum class TTransportType : uint8_t { Gui, Sip, File, LineIn, Streaming, Wan, HtmlGui };

std::string SessionTypeText(TSessionType value);
std::string MessageTypeText(TMessageType value);
std::string SourceTypeText(TSourceType value);
std::string DtmfModeText(TDtmfMode value);
std::string PresenceStateText(TPresenceState value);
std::string DeviceTypeText(TDeviceType value);
std::string LineTypeText(TLineType value);
// File name extension including the dot (".WAV"); empty for the unknown format.
std::string AudioFileExtension(TAudioFileFormat value);
std::string AudioFileFormatName(TAudioFileFormat value);
std::string QualityModeText(TQualityMode value);

// Protocols and transport types travel as plain bytes, so their text functions take one.
std::string ProtocolText(uint8_t protocol);
inline std::string ProtocolText(TProtocol protocol) {
    return ProtocolText(static_cast<uint8_t>(protocol));
}
std::string TransportTypeText(uint8_t transportType);
inline std::string TransportTypeText(TTransportType transportType) {
    return TransportTypeText(static_cast<uint8_t>(transportType));
}
