// What a call counts about the RTP it receives: packets, losses (gaps in the sequence,
// read as signed 16-bit distances so that a late or repeated packet adds nothing) and
// jitter events (a packet more than 100 ms after the one before it).
#pragma once

#include <cstdint>

class TRtpReceiveStatistics {
public:
    static constexpr uint32_t kJitterGapMs = 100;

    // Counts a packet of any kind, checked or not.
    void CountPacket() { ++PacketsReceived; }
    // Accounts a checked audio packet with its sequence number, arrived at `nowMs`.
    void Account(uint16_t sequence, uint32_t nowMs);
    void Clear() { *this = TRtpReceiveStatistics{}; }

    uint32_t PacketsReceived = 0;
    uint32_t LostPackets = 0;
    uint32_t JitterEvents = 0;
    uint16_t LastSequence = 0;
    uint32_t LastArrival = 0;  // millisecond tick; 0: no packet yet
    bool HasSequence = false;  // sequence 0 is a valid first packet
};
