// An SDP description, parsed from one text and written back into one text, and the
// builders of the user agent's offer and answer. Malformed lines are skipped, never
// rejected: only what the description's own rules recognise is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "C_Media.h"
#include "C_Object.h"
#include "sdp_protocol.h"

class CSdpSession : public CObject {
public:
    explicit CSdpSession(int32_t id = 0);

    std::string GetDefaultName() const override { return "SdpSession"; }

    // Parses EncodedText into every field and media; false when the text is empty.
    bool Decode();
    // Sets EncodedText, then Decode.
    bool Decode(const std::string& text);
    // Writes EncodedText from the fields and media; false only when memory runs out.
    bool Encode();
    // Appends a media with its initial values; nothing when it cannot be made.
    CMedia* AddMedia();
    // The first media of that kind, in list order, or nothing.
    CMedia* FindMedia(TMediaKind kind) const;
    // Frees every media and clears the parsed lines and every text field.
    void Clear();
    int32_t GetMediaCount() const { return static_cast<int32_t>(Media.size()); }

    std::vector<TSdpField> Fields;  // the lines Decode accepted, in order
    std::vector<std::unique_ptr<CMedia>> Media;
    std::string EncodedText;  // the input of Decode and the output of Encode
    std::string Version;
    TSdpOriginator Originator;
    std::string SessionName;
    std::string Information;
    std::string URI;
    std::string EMail;
    std::string Phone;
    TConnectionInfo Connection;
    std::string Bandwidth;   // every b= value, joined with ";"
    std::string Time;        // every t= value, joined with ";"
    std::string Repeat;      // every r= value, joined with ";"; never written
    std::string TimeZone;    // last z= value
    std::string Key;         // last k= value
    std::string Attributes;  // every session-level a= value, joined with ";"

private:
    void DecodeFields();
    std::string EncodeText();
};

// The error BuildAnswer reports when no offered stream can carry the call; the call
// answers 488 with it.
inline constexpr const char* kNoCommonCodec = "no common codec";

// What BuildAnswer chose and wrote. With Error set nothing was chosen and Sdp is empty.
struct TSdpAnswer {
    int32_t Payload = -1;                // the call's codec, by our own number (0, 8, 9, 18, 117)
    int32_t RtpPayload = -1;             // the offerer's number for it, in the answer and in RTP
    int32_t Channels = 1;                // 1 or 2
    int32_t TelephoneEventPayload = -1;  // the answer's telephone-event number, -1: none
    std::string Sdp;
    // Direction of the answer's audio; the mirror of what the peer does.
    TMediaDirection Direction = TMediaDirection::SendRecv;
    int32_t Held = 0;          // 3 when the answer receives no audio (sendonly or inactive)
    bool RemoteAudio = false;  // whether the remote text held an audio media at all
    std::string Error;         // empty on success
};

// The user agent's offer: one audio media with the preferred payloads, in order, then
// telephone-event 101. Originator, addresses and port are placeholders that the call
// rewrites before sending.
std::string BuildOffer(const std::vector<int32_t>& preferredPayloads);

// The answer to a remote description. It has one m= line for each offered one, in the same
// order; the call takes the first audio stream in use over RTP/AVP that shares a codec with
// the preferred list, and every other stream gets port 0. The codec is the first remote one
// that the local list holds (or, when remote preferences are ignored, the first local one
// that the remote offers); static payload numbers match by number, dynamic ones (96-127) by
// rtpmap name and clock rate, and the answer uses the offerer's number. The direction
// mirrors the peer's (media level, else session level; a c= address of 0.0.0.0 means the
// peer receives nothing). With no such stream, Error is kNoCommonCodec.
TSdpAnswer BuildAnswer(const std::string& remoteSdp, const std::vector<int32_t>& preferredPayloads,
                       bool ignoreRemotePreferences);
