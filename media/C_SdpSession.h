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

// What BuildAnswer chose and wrote.
struct TSdpAnswer {
    int32_t Payload = 0;   // the call's codec
    int32_t Channels = 1;  // 1 or 2
    std::string Sdp;
    int32_t Held = 0;          // 3 when the remote party holds the call (its audio is recvonly)
    bool RemoteAudio = false;  // whether the remote text held an audio media at all
};

// The user agent's offer: one audio media with the preferred payloads, in order, then
// telephone-event 101. Originator, addresses and port are placeholders that the call
// rewrites before sending.
std::string BuildOffer(const std::vector<int32_t>& preferredPayloads);

// The answer to a remote description: the codec is the first remote one that the local
// list holds (or, when remote preferences are ignored, the first local one that the remote
// offers), G.722 when they share none, and the answer's audio is sendonly when the remote
// party's is recvonly. Remote text without an audio media is answered like one offering no
// codec at all (G.722, not held), with RemoteAudio false.
TSdpAnswer BuildAnswer(const std::string& remoteSdp, const std::vector<int32_t>& preferredPayloads,
                       bool ignoreRemotePreferences);
