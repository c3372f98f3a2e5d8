// The RTP header: what a received packet must be before its fields are trusted (version,
// CSRCs, extension, padding), the header this system writes, and the signed sequence
// distance that keeps a late packet from counting as tens of thousands lost. The call
// session's use of them is left to the call session's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RtpPacket.h"

namespace {

// Builds a datagram from the given header bytes followed by `payload` filler bytes of 0x55, so a
// case states only its header and how much payload follows it.
std::vector<uint8_t> Packet(std::initializer_list<uint8_t> head, size_t payload) {
    std::vector<uint8_t> bytes(head);
    bytes.resize(bytes.size() + payload, 0x55);
    return bytes;
}

TEST(RtpPacket, ReceivedHeadersAreCheckedBeforeTheirFieldsAreUsed) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Bytes;
        bool Valid;
        size_t Offset, Length;
    };
    // Payload type 8 sits in the second header byte with the marker bit clear, which is why every
    // valid case expects PayloadType 8.
    const uint8_t pt = 0x08;
    // Each header shares version 2 (0x80), sequence 0x0001, timestamp 160 and SSRC bytes 1,0,0,0,
    // read big-endian as 0x01000000. Only the first byte's CSRC count or extension bit changes the
    // payload offset. For example, 0x82 gives 12 + 2×4 = 20, and 0x90 adds a 4-byte extension
    // header plus one 4-byte word for 20.
    const std::vector<TCase> cases = {
        {"plain", Packet({0x80, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0}, 160), true, 12, 160},
        {"no payload", Packet({0x80, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0}, 0), true, 12, 0},
        {"too short", Packet({0x80, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0}, 0), false, 0, 0},
        {"version 1", Packet({0x40, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0}, 160), false, 0, 0},
        {"version 0 (STUN-like)", Packet({0x00, 0x01, 0, 8, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0}, 8),
         false, 0, 0},
        {"two CSRCs",
         Packet({0x82, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}, 20), true, 20,
         20},
        {"fifteen CSRCs past the end", Packet({0x8F, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0}, 20),
         false, 0, 0},
        {"extension of one word",
         Packet({0x90, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9}, 10), true,
         20, 10},
        {"extension longer than the packet",
         Packet({0x90, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0, 0xBE, 0xDE, 0xFF, 0xFF}, 10), false, 0,
         0},
        {"extension header cut short", Packet({0x90, pt, 0, 1, 0, 0, 0, 160, 1, 0, 0, 0, 0xBE}, 0),
         false, 0, 0},
    };
    for (const TCase& c : cases) {
        TRtpHeader header;
        EXPECT_EQ(ParseRtpHeader(c.Bytes.data(), c.Bytes.size(), header), c.Valid) << c.Name;
        // A rejected packet leaves the header's fields unchecked, so only the return value is
        // compared.
        if (!c.Valid) continue;
        EXPECT_EQ(header.PayloadOffset, c.Offset) << c.Name;
        EXPECT_EQ(header.PayloadLength, c.Length) << c.Name;
        EXPECT_EQ(header.PayloadType, 8) << c.Name;
        EXPECT_EQ(header.Sequence, 1) << c.Name;
        EXPECT_EQ(header.Timestamp, 160u) << c.Name;
        EXPECT_EQ(header.Ssrc, 0x01000000u) << c.Name;
    }
    TRtpHeader header;
    // A null buffer must be rejected even when the stated length would fit a header.
    EXPECT_FALSE(ParseRtpHeader(nullptr, 12, header));
}

// The 0xA0 first byte is version 2 with the padding bit set. That makes the last payload byte a
// count of bytes to drop from the 8-byte payload, so 4 leaves 4 and 8 leaves none. A count of 9
// would eat into the 12-byte header, and 0 and 255 are both refused.
TEST(RtpPacket, PaddingIsStrippedAndMayNotReachIntoTheHeader) {
    struct TCase {
        uint8_t Count;
        bool Valid;
        size_t Length;
    };
    // 12 header bytes, 8 payload bytes, the last of which carries the padding count.
    for (const TCase& c : std::vector<TCase>{{1, true, 7},
                                             {4, true, 4},
                                             {8, true, 0},
                                             {9, false, 0},
                                             {0, false, 0},
                                             {255, false, 0}}) {
        std::vector<uint8_t> bytes = Packet({0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 8);
        // The filler would make the count 0x55, so the last byte is overwritten with each case's
        // count.
        bytes.back() = c.Count;
        TRtpHeader header;
        EXPECT_EQ(ParseRtpHeader(bytes.data(), bytes.size(), header), c.Valid) << int(c.Count);
        if (c.Valid) {
            EXPECT_EQ(header.PayloadLength, c.Length) << int(c.Count);
        }
    }
}

TEST(RtpPacket, WrittenHeaderReadsBack) {
    // The four zeroed bytes after the header become the payload that the parse must report as
    // length 4.
    uint8_t bytes[kRtpHeaderLength + 4] = {};
    WriteRtpHeader(bytes, 101, true, 0xFFFE, 0x01020304, 0x01000000);
    // 0xE5 is the marker bit 0x80 OR'd with payload type 101 (0x65). Sequence, timestamp and SSRC
    // are written big-endian.
    const std::vector<uint8_t> expected = {0x80, 0xE5, 0xFF, 0xFE, 1, 2, 3, 4, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kRtpHeaderLength), expected);
    TRtpHeader header;
    ASSERT_TRUE(ParseRtpHeader(bytes, sizeof bytes, header));
    EXPECT_TRUE(header.Marker);
    EXPECT_EQ(header.PayloadType, 101);
    EXPECT_EQ(header.Sequence, 0xFFFE);
    EXPECT_EQ(header.Timestamp, 0x01020304u);
    EXPECT_EQ(header.PayloadLength, 4u);
}

// The distance is Newer minus Older folded into a signed 16-bit range. So 0 after 65535 is +1, and
// 3 after 65534 is +5. A difference of 32767 is the largest forward step; 32768 folds to −32768
// and counts as a late packet.
TEST(RtpPacket, SequenceDistanceIsSignedAcrossTheWrap) {
    struct TCase {
        uint16_t Newer, Older;
        int32_t Distance;
    };
    for (const TCase& c : std::vector<TCase>{{105, 100, 5},
                                             {0, 65535, 1},
                                             {3, 65534, 5},
                                             {99, 100, -1},
                                             {65535, 0, -1},
                                             {100, 100, 0},
                                             {32867, 100, 32767},
                                             {32868, 100, -32768}})
        EXPECT_EQ(SequenceDistance(c.Newer, c.Older), c.Distance) << c.Newer << " " << c.Older;
}

}  // namespace
