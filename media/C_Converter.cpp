/*
 * Converts between 16-bit linear samples and G.711 A-law or mu-law codes through tables built once
 * in the constructor, and drives G.729 and G.722 through plug-in libraries loaded from a codec
 * folder. The constructor adds a trailing slash to the folder, builds the tables, then loads the
 * plug-ins. The tables are indexed by bit-reversed codes and the lookups reverse again, so callers
 * see plain codes. A plug-in codec works only after its Init call has made the matching handle
 * active; Encode and Decode return 0 otherwise, and all handle work runs under FCodecLock.
 */
#include "C_Converter.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <system_error>

#include "T_AdditionalCodec.h"
#include "Utilities.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCodecFolderName = "codec/";
constexpr const char* kInstalledCodecFolder = "../lib/vidiv/codec/";
constexpr const char* kG729File = "g_729.so";
constexpr const char* kG722File = "g_722.so";

// Negative samples are quantised by their one's complement, as the ITU-T reference
// software does, so that a sample and its complement give mirror codes.
int Magnitude(int16_t sample) {
    // The one's complement keeps the magnitude within 0 to 32767 even for -32768 (~-32768 is
    // 32767), and -1 maps to 0.
    return sample >= 0 ? sample : ~sample;
}

uint8_t EncodeALaw(int16_t sample) {
    const uint8_t sign = sample >= 0 ? 0x80 : 0x00;
    const unsigned step = static_cast<unsigned>(Magnitude(sample)) >> 4;  // 0 to 2047
    uint8_t code;
    if (step < 16) {
        code = static_cast<uint8_t>(step);
    } else {
        // Worked example: magnitude 1000 gives step 62, bit width 6, segment 2 and mantissa (62 >>
        // 1) & 0x0F = 15, so code 0x2F.
        const unsigned segment = static_cast<unsigned>(std::bit_width(step)) - 4;  // 1 to 7
        code = static_cast<uint8_t>((segment << 4) | ((step >> (segment - 1)) & 0x0F));
    }
    // Bit 0x80 marks a non-negative sample; the XOR with 0x55 is undone first thing in DecodeALaw.
    return static_cast<uint8_t>((sign | code) ^ 0x55);
}

int16_t DecodeALaw(uint8_t code) {
    code ^= 0x55;
    const int segment = (code >> 4) & 0x07;
    const int interval = code & 0x0F;
    const int value =
        segment == 0 ? (interval << 4) + 8 : ((interval << 4) + 0x108) << (segment - 1);
    // A set top bit means non-negative, mirroring the sign chosen in EncodeALaw.
    return static_cast<int16_t>((code & 0x80) != 0 ? value : -value);
}

constexpr int kMuLawBias = 33;

uint8_t EncodeMuLaw(int16_t sample) {
    const uint8_t sign = sample >= 0 ? 0x80 : 0x00;
    const unsigned biased =
        std::min((static_cast<unsigned>(Magnitude(sample)) >> 2) + kMuLawBias, 0x1FFFu);
    const unsigned segment = static_cast<unsigned>(std::bit_width(biased)) - 6;  // 0 to 7
    const unsigned interval = (biased >> (segment + 1)) & 0x0F;
    // Segment and interval bits are stored inverted and the sign bit is not, so DecodeMuLaw's full
    // inversion reads a set top bit as negative.
    return static_cast<uint8_t>(sign | (~((segment << 4) | interval) & 0x7F));
}

int16_t DecodeMuLaw(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    const int segment = (code >> 4) & 0x07;
    const int interval = code & 0x0F;
    // Worked example: sample 1000 gives biased 250 + 33 = 283, segment 3 and interval 1; decoding
    // gives ((8 + 132) << 3) - 132 = 988.
    const int value = (((interval << 3) + 4 * kMuLawBias) << segment) - 4 * kMuLawBias;
    return static_cast<int16_t>((code & 0x80) != 0 ? -value : value);
}

bool IsFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A plug-in is kept only when it loaded and reports the payload it stands for.
std::unique_ptr<TAdditionalCodec> LoadCodec(const std::string& file, int32_t payload) {
    std::error_code error;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    if (!fs::is_regular_file(file, error)) return nullptr;
    auto codec = std::make_unique<TAdditionalCodec>(file);
    const int32_t reported = codec->GetPayloadType();
    // A codec that fails these checks is destroyed here as the unique_ptr goes out of scope.
    if (!codec->IsLoaded() || reported >= 128 || reported != payload) return nullptr;
    return codec;
}

}  // namespace

CConverter::CConverter() : CConverter(DefaultCodecFolder()) {}

CConverter::CConverter(const std::string& codecFolder) : FCodecFolder(codecFolder) {
    // The trailing slash lets LoadCodecs append file names directly.
    if (!FCodecFolder.empty() && FCodecFolder.back() != '/') FCodecFolder += '/';
    BuildTables();
    LoadCodecs();
}

