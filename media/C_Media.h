// One m= section of an SDP description: its kind, port, transport, format list with the
// codecs the a=rtpmap and a=fmtp lines describe, direction and connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "C_Object.h"
#include "sdp_protocol.h"

class CMedia : public CObject {
public:
    explicit CMedia(int32_t id = 0);

    std::string GetDefaultName() const override { return "Media"; }

    // Reads the value of an m= line: kind, port, transport and the format list. False,
    // with nothing changed, when it has fewer than three tokens. A port that is no number
    // or lies outside 0-65535 reads as 0.
    bool DecodeMediaLine(const std::string& value);
    // Reads the value of an a= line; true when the attribute is one this model knows.
    bool DecodeAttribute(const std::string& value);
    // Writes the section's text into EncodedText; false only when memory runs out.
    bool Encode();
    // A copy of the codec at that position of the format list; out of range gives a codec
    // with payload -1 and sets the last error.
    TCodec GetCodec(std::size_t index);
    // The payload numbers joined by single blanks ("t38" for the T.38 token).
    std::string FormatList() const;
    int32_t GetCodecCount() const { return static_cast<int32_t>(Codecs.size()); }

    std::vector<TCodec> Codecs;                // in the order of the m= line
    std::vector<std::string> ImageAttributes;  // a= values of image media, verbatim
    std::string EncodedText;
    TMediaKind Kind = TMediaKind::Unknown;
    int32_t Port = 0;  // 0: present but not used
    std::string Transport = "RTP/AVP";
    std::string Title;        // value of the section's i= line
    int32_t PacketTime = 40;  // milliseconds, from a=ptime
    TMediaDirection Direction = TMediaDirection::SendRecv;
    TConnectionInfo Connection;

private:
    bool DoDecodeAttribute(const std::string& value);
    std::string EncodeText() const;
};
