// A codec plug-in for the loader's tests only, built in variants by compile definitions:
// FIXTURE_PAYLOAD sets the payload number it reports; FIXTURE_WITHOUT_PAYLOAD_EXPORT leaves
// out one of the required descriptive exports. Its "coding" keeps the high byte of each
// sample, which is enough to see that calls arrive.

#include <cstring>

#include "CodecPlugin.h"

#ifndef FIXTURE_PAYLOAD
#define FIXTURE_PAYLOAD 18
#endif

namespace {

void CopyText(const char* text, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return;
    std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
}

}  // namespace

CODEC_PLUGIN_EXPORT int32_t MultipleHandlesSupported(void) {
    return 1;
}

CODEC_PLUGIN_EXPORT void GetCodecName(char* buffer, int32_t size) {
    CopyText("FIXTURE", buffer, size);
}

CODEC_PLUGIN_EXPORT void GetRtpMapDescriptor(char* buffer, int32_t size) {
    CopyText("FIXTURE/8000", buffer, size);
}

CODEC_PLUGIN_EXPORT void GetRtpMapAttributes(char* buffer, int32_t size) {
    CopyText("", buffer, size);
}

#ifndef FIXTURE_WITHOUT_PAYLOAD_EXPORT
CODEC_PLUGIN_EXPORT int32_t GetCodecPayLoad(void) {
    return FIXTURE_PAYLOAD;
}
#endif

CODEC_PLUGIN_EXPORT int32_t InitCoder(void) {
    return 1;
}
CODEC_PLUGIN_EXPORT int32_t InitDecoder(void) {
    return 1;
}
CODEC_PLUGIN_EXPORT void FreeCoder(int32_t /*handle*/) {}
CODEC_PLUGIN_EXPORT void FreeDecoder(int32_t /*handle*/) {}

CODEC_PLUGIN_EXPORT int32_t DoEncode(int32_t /*handle*/, const int16_t* samples, uint8_t* output,
                                     int32_t sampleCount) {
    if (samples == nullptr || output == nullptr) return 0;
    for (int32_t i = 0; i < sampleCount; ++i) {
        output[i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    }
    return sampleCount > 0 ? sampleCount : 0;
}

CODEC_PLUGIN_EXPORT int32_t DoDecode(int32_t /*handle*/, const uint8_t* input, int16_t* output,
                                     int32_t byteCount) {
    if (input == nullptr || output == nullptr) return 0;
    for (int32_t i = 0; i < byteCount; ++i) {
        output[i] = static_cast<int16_t>(static_cast<uint16_t>(input[i] << 8));
    }
    return byteCount > 0 ? byteCount : 0;
}
