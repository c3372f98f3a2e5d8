// Turns 16-bit linear PCM into RTP payloads and back: G.711 (A-law and µ-law) by tables
// built here, G.729 and G.722 through codec plug-ins found in the codec folder. Without
// its plug-in a codec's operations do nothing and return 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "C_Object.h"

class TAdditionalCodec;

class CConverter : public CObject {
public:
    static constexpr int kALaw = 0;   // PCMA
    static constexpr int kMuLaw = 1;  // PCMU
    static constexpr int32_t kG729Payload = 18;
    static constexpr int32_t kG722Payload = 9;
    // One 20 ms frame: G.729 at 8000 Hz, G.722 at 16000 Hz.
    static constexpr int32_t kG729FrameSamples = 160;
    static constexpr int32_t kG722FrameSamples = 320;

    // Loads the plug-ins of DefaultCodecFolder().
    CConverter();
    // Loads "g_729.so" and "g_722.so" from `codecFolder` (a missing folder loads nothing).
    explicit CConverter(const std::string& codecFolder);
    ~CConverter() override;

    // "codec/" beside the program; for an installed program whose folder has none, the
    // installed plug-in folder "../lib/vidiv/codec/" when that exists.
    static std::string DefaultCodecFolder();
    static std::string CodecFolderFor(const std::string& programFolder);
    const std::string& GetCodecFolder() const { return FCodecFolder; }

    // G.711; `law` is kALaw or kMuLaw (any other value counts as µ-law). The code bytes are
    // those on the wire.
    uint8_t LinearToG711(int law, int16_t sample) const;
    int16_t G711ToLinear(int law, uint8_t code) const;
    float G711ToFloat(int law, uint8_t code) const;
    void EncodeG711(int law, const int16_t* samples, int32_t count, uint8_t* output) const;
    void DecodeG711(int law, const uint8_t* input, int32_t count, int16_t* output) const;

    // One encoder and one decoder per codec: an init frees the one it replaces.
    void InitG729Encoder();
    void InitG729Decoder();
    void FreeG729Encoder();
    void FreeG729Decoder();
    void InitG722Encoder();
    void InitG722Decoder();
    void FreeG722Encoder();
    void FreeG722Decoder();

    // Bytes (encode) or samples (decode) written, never more than `outputSize`; input
    // beyond what fits is left out. 0 without the plug-in or its coder.
    int32_t EncodeG729(const int16_t* samples, int32_t count, uint8_t* output, int32_t outputSize);
    int32_t DecodeG729(const uint8_t* input, int32_t byteCount, int16_t* output,
                       int32_t outputSize);
    int32_t EncodeG722(const int16_t* samples, int32_t count, uint8_t* output, int32_t outputSize);
    int32_t DecodeG722(const uint8_t* input, int32_t byteCount, int16_t* output,
                       int32_t outputSize);

    bool HasG729() const { return G729Codec != nullptr; }
    bool HasG722() const { return G722Codec != nullptr; }

private:
    static constexpr size_t kLawCount = 2;
    // One coder or decoder of a plug-in: its handle while one is made.
    struct TCoderHandle {
        int32_t Value = 0;
        bool Active = false;
    };
    // How many samples a codec makes of a group of bytes at most: the output limits
    // are turned into input limits with it.
    struct TFrameGeometry {
        int32_t Samples;
        int32_t Bytes;
    };
    // 10-byte frames of 10 ms; a 2-byte comfort-noise frame also gives 80 samples.
    static constexpr TFrameGeometry kG729Geometry{80, 10};
    static constexpr TFrameGeometry kG722Geometry{2, 1};  // 64 kbit/s

    void BuildTables();
    void LoadCodecs();
    static size_t LawIndex(int law) { return law == kALaw ? 0 : 1; }
    void InitHandle(TAdditionalCodec* codec, TCoderHandle& handle, bool coder);
    void FreeHandle(TAdditionalCodec* codec, TCoderHandle& handle, bool coder);
    int32_t Encode(TAdditionalCodec* codec, const TCoderHandle& handle, TFrameGeometry geometry,
                   const int16_t* samples, int32_t count, uint8_t* output, int32_t outputSize);
    int32_t Decode(TAdditionalCodec* codec, const TCoderHandle& handle, TFrameGeometry geometry,
                   const uint8_t* input, int32_t byteCount, int16_t* output, int32_t outputSize);

    // The code tables hold codes bit-reversed: the encode table stores each code reversed
    // and the decode table is indexed by the reversed code.
    std::array<uint8_t, 256> BitReverse{};
    std::array<std::array<int16_t, 256>, kLawCount> DecodeTable{};
    std::array<std::array<float, 256>, kLawCount> DecodeFloatTable{};
    std::array<std::array<uint8_t, 65536>, kLawCount> EncodeTable{};

    std::unique_ptr<TAdditionalCodec> G729Codec;  // payload 18, or none
    std::unique_ptr<TAdditionalCodec> G722Codec;  // payload 9, or none
    TCoderHandle G729EncoderHandle;
    TCoderHandle G729DecoderHandle;
    TCoderHandle G722EncoderHandle;
    TCoderHandle G722DecoderHandle;

    std::string FCodecFolder;
    // Capture, playback and packetiser threads share the coders.
    mutable std::recursive_mutex FCodecLock;
};
