// Received RTP headers: whatever a datagram holds, the parser stays inside it and a
// header it accepts describes a payload that lies within the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "RtpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TRtpHeader header;
    if (ParseRtpHeader(data, size, header)) {
        if (header.PayloadOffset < kRtpHeaderLength ||
            header.PayloadOffset + header.PayloadLength > size)
            std::abort();
    }
    return 0;
}
