/*
 * Parses and writes one SDP media section. DecodeMediaLine reads the m= line and rebuilds the
 * codec list from its format tokens. DecodeAttribute then fills those codecs in from a=rtpmap and
 * a=fmtp lines, and these only match payloads already in the list, so the m= line must be decoded
 * before its attributes. Image media keep their a= values as written instead. Encode turns the
 * fields back into m=, i=, c= and a= lines, and writes anything after the m= line only when the
 * port is not 0.
 */
#include "C_Media.h"

#include <strings.h>

#include "NumberText.h"
#include "Utilities.h"

namespace {

constexpr int32_t kMaxPort = 65535;

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Returns the first codec with that payload number, or null. A payload listed twice only ever gets
// its rtpmap and fmtp details on its first entry.
TCodec* FindCodec(std::vector<TCodec>& codecs, int32_t payload) {
    for (TCodec& codec : codecs) {
        if (codec.Payload == payload) return &codec;
    }
    return nullptr;
}

// `rest` looks like "8 PCMA/8000": that sets Name to PCMA, ClockRate to 8000 and Channels to 1. A
// payload that is not in the m= list is ignored. A clock rate that is not a number becomes 8000,
// while a missing one keeps the old value. A channel count that is missing or unreadable becomes
// 1.
void DecodeRtpMap(std::vector<TCodec>& codecs, const std::string& rest) {
    std::vector<std::string> tokens;
    int32_t payload = 0;
    if (SplitText(rest, ' ', tokens) < 2 || !TryParseInt32(tokens[0], payload)) return;
    TCodec* codec = FindCodec(codecs, payload);
    if (!codec) return;
    std::vector<std::string> parts;
    SplitText(tokens[1], '/', parts);
    codec->Name = parts.empty() ? std::string() : parts[0];
    if (parts.size() > 1 && !TryParseInt32(parts[1], codec->ClockRate)) codec->ClockRate = 8000;
    if (parts.size() < 3 || !TryParseInt32(parts[2], codec->Channels)) codec->Channels = 1;
}

// Only the second blank-separated token is kept, so with "96 a=1; b=2" the format parameters
// become "a=1;".
void DecodeFmtp(std::vector<TCodec>& codecs, const std::string& rest) {
    std::vector<std::string> tokens;
    int32_t payload = 0;
    if (SplitText(rest, ' ', tokens) < 2 || !TryParseInt32(tokens[0], payload)) return;
    if (TCodec* codec = FindCodec(codecs, payload)) codec->FormatParameters = tokens[1];
}

}  // namespace

CMedia::CMedia(int32_t id) : CObject(id) {}

bool CMedia::DecodeMediaLine(const std::string& value) {
    try {
        std::vector<std::string> tokens;
        if (SplitText(value, ' ', tokens) < 3) return false;
        Kind = MediaKindFromName(tokens[0]);
        // A port no UDP socket can have marks the media as not used, like one that is no
        // number: nothing may be sent to it.
        if (!TryParseInt32(tokens[1], Port) || Port < 0 || Port > kMaxPort) Port = 0;
        Transport = tokens[2];
        // The list is rebuilt from scratch, so any rtpmap or fmtp details read before this call
        // are lost.
        Codecs.clear();
        // Format tokens start at the fourth token. "T38" in any letter case becomes the T.38
        // codec, each non-negative number gets its default codec, and anything else is skipped.
        for (std::size_t i = 3; i < tokens.size(); ++i) {
            int32_t payload = 0;
            if (EqualsIgnoringCase(tokens[i], "T38")) {
                Codecs.push_back(CODEC_T38);
            } else if (TryParseInt32(tokens[i], payload) && payload >= 0) {
                Codecs.push_back(DefaultCodec(payload));
            }
        }
        return true;
    } catch (...) {
        SetLastError("Exception on \"DecodeMediaLine\"");
        return false;
    }
}

