// One codec library loaded at run time (see CodecPlugin.h for its exports). A library
// that keeps the state of only one coder and one decoder is run as several copies of its
// file, each loaded on its own; a library that supports several handles is loaded once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_Object.h"
#include "CodecPlugin.h"

class TAdditionalCodec : public CObject {
public:
    // Loads the library `fileName` (".so" is added when missing). A library that cannot
    // be loaded or lacks a descriptive export leaves the codec without copies
    // (IsLoaded() false); the reason is the last error.
    explicit TAdditionalCodec(const std::string& fileName);
    // Frees every coder and decoder still in use and unloads the copies; their files stay.
    ~TAdditionalCodec() override;

    // A handle for Encode/Decode: the copy's index for single-state libraries, the
    // library's own handle otherwise; -1 when no coder could be made.
    int32_t InitCoder();
    int32_t InitDecoder();
    // 0 when freed, -1 for a handle that is not in use.
    int32_t FreeCoder(int32_t handle);
    int32_t FreeDecoder(int32_t handle);
    // Bytes written; 0 for a handle that is not in use. `output` must hold what the
    // library writes for `count` samples.
    int32_t Encode(int32_t handle, const int16_t* samples, uint8_t* output, int32_t count);
    // Samples written; 0 for a handle that is not in use. `output` must hold what the
    // library writes for `byteCount` bytes.
    int32_t Decode(int32_t handle, const uint8_t* input, int16_t* output, int32_t byteCount);

    bool IsLoaded() const;
    bool GetMultipleHandles() const { return MultipleHandles; }
    int32_t GetInstanceCount() const;
    int32_t GetPayloadType() const { return PayloadType; }
    const std::string& GetBaseName() const { return BaseName; }
    const std::string& GetCodecName() const { return CodecName; }
    const std::string& GetRtpMapDescriptor() const { return RtpMapDescriptor; }
    const std::string& GetRtpMapAttributes() const { return RtpMapAttributes; }
    // Folder of the working copies, ending with '/'; empty when none could be made.
    const std::string& GetWorkingFolder() const { return FWorkingFolder; }
    // Full path of the copy loaded at `index`; empty for an invalid index.
    std::string GetCopyFileName(int32_t index) const;
    // Encode and decode calls made on the copy at `index` since its last init.
    uint32_t GetEncodeCount(int32_t index) const;
    uint32_t GetDecodeCount(int32_t index) const;

private:
    // One loaded copy of the library.
    struct TCodecRecord {
        void* Module = nullptr;
        bool CoderInUse = false;
        bool DecoderInUse = false;
        int32_t CoderHandle = 0;
        int32_t DecoderHandle = 0;
        TInitCodec InitCoder = nullptr;
        TInitCodec InitDecoder = nullptr;
        TFreeCodec FreeCoder = nullptr;
        TFreeCodec FreeDecoder = nullptr;
        TDoEncode DoEncode = nullptr;
        TDoDecode DoDecode = nullptr;
        std::atomic<uint32_t> EncodeCount{0};  // work counters, cleared at each init
        std::atomic<uint32_t> DecodeCount{0};
        std::string DeleteFileName;  // a file to delete when freed; never set
        std::string FileName;        // the loaded copy
        // Handles given out and not yet freed, for libraries with several handles.
        std::vector<int32_t> LiveCoders;
        std::vector<int32_t> LiveDecoders;
    };

    bool Load(const std::string& fileName);
    // Stores the text as the last error and returns false.
    bool Fail(const std::string& text);
    // Copies the library to working copy `index`, loads it and appends it to Instances.
    bool AddCopy(int32_t index);
    TCodecRecord* Record(int32_t index) const;
    int32_t InitSingle(bool coder);
    void FreeRecord(TCodecRecord& record);

    bool MultipleHandles = false;
    int32_t InstanceCount = 0;
    std::string BaseName;  // full path of the library without ".so"
    std::string CodecName;
    std::string RtpMapDescriptor;
    std::string RtpMapAttributes;
    int32_t PayloadType = -1;  // -1 until read from the library
    std::vector<std::unique_ptr<TCodecRecord>> Instances;

    std::string FLibraryFile;            // BaseName + ".so"
    std::string FWorkingFolder;          // where the copies go
    mutable std::recursive_mutex FLock;  // coders are made, used and freed from several threads
};
