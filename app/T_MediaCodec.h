// One of the user's preferred codecs, in the order the settings list them.
#pragma once

#include <cstdint>
#include <string>

struct TMediaCodec {
    std::string Text;      // as listed: the payload number, " - " and the codec name
    int32_t Payload = -1;  // our own payload number (0, 8, 9, 18, 117)
};