bool CMedia::DecodeAttribute(const std::string& value) {
    try {
        return DoDecodeAttribute(value);
    } catch (...) {
        SetLastError("Exception on \"DecodeAttribute\"");
        return false;
    }
}

bool CMedia::DoDecodeAttribute(const std::string& value) {
    // Image media store every attribute as it stands and report it as known; direction, ptime and
    // rtpmap are not read for them.
    if (Kind == TMediaKind::Image) {
        ImageAttributes.push_back(value);
        return true;
    }
    // A value DirectionFromName accepts sets Direction and counts as known before any colon is
    // looked for.
    if (DirectionFromName(value, Direction)) return true;
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = value.substr(0, colon);
    const std::string rest = value.substr(colon + 1);
    if (EqualsIgnoringCase(name, "ptime")) {
        // An unreadable ptime becomes 20, while a section with no ptime line keeps the default of
        // 40.
        if (!TryParseInt32(rest, PacketTime)) PacketTime = 20;
    } else if (EqualsIgnoringCase(name, "rtpmap")) {
        DecodeRtpMap(Codecs, rest);
    } else if (EqualsIgnoringCase(name, "fmtp")) {
        DecodeFmtp(Codecs, rest);
    } else {
        // An unknown attribute name stores nothing and reports that the attribute was not
        // understood.
        return false;
    }
    return true;
}

std::string CMedia::FormatList() const {
    std::string list;
    for (const TCodec& codec : Codecs) {
        if (!list.empty()) list += ' ';
        // The T.38 token is written in lower case, though it is read in any case.
        list += codec.Payload == kT38Payload ? std::string("t38") : std::to_string(codec.Payload);
    }
    return list;
}

TCodec CMedia::GetCodec(std::size_t index) {
    if (index < Codecs.size()) return Codecs[index];
    SetLastError("Codec index out of range: " + std::to_string(index));
    TCodec none;
    none.Payload = -1;
    return none;
}

bool CMedia::Encode() {
    try {
        EncodedText = EncodeText();
        return true;
    } catch (...) {
        SetLastError("Exception on \"Encode\"");
        return false;
    }
}

// With port 0 only the m= line is written, so a declined section carries no attributes.
std::string CMedia::EncodeText() const {
    std::string text = "m=" + MediaKindName(Kind) + " " + std::to_string(Port) + " " + Transport +
                       " " + FormatList() + "\r\n";
    if (Port != 0) {
        if (Kind == TMediaKind::Image) {
            for (const std::string& attribute : ImageAttributes)
                text += "a=" + attribute + "\r\n";
        } else {
            if (!Title.empty()) text += "i=" + Title + "\r\n";
            const std::string connection = EncodeConnection(Connection);
            if (!connection.empty()) text += "c=" + connection + "\r\n";
            for (const TCodec& codec : Codecs) {
                // A codec with no name, no clock rate and no fmtp gets no rtpmap line.
                if (codec.Name.empty() && codec.ClockRate == 0 && codec.FormatParameters.empty())
                    continue;
                const std::string payload = std::to_string(codec.Payload);
                text += "a=rtpmap:" + payload + " " + codec.Name + "/" +
                        std::to_string(codec.ClockRate);
                // Channels are written only above 1; a missing count reads back as 1 in
                // DecodeRtpMap.
                if (codec.Channels > 1) {
                    text += '/';
                    text += std::to_string(codec.Channels);
                }
                text += "\r\n";
                if (!codec.FormatParameters.empty())
                    text += "a=fmtp:" + payload + " " + codec.FormatParameters + "\r\n";
            }
            switch (Direction) {
                case TMediaDirection::Inactive:
                    text += "a=inactive\r\n";
                    break;
                case TMediaDirection::RecvOnly:
                    text += "a=recvonly\r\n";
                    break;
                case TMediaDirection::SendOnly:
                    text += "a=sendonly\r\n";
                    break;
                // SendRecv is the default and is written as no attribute at all.
                case TMediaDirection::SendRecv:
                    break;
            }
        }
    }
    return text;
}
