// The RTP header as this system reads and writes it: the fixed 12 bytes in network order,
// and the checks a received packet must pass before anything trusts its fields (version
// 2, CSRCs, header extension and padding that stay inside the packet). Shared by the
// call session's receive path and the terminal controller's packetiser and depacketiser.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kRtpHeaderLength = 12;

struct TRtpHeader {
    uint8_t PayloadType = 0;
    bool Marker = false;
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;
    uint32_t Ssrc = 0;
    // Where the payload starts (after CSRCs and extension) and its length (padding
    // removed).
    size_t PayloadOffset = 0;
    size_t PayloadLength = 0;
};

// Reads a received packet; false for anything that is not RTP version 2 or whose CSRC
// list, header extension or padding would reach past its end.
bool ParseRtpHeader(const uint8_t* data, size_t length, TRtpHeader& header);

// Writes the 12-byte header of a packet this system sends: version 2, no padding, no
// extension, no CSRC.
void WriteRtpHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence,
                    uint32_t timestamp, uint32_t ssrc);

// How far `newer` is ahead of `older` in 16-bit sequence space: negative for a late or
// repeated packet, so a reordered packet never counts as 65,534 lost ones.
int32_t SequenceDistance(uint16_t newer, uint16_t older);

// Network-order fields.
inline uint16_t ReadBigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t ReadBigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBigEndian16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void WriteBigEndian32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}