CConverter::~CConverter() {
    std::lock_guard guard(FCodecLock);
    FreeG729Encoder();
    FreeG729Decoder();
    FreeG722Encoder();
    FreeG722Decoder();
}

std::string CConverter::DefaultCodecFolder() {
    return CodecFolderFor(ProgramFolder());
}

std::string CConverter::CodecFolderFor(const std::string& programFolder) {
    std::string folder = programFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string beside = folder + kCodecFolderName;
    // The codec folder beside the program wins; the installed path is normalised so its ".." steps
    // collapse. When neither exists the beside path is still returned, and LoadCodecs then loads
    // nothing.
    if (IsFolder(beside)) return beside;
    const std::string installed = folder + kInstalledCodecFolder;
    if (IsFolder(installed)) {
        return fs::path(installed).lexically_normal().string();
    }
    return beside;
}

void CConverter::BuildTables() {
    // BitReverse mirrors the bits of each byte, for example 0x01 becomes 0x80 and 0x0F becomes
    // 0xF0.
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((i & (1u << bit)) != 0) reversed |= 0x80u >> bit;
        }
        BitReverse[i] = static_cast<uint8_t>(reversed);
    }
    const size_t a = LawIndex(kALaw);
    const size_t mu = LawIndex(kMuLaw);
    for (unsigned code = 0; code < 256; ++code) {
        const uint8_t reversed = BitReverse[code];
        // Each decoded value is stored under the reversed code; G711ToLinear reverses the code
        // again before the lookup, so the net result is the decode of the plain code.
        DecodeTable[a][reversed] = DecodeALaw(static_cast<uint8_t>(code));
        DecodeTable[mu][reversed] = DecodeMuLaw(static_cast<uint8_t>(code));
        DecodeFloatTable[a][reversed] = DecodeTable[a][reversed];
        DecodeFloatTable[mu][reversed] = DecodeTable[mu][reversed];
    }
    for (unsigned index = 0; index < 65536; ++index) {
        // The table index is the sample's 16-bit pattern, so -1 sits at index 65535.
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(index));
        // Reversed codes are stored here and reversed back on lookup in LinearToG711 and
        // EncodeG711.
        EncodeTable[a][index] = BitReverse[EncodeALaw(sample)];
        EncodeTable[mu][index] = BitReverse[EncodeMuLaw(sample)];
    }
}

// A missing, broken or wrong library leaves its codec absent without a word: absence is
// an ordinary configuration.
void CConverter::LoadCodecs() {
    // Without the folder both plug-ins stay null, and their Init, Encode and Decode calls do
    // nothing or return 0.
    if (!IsFolder(FCodecFolder)) return;
    try {
        // Each library has its own try, so a throw while loading G.729 does not stop G.722 from
        // loading.
        G729Codec = LoadCodec(FCodecFolder + kG729File, kG729Payload);
    } catch (...) {
        G729Codec.reset();
    }
    try {
        G722Codec = LoadCodec(FCodecFolder + kG722File, kG722Payload);
    } catch (...) {
        G722Codec.reset();
    }
}

// ---------------------------------------------------------------- G.711

uint8_t CConverter::LinearToG711(int law, int16_t sample) const {
    return BitReverse[EncodeTable[LawIndex(law)][static_cast<uint16_t>(sample)]];
}

int16_t CConverter::G711ToLinear(int law, uint8_t code) const {
    return DecodeTable[LawIndex(law)][BitReverse[code]];
}

float CConverter::G711ToFloat(int law, uint8_t code) const {
    return DecodeFloatTable[LawIndex(law)][BitReverse[code]];
}

void CConverter::EncodeG711(int law, const int16_t* samples, int32_t count, uint8_t* output) const {
    // Null buffers leave the output untouched; a count of zero or less writes nothing.
    if (samples == nullptr || output == nullptr) return;
    const auto& table = EncodeTable[LawIndex(law)];
    for (int32_t i = 0; i < count; ++i) {
        output[i] = BitReverse[table[static_cast<uint16_t>(samples[i])]];
    }
}

void CConverter::DecodeG711(int law, const uint8_t* input, int32_t count, int16_t* output) const {
    if (input == nullptr || output == nullptr) return;
    const auto& table = DecodeTable[LawIndex(law)];
    for (int32_t i = 0; i < count; ++i)
        output[i] = table[BitReverse[input[i]]];
}

// ---------------------------------------------------------------- plug-in codecs

void CConverter::InitHandle(TAdditionalCodec* codec, TCoderHandle& handle, bool coder) {
    if (codec == nullptr) return;
    try {
        std::lock_guard guard(FCodecLock);
        // An earlier handle is freed first, so calling Init twice does not keep two plug-in
        // instances open.
        FreeHandle(codec, handle, coder);
        const int32_t value = coder ? codec->InitCoder() : codec->InitDecoder();
        handle.Value = value;
        // The plug-in returns -1 when it fails to create an instance, and the handle then stays
        // inactive.
        handle.Active = value != -1;
    } catch (...) {
        // The exception is recorded through SetLastError and is not rethrown.
        SetLastError("Exception on \"InitHandle\"");
    }
}

