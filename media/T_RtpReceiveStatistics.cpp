#include "T_RtpReceiveStatistics.h"

#include "RtpPacket.h"

void TRtpReceiveStatistics::Account(uint16_t sequence, uint32_t nowMs) {
    if (HasSequence) {
        const int32_t distance = SequenceDistance(sequence, LastSequence);
        if (distance > 1) LostPackets += static_cast<uint32_t>(distance - 1);
        // A late packet leaves the newest sequence where it was.
        if (distance > 0) LastSequence = sequence;
    } else {
        LastSequence = sequence;
        HasSequence = true;
    }
    if (LastArrival != 0 && nowMs - LastArrival > kJitterGapMs) ++JitterEvents;
    // 0 marks "no packet yet", so a tick of 0 is stored as 1.
    LastArrival = nowMs == 0 ? 1 : nowMs;
}
