// The export interface of a codec plug-in: the names the loader looks up and the exact
// function types behind them. The plug-ins include this header too, so that both sides
// agree on every type (a call through a mismatched function type is undefined).
//
// Every integer is 32 bits wide. Handles are what InitCoder/InitDecoder return; a
// plug-in that keeps one coder and one decoder per loaded copy ignores them. Text
// buffers are filled with a zero-terminated text that fits the given size.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*TMultipleHandlesSupported)(void);
typedef void (*TGetCodecText)(char* buffer, int32_t size);
typedef int32_t (*TGetCodecPayLoad)(void);
typedef int32_t (*TInitCodec)(void);
typedef void (*TFreeCodec)(int32_t handle);
// Returns the number of bytes written to `output`.
typedef int32_t (*TDoEncode)(int32_t handle, const int16_t* samples, uint8_t* output,
                             int32_t sampleCount);
// Returns the number of samples written to `output`.
typedef int32_t (*TDoDecode)(int32_t handle, const uint8_t* input, int16_t* output,
                             int32_t byteCount);

#ifdef __cplusplus
}
#endif

// Size of the text buffers handed to the three text exports (128 characters and the zero).
#define CODEC_PLUGIN_TEXT_SIZE 129

// Each export is looked up by its decorated name first and its plain name second. ELF
// symbols cannot carry the "@n" decoration, so plug-ins built here export plain names.
#define CODEC_PLUGIN_MULTIPLE_HANDLES "_MultipleHandlesSupported@0", "MultipleHandlesSupported"
#define CODEC_PLUGIN_GET_NAME "_GetCodecName@8", "GetCodecName"
#define CODEC_PLUGIN_GET_RTPMAP "_GetRtpMapDescriptor@8", "GetRtpMapDescriptor"
#define CODEC_PLUGIN_GET_FMTP "_GetRtpMapAttributes@8", "GetRtpMapAttributes"
#define CODEC_PLUGIN_GET_PAYLOAD "_GetCodecPayLoad@0", "GetCodecPayLoad"
#define CODEC_PLUGIN_INIT_CODER "_InitCoder@0", "InitCoder"
#define CODEC_PLUGIN_INIT_DECODER "_InitDecoder@0", "InitDecoder"
#define CODEC_PLUGIN_FREE_CODER "_FreeCoder@4", "FreeCoder"
#define CODEC_PLUGIN_FREE_DECODER "_FreeDecoder@4", "FreeDecoder"
#define CODEC_PLUGIN_DO_ENCODE "_DoEncode@16", "DoEncode"
#define CODEC_PLUGIN_DO_DECODE "_DoDecode@16", "DoDecode"

// Marks a plug-in's export (plug-ins are built with hidden visibility).
#ifdef __cplusplus
#define CODEC_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CODEC_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
