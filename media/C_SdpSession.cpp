#include "C_SdpSession.h"

#include <algorithm>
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

// Placeholders of the builders: the call rewrites originator, addresses and port before
// the description leaves the process.
constexpr const char* kPlaceholderAddress = "127.0.0.1";
constexpr const char* kPlaceholderPort = "5005";

// A description as both builders make it, with one audio media decoded from `formats`.
std::unique_ptr<CSdpSession> NewLocalDescription(const std::string& formats) {
    auto session = std::make_unique<CSdpSession>();
    // Whole values are moved in rather than assigned from literals, which GCC 12 at -O3
    // wrongly reports as overlapping copies.
    session->Version = std::string("0");
    session->Originator = {std::string("-"), std::string("0"),  std::string("0"),
                           TNetworkType::IN, TAddressType::IP4, std::string(kPlaceholderAddress)};
    session->SessionName = std::string("-");
    session->Connection = {TNetworkType::IN, TAddressType::IP4, std::string(kPlaceholderAddress)};
    session->Time = std::string("0 0");
    if (CMedia* media = session->AddMedia()) {
        media->DecodeMediaLine(std::string("audio ") + kPlaceholderPort + " RTP/AVP " + formats +
                               " " + std::to_string(CODEC_TELEPHONE_EVENT.Payload));
        media->PacketTime = 20;
    }
    return session;
}

bool Contains(const std::vector<int32_t>& list, int32_t payload) {
    return std::find(list.begin(), list.end(), payload) != list.end();
}

// The remote codec the call will use, or nothing when the two lists share no payload.
const TCodec* ChooseCodec(const std::vector<TCodec>& remote, const std::vector<int32_t>& local,
                          bool ignoreRemotePreferences) {
    if (ignoreRemotePreferences) {
        for (int32_t payload : local) {
            for (const TCodec& codec : remote) {
                if (codec.Payload == payload) return &codec;
            }
        }
        return nullptr;
    }
    for (const TCodec& codec : remote) {
        if (Contains(local, codec.Payload)) return &codec;
    }
    return nullptr;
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
        // Only CR LF ends a line; whatever follows the last one is not a line.
        std::size_t start = 0;
        for (std::size_t end; (end = EncodedText.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            TSdpField field;
            if (ParseField(EncodedText.substr(start, end - start), field))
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
    for (const std::unique_ptr<CMedia>& media : Media) {
        if (!media->Encode()) throw std::bad_alloc();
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
        for (std::size_t i = 0; i < preferredPayloads.size(); ++i) {
            if (i > 0) formats += ' ';
            formats += std::to_string(preferredPayloads[i]);
        }
        std::unique_ptr<CSdpSession> offer = NewLocalDescription(formats);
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
        const CMedia* audio = remote.FindMedia(TMediaKind::Audio);
        answer.RemoteAudio = audio != nullptr;
        static const std::vector<TCodec> kNoCodecs;
        const TCodec* chosen = ChooseCodec(audio ? audio->Codecs : kNoCodecs, preferredPayloads,
                                           ignoreRemotePreferences);
        const TCodec& codec = chosen ? *chosen : CODEC_G722;
        answer.Payload = codec.Payload;
        answer.Channels = codec.Channels > 2 || codec.Channels < 1 ? 1 : codec.Channels;

        std::unique_ptr<CSdpSession> local = NewLocalDescription(std::to_string(answer.Payload));
        if (audio && audio->Direction == TMediaDirection::RecvOnly) {
            if (CMedia* media = local->FindMedia(TMediaKind::Audio))
                media->Direction = TMediaDirection::SendOnly;
            answer.Held = 3;
        }
        local->Encode();
        answer.Sdp = local->EncodedText;
    } catch (...) {
        if (CFactory* factory = Factory()) factory->FactoryLog("Exception on \"BuildAnswer\"");
        answer.Sdp.clear();
    }
    return answer;
}
