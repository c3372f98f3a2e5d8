#include "C_SdpSession.h"

#include <strings.h>

#include <new>
#include <utility>

#include "C_Factory.h"
#include "C_Loggable.h"
#include "C_TxtLogger.h"
#include "DateTime.h"
#include "Utilities.h"

namespace {

// The description is no loggable object: its failure lines go straight to the process log.
void LogFailure(const CObject& source, const std::string& text) {
    if (GetVerbosity() <= 0) return;
    CFactory* factory = Factory();
    if (!factory) return;
    if (CTxtLogger* logger = factory->GetLogger())
        logger->WriteLine(source.GetName(), Now(), source.GetID(), text);
}

void AppendJoined(std::string& field, bool first, const std::string& value) {
    if (!first) field += ';';
    field += value;
}

// One line per ";"-separated part. Empty parts are left out: they say nothing, and since a
// trailing empty part is no part, writing them would lose one more on every rewrite.
void AppendLines(std::string& text, const char* letter, const std::string& joined) {
    std::vector<std::string> parts;
    SplitText(joined, ';', parts);
    for (const std::string& part : parts) {
        if (!part.empty()) text += std::string(letter) + "=" + part + "\r\n";
    }
}

// The direction the session-level attributes give, as a reader of the written lines sees
// it: the last direction among the ";"-separated parts, else sendrecv.
TMediaDirection SessionDirection(const std::string& attributes) {
    std::vector<std::string> parts;
    SplitText(attributes, ';', parts);
    TMediaDirection direction = TMediaDirection::SendRecv;
    for (const std::string& part : parts)
        DirectionFromName(part, direction);
    return direction;
}

// Placeholders of the builders: the call rewrites originator, addresses and port before
// the description leaves the process.
constexpr const char* kPlaceholderAddress = "127.0.0.1";
constexpr int32_t kPlaceholderPort = 5005;
constexpr int32_t kLocalPacketTime = 20;

// The session part that both builders write, without media.
std::unique_ptr<CSdpSession> NewLocalDescription() {
    auto session = std::make_unique<CSdpSession>();
    // Whole values are moved in rather than assigned from literals, which GCC 12 at -O3
    // wrongly reports as overlapping copies.
    session->Version = std::string("0");
    session->Originator = {std::string("-"), std::string("0"),  std::string("0"),
                           TNetworkType::IN, TAddressType::IP4, std::string(kPlaceholderAddress)};
    session->SessionName = std::string("-");
    session->Connection = {TNetworkType::IN, TAddressType::IP4, std::string(kPlaceholderAddress)};
    session->Time = std::string("0 0");
    return session;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Numbers 96-127 name no codec of their own: the description's a=rtpmap line says which.
bool IsDynamicPayload(int32_t payload) {
    return payload >= 96 && payload <= 127;
}

// Whether a codec of the remote list is the one behind a payload of our preferred list:
// static numbers mean the same codec everywhere, dynamic ones only by name and rate.
bool IsLocalCodec(const TCodec& remote, int32_t localPayload) {
    if (!IsDynamicPayload(remote.Payload) || !IsDynamicPayload(localPayload))
        return remote.Payload == localPayload;
    const TCodec local = DefaultCodec(localPayload);
    return !local.Name.empty() && EqualsIgnoringCase(remote.Name, local.Name) &&
           remote.ClockRate == local.ClockRate;
}

// A codec both sides have: the remote entry (its number goes on the wire) and our payload
// for it (the number our codecs know it by).
struct TCodecChoice {
    const TCodec* Remote = nullptr;
    int32_t LocalPayload = -1;
};

TCodecChoice ChooseCodec(const std::vector<TCodec>& remote, const std::vector<int32_t>& local,
                         bool ignoreRemotePreferences) {
    if (ignoreRemotePreferences) {
        for (int32_t payload : local) {
            for (const TCodec& codec : remote) {
                if (IsLocalCodec(codec, payload)) return {&codec, payload};
            }
        }
        return {};
    }
    for (const TCodec& codec : remote) {
        for (int32_t payload : local) {
            if (IsLocalCodec(codec, payload)) return {&codec, payload};
        }
    }
    return {};
}

// An offered stream the call can take: audio in use over plain RTP, the only media path
// the call has.
bool IsUsableAudio(const CMedia& media) {
    return media.Kind == TMediaKind::Audio && media.Port != 0 &&
           EqualsIgnoringCase(media.Transport, "RTP/AVP");
}

// The number the answer gives telephone events: the offerer's own when it offers them;
// else 101, unless the offer already uses 101 for something else (then none, -1).
int32_t TelephoneEventPayload(const std::vector<TCodec>& remote) {
    const int32_t ours = CODEC_TELEPHONE_EVENT.Payload;
    bool oursTaken = false;
    for (const TCodec& codec : remote) {
        if (EqualsIgnoringCase(codec.Name, CODEC_TELEPHONE_EVENT.Name) &&
            codec.ClockRate == CODEC_TELEPHONE_EVENT.ClockRate)
            return codec.Payload;
        oursTaken = oursTaken || codec.Payload == ours;
    }
    return oursTaken ? -1 : ours;
}

// The old way of holding a call: a connection address that reaches no one.
bool IsHoldAddress(const std::string& address) {
    return address == "0.0.0.0" || address == "::";
}

// What the peer does with the stream: as its direction says, except that it receives
// nothing at a hold address.
TMediaDirection RemoteDirection(const CMedia& media) {
    if (!IsHoldAddress(media.Connection.Address)) return media.Direction;
    switch (media.Direction) {
        case TMediaDirection::SendRecv:
        case TMediaDirection::SendOnly:
            return TMediaDirection::SendOnly;
        case TMediaDirection::RecvOnly:
        case TMediaDirection::Inactive:
            return TMediaDirection::Inactive;
    }
    return TMediaDirection::Inactive;
}

// We send what the peer receives and receive what it sends.
TMediaDirection MirrorDirection(TMediaDirection remote) {
    switch (remote) {
        case TMediaDirection::SendOnly:
            return TMediaDirection::RecvOnly;
        case TMediaDirection::RecvOnly:
            return TMediaDirection::SendOnly;
        case TMediaDirection::SendRecv:
        case TMediaDirection::Inactive:
            break;
    }
    return remote;
}

// An offered stream the call does not take: the same kind, transport and formats on port 0.
void RejectStream(CMedia& answer, const CMedia& offered) {
    answer.Kind = offered.Kind;
    answer.Port = 0;
    answer.Transport = offered.Transport;
    answer.Codecs = offered.Codecs;
}

// The taken stream: the chosen codec under the offerer's number, then telephone events.
void AcceptStream(CMedia& answer, TSdpAnswer& result) {
    answer.Kind = TMediaKind::Audio;
    answer.Port = kPlaceholderPort;
    answer.PacketTime = kLocalPacketTime;
    answer.Direction = result.Direction;
    TCodec codec = DefaultCodec(result.Payload);
    codec.Payload = result.RtpPayload;
    codec.Channels = result.Channels;
    answer.Codecs.push_back(std::move(codec));
    if (result.TelephoneEventPayload >= 0) {
        TCodec events = DefaultCodec(CODEC_TELEPHONE_EVENT.Payload);
        events.Payload = result.TelephoneEventPayload;
        answer.Codecs.push_back(std::move(events));
    }
}

// Index of the offered stream the call takes, with its codec; -1 when none shares one.
int32_t ChooseStream(const CSdpSession& remote, const std::vector<int32_t>& local,
                     bool ignoreRemotePreferences, TCodecChoice& choice) {
    for (std::size_t i = 0; i < remote.Media.size(); ++i) {
        const CMedia& media = *remote.Media[i];
        if (!IsUsableAudio(media)) continue;
        choice = ChooseCodec(media.Codecs, local, ignoreRemotePreferences);
        if (choice.Remote) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace

CSdpSession::CSdpSession(int32_t id) : CObject(id) {}

bool CSdpSession::Decode(const std::string& text) {
    EncodedText = text;
    return Decode();
}

bool CSdpSession::Decode() {
    int step = 0;
    try {
        if (EncodedText.empty()) {
            SetLastError("Encoded SDP session not set");
            LogFailure(*this, "Encoded SDP session not set");
            return false;
        }
        step = 1;
        std::string text;
        text.swap(EncodedText);
        Clear();
        EncodedText.swap(text);
        step = 2;
        // A line ends at LF, with or without the CR before it, since some peers write bare
        // LF; whatever follows the last LF is not a line.
        std::size_t start = 0;
        for (std::size_t end; (end = EncodedText.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::size_t length = end - start;
            if (length > 0 && EncodedText[end - 1] == '\r') --length;
            TSdpField field;
            if (ParseField(EncodedText.substr(start, length), field))
                Fields.push_back(std::move(field));
        }
        step = 3;
        DecodeFields();
        return true;
    } catch (...) {
        SetLastError("Exception on \"Decode\" #" + std::to_string(step));
        LogFailure(*this, GetLastError());
        return false;
    }
}

void CSdpSession::DecodeFields() {
    std::size_t i = 0;
    bool firstB = true, firstT = true, firstR = true, firstA = true;
    // A session-level direction holds for every media that does not give its own.
    TMediaDirection direction = TMediaDirection::SendRecv;
    for (; i < Fields.size() && Fields[i].Field.Id != TSdpFieldKind::Media; ++i) {
        const std::string& value = Fields[i].Value;
        switch (Fields[i].Field.Id) {
            case TSdpFieldKind::Version:
                Version = value;
                break;
            case TSdpFieldKind::Originator:
                ParseOriginator(value, Originator);
                break;
            case TSdpFieldKind::SessionName:
                SessionName = value;
                break;
            case TSdpFieldKind::Information:
                Information = value;
                break;
            case TSdpFieldKind::Uri:
                URI = value;
                break;
            case TSdpFieldKind::EMail:
                EMail = value;
                break;
            case TSdpFieldKind::Phone:
                Phone = value;
                break;
            case TSdpFieldKind::Connection:
                ParseConnection(value, Connection);
                break;
            case TSdpFieldKind::Bandwidth:
                AppendJoined(Bandwidth, std::exchange(firstB, false), value);
                break;
            case TSdpFieldKind::Time:
                AppendJoined(Time, std::exchange(firstT, false), value);
                break;
            case TSdpFieldKind::Repeat:
                AppendJoined(Repeat, std::exchange(firstR, false), value);
                break;
            case TSdpFieldKind::TimeZone:
                TimeZone = value;
                break;
            case TSdpFieldKind::Key:
                Key = value;
                break;
            case TSdpFieldKind::Attribute:
                AppendJoined(Attributes, std::exchange(firstA, false), value);
                DirectionFromName(value, direction);
                break;
            case TSdpFieldKind::Media:
                break;
        }
    }
    CMedia* media = nullptr;
    for (; i < Fields.size(); ++i) {
        const std::string& value = Fields[i].Value;
        switch (Fields[i].Field.Id) {
            case TSdpFieldKind::Media:
                media = AddMedia();
                if (media) {
                    media->Connection = Connection;
                    media->Direction = direction;
                    media->DecodeMediaLine(value);
                }
                break;
            case TSdpFieldKind::Information:
                if (media) media->Title = value;
                break;
            case TSdpFieldKind::Connection:
                if (media) ParseConnection(value, media->Connection);
                break;
            case TSdpFieldKind::Attribute:
                if (media) media->DecodeAttribute(value);
                break;
            default:
                break;
        }
    }
}

bool CSdpSession::Encode() {
    try {
        EncodedText = EncodeText();
        return true;
    } catch (...) {
        SetLastError("Exception on \"Encode\"");
        LogFailure(*this, GetLastError());
        return false;
    }
}

std::string CSdpSession::EncodeText() {
    // The version written is always 0, whatever was read.
    std::string text = "v=0\r\n";
    text += "o=" + EncodeOriginator(Originator) + "\r\n";
    text += "s=" + SessionName + "\r\n";
    if (!Information.empty()) text += "i=" + Information + "\r\n";
    if (!URI.empty()) text += "u=" + URI + "\r\n";
    if (!EMail.empty()) text += "e=" + EMail + "\r\n";
    if (!Phone.empty()) text += "p=" + Phone + "\r\n";
    const std::string connection = EncodeConnection(Connection);
    if (!connection.empty()) text += "c=" + connection + "\r\n";
    AppendLines(text, "b", Bandwidth);
    text += "t=" + Time + "\r\n";
    if (!TimeZone.empty()) text += "z=" + TimeZone + "\r\n";
    if (!Key.empty()) text += "k=" + Key + "\r\n";
    AppendLines(text, "a", Attributes);
    const TMediaDirection sessionDirection = SessionDirection(Attributes);
    for (const std::unique_ptr<CMedia>& media : Media) {
        if (!media->Encode()) throw std::bad_alloc();
        // sendrecv has no line of its own, so a reader would take the session's direction
        // instead; say it where the session level says otherwise.
        if (sessionDirection != TMediaDirection::SendRecv &&
            media->Direction == TMediaDirection::SendRecv && media->Port != 0 &&
            media->Kind != TMediaKind::Image)
            media->EncodedText += "a=sendrecv\r\n";
        text += media->EncodedText;
    }
    return text;
}

CMedia* CSdpSession::AddMedia() {
    try {
        Media.push_back(std::make_unique<CMedia>());
        return Media.back().get();
    } catch (...) {
        SetLastError("Exception on \"AddMedia\"");
        return nullptr;
    }
}

CMedia* CSdpSession::FindMedia(TMediaKind kind) const {
    for (const std::unique_ptr<CMedia>& media : Media) {
        if (media->Kind == kind) return media.get();
    }
    return nullptr;
}

void CSdpSession::Clear() {
    Media.clear();
    Fields.clear();
    EncodedText.clear();
    Version.clear();
    Originator = TSdpOriginator();
    SessionName.clear();
    Information.clear();
    URI.clear();
    EMail.clear();
    Phone.clear();
    Connection = TConnectionInfo();
    Bandwidth.clear();
    Time.clear();
    Repeat.clear();
    TimeZone.clear();
    Key.clear();
    Attributes.clear();
}

std::string BuildOffer(const std::vector<int32_t>& preferredPayloads) {
    try {
        std::string formats;
        for (int32_t payload : preferredPayloads)
            formats += std::to_string(payload) + " ";
        formats += std::to_string(CODEC_TELEPHONE_EVENT.Payload);
        std::unique_ptr<CSdpSession> offer = NewLocalDescription();
        if (CMedia* media = offer->AddMedia()) {
            media->DecodeMediaLine("audio " + std::to_string(kPlaceholderPort) + " RTP/AVP " +
                                   formats);
            media->PacketTime = kLocalPacketTime;
        }
        offer->Encode();
        return offer->EncodedText;
    } catch (...) {
        if (CFactory* factory = Factory()) factory->FactoryLog("Exception on \"BuildOffer\"");
        return std::string();
    }
}

TSdpAnswer BuildAnswer(const std::string& remoteSdp, const std::vector<int32_t>& preferredPayloads,
                       bool ignoreRemotePreferences) {
    TSdpAnswer answer;
    try {
        CSdpSession remote;
        remote.Decode(remoteSdp);
        answer.RemoteAudio = remote.FindMedia(TMediaKind::Audio) != nullptr;
        TCodecChoice choice;
        const int32_t taken =
            ChooseStream(remote, preferredPayloads, ignoreRemotePreferences, choice);
        if (taken < 0) {
            answer.Error = kNoCommonCodec;
            return answer;
        }
        const CMedia& offered = *remote.Media[static_cast<std::size_t>(taken)];
        answer.Payload = choice.LocalPayload;
        answer.RtpPayload = choice.Remote->Payload;
        const int32_t channels = choice.Remote->Channels;
        answer.Channels = channels > 2 || channels < 1 ? 1 : channels;
        answer.TelephoneEventPayload = TelephoneEventPayload(offered.Codecs);
        answer.Direction = MirrorDirection(RemoteDirection(offered));
        if (answer.Direction == TMediaDirection::SendOnly ||
            answer.Direction == TMediaDirection::Inactive)
            answer.Held = 3;

        std::unique_ptr<CSdpSession> local = NewLocalDescription();
        for (std::size_t i = 0; i < remote.Media.size(); ++i) {
            CMedia* media = local->AddMedia();
            // A missing line would shift every later stream onto the wrong offered one.
            if (!media) throw std::bad_alloc();
            if (static_cast<int32_t>(i) == taken) {
                AcceptStream(*media, answer);
            } else {
                RejectStream(*media, *remote.Media[i]);
            }
        }
        local->Encode();
        answer.Sdp = local->EncodedText;
    } catch (...) {
        if (CFactory* factory = Factory()) factory->FactoryLog("Exception on \"BuildAnswer\"");
        answer = TSdpAnswer();
        answer.Error = "Exception on \"BuildAnswer\"";
    }
    return answer;
}
