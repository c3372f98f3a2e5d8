// G.729 (Annex A, 8 kbit/s) codec plug-in over bcg729. It keeps one coder and one decoder
// per loaded copy, so the loader runs several coders by loading several copies of the
// file; the handles it returns and receives mean nothing.
//
// Frames are 10 ms: 80 samples at 8000 Hz give 10 bytes. A payload may end with a
// 2-byte comfort-noise frame, which decodes to 80 samples of noise.

// The bcg729 headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cstring>

#include "CodecPlugin.h"

namespace {

constexpr int32_t kFrameSamples = 80;
constexpr int32_t kFrameBytes = 10;
constexpr int32_t kSidBytes = 2;

bcg729EncoderChannelContextStruct* g_Encoder = nullptr;
bcg729DecoderChannelContextStruct* g_Decoder = nullptr;

void CopyText(const char* text, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return;
    std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
}

}  // namespace

CODEC_PLUGIN_EXPORT int32_t MultipleHandlesSupported(void) {
    return 0;
}

CODEC_PLUGIN_EXPORT void GetCodecName(char* buffer, int32_t size) {
    CopyText("G729", buffer, size);
}

CODEC_PLUGIN_EXPORT void GetRtpMapDescriptor(char* buffer, int32_t size) {
    CopyText("G729/8000", buffer, size);
}

// No voice activity detection: the coder never sends comfort-noise frames.
CODEC_PLUGIN_EXPORT void GetRtpMapAttributes(char* buffer, int32_t size) {
    CopyText("annexb=no", buffer, size);
}

CODEC_PLUGIN_EXPORT int32_t GetCodecPayLoad(void) {
    return 18;
}

CODEC_PLUGIN_EXPORT int32_t InitCoder(void) {
    if (g_Encoder != nullptr) closeBcg729EncoderChannel(g_Encoder);
    g_Encoder = initBcg729EncoderChannel(0);
    return g_Encoder != nullptr ? 0 : -1;
}

CODEC_PLUGIN_EXPORT int32_t InitDecoder(void) {
    if (g_Decoder != nullptr) closeBcg729DecoderChannel(g_Decoder);
    g_Decoder = initBcg729DecoderChannel();
    return g_Decoder != nullptr ? 0 : -1;
}

CODEC_PLUGIN_EXPORT void FreeCoder(int32_t /*handle*/) {
    if (g_Encoder != nullptr) closeBcg729EncoderChannel(g_Encoder);
    g_Encoder = nullptr;
}

CODEC_PLUGIN_EXPORT void FreeDecoder(int32_t /*handle*/) {
    if (g_Decoder != nullptr) closeBcg729DecoderChannel(g_Decoder);
    g_Decoder = nullptr;
}

// Encodes whole 10 ms frames; samples beyond the last whole frame are ignored.
CODEC_PLUGIN_EXPORT int32_t DoEncode(int32_t /*handle*/, const int16_t* samples, uint8_t* output,
                                     int32_t sampleCount) {
    if (g_Encoder == nullptr || samples == nullptr || output == nullptr) return 0;
    int32_t written = 0;
    for (int32_t done = 0; done + kFrameSamples <= sampleCount; done += kFrameSamples) {
        uint8_t length = 0;
        bcg729Encoder(g_Encoder, samples + done, output + written, &length);
        written += length;
    }
    return written;
}

// Decodes whole 10-byte frames and a trailing 2-byte comfort-noise frame; a trailing
// remainder of any other length is ignored.
CODEC_PLUGIN_EXPORT int32_t DoDecode(int32_t /*handle*/, const uint8_t* input, int16_t* output,
                                     int32_t byteCount) {
    if (g_Decoder == nullptr || input == nullptr || output == nullptr) return 0;
    int32_t used = 0;
    int32_t produced = 0;
    for (; used + kFrameBytes <= byteCount; used += kFrameBytes) {
        bcg729Decoder(g_Decoder, input + used, kFrameBytes, 0, 0, 0, output + produced);
        produced += kFrameSamples;
    }
    if (byteCount - used == kSidBytes) {
        bcg729Decoder(g_Decoder, input + used, kSidBytes, 0, 1, 0, output + produced);
        produced += kFrameSamples;
    }
    return produced;
}
