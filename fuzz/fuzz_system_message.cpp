// Parameter message wire form: decoding any text never crashes, and what decodes
// encodes back to text that decodes to the same parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "C_SystemMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CSystemMessage message;
    if (!message.Decode(text)) return 0;
    std::string wire;
    if (!message.Encode(wire)) return 0;
    CSystemMessage again;
    if (!again.Decode(wire) || again.GetText() != message.GetText() ||
        again.Code != (message.Code & 0xFFFF))
        std::abort();
    return 0;
}
