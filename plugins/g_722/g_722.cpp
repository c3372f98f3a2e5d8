// G.722 (64 kbit/s) codec plug-in over spandsp. One loaded copy holds any number of
// coders and decoders, told apart by the handles it returns.
//
// Samples are 16000 Hz; every 2 samples give 1 byte (20 ms: 320 samples, 160 bytes).

#include <spandsp.h>

#include <array>
#include <cstring>
#include <mutex>

#include "CodecPlugin.h"

namespace {

constexpr int kBitRate = 64000;
// More coders than one process ever runs at once; a full table refuses the next init.
constexpr int32_t kMaxHandles = 64;

std::recursive_mutex g_Lock;  // the coders of one copy may be driven from several threads
std::array<g722_encode_state_t*, kMaxHandles> g_Encoders{};
std::array<g722_decode_state_t*, kMaxHandles> g_Decoders{};

template <typename T>
int32_t FreeSlot(const std::array<T*, kMaxHandles>& table) {
    for (int32_t i = 0; i < kMaxHandles; ++i) {
        if (table[static_cast<size_t>(i)] == nullptr) return i;
    }
    return -1;
}

template <typename T>
T* Lookup(const std::array<T*, kMaxHandles>& table, int32_t handle) {
    if (handle < 0 || handle >= kMaxHandles) return nullptr;
    return table[static_cast<size_t>(handle)];
}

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
    CopyText("G722", buffer, size);
}

// The RTP clock of G.722 is 8000 Hz although it samples at 16000 Hz (RFC 3551).
CODEC_PLUGIN_EXPORT void GetRtpMapDescriptor(char* buffer, int32_t size) {
    CopyText("G722/8000", buffer, size);
}

CODEC_PLUGIN_EXPORT void GetRtpMapAttributes(char* buffer, int32_t size) {
    CopyText("", buffer, size);
}

CODEC_PLUGIN_EXPORT int32_t GetCodecPayLoad(void) {
    return 9;
}

CODEC_PLUGIN_EXPORT int32_t InitCoder(void) {
    std::lock_guard guard(g_Lock);
    const int32_t slot = FreeSlot(g_Encoders);
    if (slot < 0) return -1;
    g722_encode_state_t* state = g722_encode_init(nullptr, kBitRate, 0);
    if (state == nullptr) return -1;
    g_Encoders[static_cast<size_t>(slot)] = state;
    return slot;
}

CODEC_PLUGIN_EXPORT int32_t InitDecoder(void) {
    std::lock_guard guard(g_Lock);
    const int32_t slot = FreeSlot(g_Decoders);
    if (slot < 0) return -1;
    g722_decode_state_t* state = g722_decode_init(nullptr, kBitRate, 0);
    if (state == nullptr) return -1;
    g_Decoders[static_cast<size_t>(slot)] = state;
    return slot;
}

CODEC_PLUGIN_EXPORT void FreeCoder(int32_t handle) {
    std::lock_guard guard(g_Lock);
    if (g722_encode_state_t* state = Lookup(g_Encoders, handle)) {
        g722_encode_free(state);
        g_Encoders[static_cast<size_t>(handle)] = nullptr;
    }
}

CODEC_PLUGIN_EXPORT void FreeDecoder(int32_t handle) {
    std::lock_guard guard(g_Lock);
    if (g722_decode_state_t* state = Lookup(g_Decoders, handle)) {
        g722_decode_free(state);
        g_Decoders[static_cast<size_t>(handle)] = nullptr;
    }
}

// Encodes pairs of samples; an odd last sample is ignored.
CODEC_PLUGIN_EXPORT int32_t DoEncode(int32_t handle, const int16_t* samples, uint8_t* output,
                                     int32_t sampleCount) {
    if (samples == nullptr || output == nullptr || sampleCount < 2) return 0;
    std::lock_guard guard(g_Lock);
    g722_encode_state_t* state = Lookup(g_Encoders, handle);
    if (state == nullptr) return 0;
    const int written = g722_encode(state, output, samples, sampleCount & ~1);
    return written > 0 ? written : 0;
}

CODEC_PLUGIN_EXPORT int32_t DoDecode(int32_t handle, const uint8_t* input, int16_t* output,
                                     int32_t byteCount) {
    if (input == nullptr || output == nullptr || byteCount <= 0) return 0;
    std::lock_guard guard(g_Lock);
    g722_decode_state_t* state = Lookup(g_Decoders, handle);
    if (state == nullptr) return 0;
    const int produced = g722_decode(state, output, input, byteCount);
    return produced > 0 ? produced : 0;
}