void CConverter::FreeHandle(TAdditionalCodec* codec, TCoderHandle& handle, bool coder) {
    if (codec == nullptr) return;
    try {
        std::lock_guard guard(FCodecLock);
        // An inactive handle is skipped, so a second Free, including the one made by the
        // destructor, does nothing.
        if (!handle.Active) return;
        if (coder) {
            codec->FreeCoder(handle.Value);
        } else {
            codec->FreeDecoder(handle.Value);
        }
        handle.Active = false;
    } catch (...) {
        SetLastError("Exception on \"FreeHandle\"");
    }
}

// The input is cut so that the output cannot pass `outputSize`: a peer's payload may be
// of any length.
int32_t CConverter::Encode(TAdditionalCodec* codec, const TCoderHandle& handle,
                           TFrameGeometry geometry, const int16_t* samples, int32_t count,
                           uint8_t* output, int32_t outputSize) {
    if (codec == nullptr || samples == nullptr || output == nullptr) return 0;
    try {
        std::lock_guard guard(FCodecLock);
        if (!handle.Active) return 0;
        // Only whole frames that fit are encoded: with a geometry of 10 bytes per 80 samples,
        // outputSize 25 gives 2 * 80 = 160 samples. A negative outputSize gives 0 and nothing is
        // encoded.
        const int32_t fits = (std::max(outputSize, 0) / geometry.Bytes) * geometry.Samples;
        count = std::min(count, fits);
        if (count <= 0) return 0;
        // The plug-in's return is clamped, so a negative result reads as 0 and nothing above
        // outputSize is reported.
        return std::clamp(codec->Encode(handle.Value, samples, output, count), 0, outputSize);
    } catch (...) {
        SetLastError("Exception on \"Encode\"");
        return 0;
    }
}

int32_t CConverter::Decode(TAdditionalCodec* codec, const TCoderHandle& handle,
                           TFrameGeometry geometry, const uint8_t* input, int32_t byteCount,
                           int16_t* output, int32_t outputSize) {
    if (codec == nullptr || input == nullptr || output == nullptr) return 0;
    try {
        std::lock_guard guard(FCodecLock);
        if (!handle.Active) return 0;
        // Output room in samples is turned into whole frames of input bytes, so the plug-in never
        // decodes more than outputSize samples.
        const int32_t fits = (std::max(outputSize, 0) / geometry.Samples) * geometry.Bytes;
        byteCount = std::min(byteCount, fits);
        if (byteCount <= 0) return 0;
        return std::clamp(codec->Decode(handle.Value, input, output, byteCount), 0, outputSize);
    } catch (...) {
        SetLastError("Exception on \"Decode\"");
        return 0;
    }
}

void CConverter::InitG729Encoder() {
    InitHandle(G729Codec.get(), G729EncoderHandle, true);
}
void CConverter::InitG729Decoder() {
    InitHandle(G729Codec.get(), G729DecoderHandle, false);
}
void CConverter::FreeG729Encoder() {
    FreeHandle(G729Codec.get(), G729EncoderHandle, true);
}
void CConverter::FreeG729Decoder() {
    FreeHandle(G729Codec.get(), G729DecoderHandle, false);
}
void CConverter::InitG722Encoder() {
    InitHandle(G722Codec.get(), G722EncoderHandle, true);
}
void CConverter::InitG722Decoder() {
    InitHandle(G722Codec.get(), G722DecoderHandle, false);
}
void CConverter::FreeG722Encoder() {
    FreeHandle(G722Codec.get(), G722EncoderHandle, true);
}
void CConverter::FreeG722Decoder() {
    FreeHandle(G722Codec.get(), G722DecoderHandle, false);
}

int32_t CConverter::EncodeG729(const int16_t* samples, int32_t count, uint8_t* output,
                               int32_t outputSize) {
    // The wrappers only pick the codec, handle and geometry; the Init call for the matching handle
    // must come first.
    return Encode(G729Codec.get(), G729EncoderHandle, kG729Geometry, samples, count, output,
                  outputSize);
}

int32_t CConverter::DecodeG729(const uint8_t* input, int32_t byteCount, int16_t* output,
                               int32_t outputSize) {
    return Decode(G729Codec.get(), G729DecoderHandle, kG729Geometry, input, byteCount, output,
                  outputSize);
}

int32_t CConverter::EncodeG722(const int16_t* samples, int32_t count, uint8_t* output,
                               int32_t outputSize) {
    return Encode(G722Codec.get(), G722EncoderHandle, kG722Geometry, samples, count, output,
                  outputSize);
}

int32_t CConverter::DecodeG722(const uint8_t* input, int32_t byteCount, int16_t* output,
                               int32_t outputSize) {
    return Decode(G722Codec.get(), G722DecoderHandle, kG722Geometry, input, byteCount, output,
                  outputSize);
}
