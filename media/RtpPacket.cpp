/*
 * Parses and writes the fixed RTP header using the big-endian helpers. ParseRtpHeader checks every
 * length before reading anything past the fixed 12 bytes. It reports where the payload lies as an
 * offset and length inside the caller's buffer rather than copying it.
 */
#include "RtpPacket.h"

bool ParseRtpHeader(const uint8_t* data, size_t length, TRtpHeader& header) {
    if (!data || length < kRtpHeaderLength) return false;
    // The top two bits of the first byte carry the version.
    if ((data[0] >> 6) != 2) return false;
    const bool padding = (data[0] & 0x20) != 0;
    const bool extension = (data[0] & 0x10) != 0;
    const size_t csrcCount = data[0] & 0x0F;
    size_t offset = kRtpHeaderLength + 4 * csrcCount;
    if (offset > length) return false;
    if (extension) {
        if (offset + 4 > length) return false;
        // An extension header is 4 bytes, with its length in 32-bit words at bytes 2–3. A length
        // of 2 moves the offset by 4 + 8 = 12.
        offset += 4 + 4 * static_cast<size_t>(ReadBigEndian16(data + offset + 2));
        if (offset > length) return false;
    }
    size_t end = length;
    if (padding) {
        // The last byte counts the padding, and it must fit inside what follows the headers: with
        // 20 payload bytes, a count of 21 is rejected.
        const size_t pad = data[length - 1];
        // The count includes its own byte, so 0 is not valid padding.
        if (pad == 0 || pad > end - offset) return false;
        end -= pad;
    }
    header.Marker = (data[1] & 0x80) != 0;
    header.PayloadType = data[1] & 0x7F;
    header.Sequence = ReadBigEndian16(data + 2);
    header.Timestamp = ReadBigEndian32(data + 4);
    header.Ssrc = ReadBigEndian32(data + 8);
    header.PayloadOffset = offset;
    header.PayloadLength = end - offset;
    return true;
}

void WriteRtpHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence,
                    uint32_t timestamp, uint32_t ssrc) {
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    WriteBigEndian16(out + 2, sequence);
    WriteBigEndian32(out + 4, timestamp);
    WriteBigEndian32(out + 8, ssrc);
}

int32_t SequenceDistance(uint16_t newer, uint16_t older) {
    // Wrapping subtraction read as signed: newer 2, older 65534 gives +4, and the reverse gives
    // -4.
    return static_cast<int16_t>(static_cast<uint16_t>(newer - older));
}
