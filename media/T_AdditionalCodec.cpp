/*
 * Loads a codec plug-in library. A first dlopen reads its name, descriptor, attributes and payload
 * type, and that copy is closed again. Coding then runs on working copies of the file in a
 * writable folder, each opened separately so each gets its own library state. A plug-in that
 * supports multiple handles gets one copy whose plug-in handles are tracked in
 * LiveCoders/LiveDecoders. A single-state plug-in gets copies that each hold at most one coder and
 * one decoder, the copy index serving as the handle, with two more copies made whenever all are
 * busy. Every public call takes FLock, and failures go to SetLastError and return -1 or 0.
 */
#include "T_AdditionalCodec.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryExtension = ".so";
constexpr const char* kWorkingFolderName = "workingdir";

template <typename T>
T Resolve(void* module, const char* decorated, const char* plain) {
    void* symbol = dlsym(module, decorated);
    if (symbol == nullptr) symbol = dlsym(module, plain);
    // Null when neither name is exported; callers check before calling.
    return reinterpret_cast<T>(symbol);
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    // Case-insensitive, so "codec.SO" is recognised too.
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

std::string DlError() {
    const char* text = dlerror();
    // dlerror gives null when no error is pending.
    return text != nullptr ? text : "unknown error";
}

// A folder we can create files in, made when missing; false when it cannot be used.
bool UsableFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (!fs::is_directory(folder, error)) return false;
    // Needs write and search rights, because copies are created and renamed inside the folder.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

// The working copies go beside the library. An installed library's folder is usually not
// writable by the user, so the user's cache folder takes them then.
std::string ChooseWorkingFolder(const fs::path& libraryFolder) {
    // Example: /opt/x/codec.so tries /opt/x/workingdir/ first, then the per-user cache path.
    // Relative environment values are skipped, and an empty result means no folder could be used.
    fs::path folder = libraryFolder / kWorkingFolderName;
    if (UsableFolder(folder)) return folder.string() + "/";
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        cache = fs::path(home) / ".cache";
    } else {
        return {};
    }
    folder = cache / "Sonivert" / "codec" / kWorkingFolderName;
    if (UsableFolder(folder)) return folder.string() + "/";
    return {};
}

}  // namespace

TAdditionalCodec::TAdditionalCodec(const std::string& fileName) {
    // A failed load is caught here, leaving an object with no copies that IsLoaded reports as not
    // loaded.
    try {
        Load(fileName);
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"TAdditionalCodec.Create\": ") + e.what());
    } catch (...) {
        SetLastError("Exception on \"TAdditionalCodec.Create\"");
    }
}

TAdditionalCodec::~TAdditionalCodec() {
    std::lock_guard guard(FLock);
    // Every coder and decoder still held is freed before its copy is unloaded. The copy files stay
    // on disk and are replaced by AddCopy on a later load.
    for (auto& record : Instances) {
        try {
            FreeRecord(*record);
        } catch (...) {
            // the copy is unloaded below whatever its library did
        }
        if (record->Module != nullptr) dlclose(record->Module);
        record->Module = nullptr;
    }
}

bool TAdditionalCodec::Fail(const std::string& text) {
    SetLastError(text);
    return false;
}

bool TAdditionalCodec::Load(const std::string& fileName) {
    const std::string full = fs::absolute(fs::path(fileName)).string();
    // Only a trailing extension is cut: ".so" may occur anywhere in a folder name.
    BaseName = EndsWithNoCase(full, kLibraryExtension)
                   ? full.substr(0, full.size() - std::string(kLibraryExtension).size())
                   : full;
    FLibraryFile = BaseName + kLibraryExtension;

    // RTLD_NOW makes unresolved symbols fail here, not mid-call. RTLD_LOCAL keeps the plug-in's
    // symbols from binding to other loaded copies.
    void* module = dlopen(FLibraryFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return Fail("Load failed -> " + DlError());

    auto multiple = Resolve<TMultipleHandlesSupported>(module, CODEC_PLUGIN_MULTIPLE_HANDLES);
    auto getName = Resolve<TGetCodecText>(module, CODEC_PLUGIN_GET_NAME);
    auto getRtpMap = Resolve<TGetCodecText>(module, CODEC_PLUGIN_GET_RTPMAP);
    auto getFmtp = Resolve<TGetCodecText>(module, CODEC_PLUGIN_GET_FMTP);
    auto getPayload = Resolve<TGetCodecPayLoad>(module, CODEC_PLUGIN_GET_PAYLOAD);
    // Only the descriptive exports are required here; the coding entry points are resolved per
    // copy and checked on each call.
    if (multiple == nullptr || getName == nullptr || getRtpMap == nullptr || getFmtp == nullptr ||
        getPayload == nullptr) {
        dlclose(module);
        return Fail("Load failed -> missing export");
    }

    auto readText = [](TGetCodecText get) {
        char buffer[CODEC_PLUGIN_TEXT_SIZE] = {};
        get(buffer, CODEC_PLUGIN_TEXT_SIZE);
        // Forces termination even when the plug-in filled the whole buffer.
        buffer[CODEC_PLUGIN_TEXT_SIZE - 1] = '\0';
        return std::string(buffer);
    };
    CodecName = readText(getName);
    RtpMapDescriptor = readText(getRtpMap);
    RtpMapAttributes = readText(getFmtp);
    PayloadType = getPayload();
    const bool supported = multiple() != 0;
    dlclose(module);

    // A single-state plug-in starts with two copies, a multi-handle one with one.
    const int32_t copies = supported ? 1 : 2;
    FWorkingFolder = ChooseWorkingFolder(fs::path(BaseName).parent_path());
    if (FWorkingFolder.empty()) return Fail("Load failed -> no working folder");
    std::lock_guard guard(FLock);
    for (int32_t i = 0; i < copies; ++i) {
        // A copy that fails is skipped (its error is kept), so InstanceCount counts only copies
        // that loaded.
        AddCopy(i);
    }
    MultipleHandles = (copies == 1);
    InstanceCount = static_cast<int32_t>(Instances.size());
    return InstanceCount > 0;
}

bool TAdditionalCodec::AddCopy(int32_t index) {
    // Example: BaseName /opt/x/codec and index 0 give <working folder>codec_0.so. Callers hold
    // FLock, since the new record is appended to Instances.
    const std::string copy = FWorkingFolder + fs::path(BaseName).filename().string() + "_" +
                             std::to_string(index) + kLibraryExtension;
    // A copy left by an earlier run may be mapped by another process: write a new file and
    // rename it over the old one instead of rewriting the old one in place.
    const std::string temporary = copy + ".tmp" + std::to_string(getpid());
    std::error_code error;
    fs::copy_file(FLibraryFile, temporary, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(temporary, copy, error);
    if (error) {
        fs::remove(temporary, error);
        return Fail("Copy failed -> " + copy);
    }
    void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The copied file stays when it cannot be opened; no record is added.
    if (module == nullptr) return Fail("Load failed -> " + DlError());

    auto record = std::make_unique<TCodecRecord>();
    record->Module = module;
    record->FileName = copy;
    record->InitCoder = Resolve<TInitCodec>(module, CODEC_PLUGIN_INIT_CODER);
    record->InitDecoder = Resolve<TInitCodec>(module, CODEC_PLUGIN_INIT_DECODER);
    record->FreeCoder = Resolve<TFreeCodec>(module, CODEC_PLUGIN_FREE_CODER);
    record->FreeDecoder = Resolve<TFreeCodec>(module, CODEC_PLUGIN_FREE_DECODER);
    record->DoEncode = Resolve<TDoEncode>(module, CODEC_PLUGIN_DO_ENCODE);
    record->DoDecode = Resolve<TDoDecode>(module, CODEC_PLUGIN_DO_DECODE);
    Instances.push_back(std::move(record));
    return true;
}

TAdditionalCodec::TCodecRecord* TAdditionalCodec::Record(int32_t index) const {
    if (index < 0 || index >= static_cast<int32_t>(Instances.size())) return nullptr;
    // Callers hold FLock. An out-of-range index, including a negative handle, gives null.
    return Instances[static_cast<size_t>(index)].get();
}

bool TAdditionalCodec::IsLoaded() const {
    std::lock_guard guard(FLock);
    return !Instances.empty();
}

int32_t TAdditionalCodec::GetInstanceCount() const {
    std::lock_guard guard(FLock);
    return InstanceCount;
}

std::string TAdditionalCodec::GetCopyFileName(int32_t index) const {
    std::lock_guard guard(FLock);
    const TCodecRecord* record = Record(index);
    return record != nullptr ? record->FileName : std::string();
}

uint32_t TAdditionalCodec::GetEncodeCount(int32_t index) const {
    std::lock_guard guard(FLock);
    const TCodecRecord* record = Record(index);
    // Counts Encode calls on that copy since its coder was last made.
    return record != nullptr ? record->EncodeCount.load() : 0;
}

uint32_t TAdditionalCodec::GetDecodeCount(int32_t index) const {
    std::lock_guard guard(FLock);
    const TCodecRecord* record = Record(index);
    return record != nullptr ? record->DecodeCount.load() : 0;
}

// Single-state library: the first copy whose coder (or decoder) is free; when every copy
// is busy, two more copies are made and the first of them is used.
int32_t TAdditionalCodec::InitSingle(bool coder) {
    auto busy = [coder](const TCodecRecord& r) { return coder ? r.CoderInUse : r.DecoderInUse; };
    auto init = [coder](const TCodecRecord& r) { return coder ? r.InitCoder : r.InitDecoder; };
    // Only the first copy's entry point is checked; copies made later come from the same library
    // file.
    if (Instances.empty() || init(*Instances.front()) == nullptr) return -1;
    int32_t index = 0;
    const auto count = static_cast<int32_t>(Instances.size());
    while (index < count && busy(*Instances[static_cast<size_t>(index)]))
        ++index;
    if (index == count) {
        // Example: copies 0 and 1 both busy give index 2, so copies 2 and 3 are made, and copy 2
        // is used. A failed second copy still lets copy 2 serve.
        if (!AddCopy(count)) return -1;
        AddCopy(count + 1);
        InstanceCount = static_cast<int32_t>(Instances.size());
    }
    TCodecRecord& record = *Instances[static_cast<size_t>(index)];
    TInitCodec initEntry = init(record);
    if (initEntry == nullptr) return -1;
    // The plug-in's own value is stored, but the caller receives the copy index, and later calls
    // pass 0 to the plug-in.
    const int32_t handle = initEntry();
    if (coder) {
        record.CoderInUse = true;
        record.CoderHandle = handle;
        record.EncodeCount = 0;
    } else {
        record.DecoderInUse = true;
        record.DecoderHandle = handle;
        record.DecodeCount = 0;
    }
    return index;
}

int32_t TAdditionalCodec::InitCoder() {
    try {
        std::lock_guard guard(FLock);
        if (!MultipleHandles) return InitSingle(true);
        TCodecRecord* record = Record(0);
        if (record == nullptr || record->InitCoder == nullptr) return -1;
        const int32_t handle = record->InitCoder();
        // In this mode the plug-in's value is the caller's handle, and -1 is its failure result.
        if (handle == -1) return -1;
        record->LiveCoders.push_back(handle);
        // One counter per copy, so it restarts for every new coder, whatever the other handles are
        // doing.
        record->EncodeCount = 0;
        return handle;
    } catch (...) {
        SetLastError("Exception on \"InitCoder\"");
        return -1;
    }
}

int32_t TAdditionalCodec::InitDecoder() {
    try {
        std::lock_guard guard(FLock);
        if (!MultipleHandles) return InitSingle(false);
        TCodecRecord* record = Record(0);
        if (record == nullptr || record->InitDecoder == nullptr) return -1;
        const int32_t handle = record->InitDecoder();
        if (handle == -1) return -1;
        record->LiveDecoders.push_back(handle);
        record->DecodeCount = 0;
        return handle;
    } catch (...) {
        SetLastError("Exception on \"InitDecoder\"");
        return -1;
    }
}

int32_t TAdditionalCodec::FreeCoder(int32_t handle) {
    try {
        std::lock_guard guard(FLock);
        if (!MultipleHandles) {
            // In single-state mode the handle is the copy index from InitSingle, and the copy
            // becomes free for the next InitSingle.
            TCodecRecord* record = Record(handle);
            if (record == nullptr || !record->CoderInUse) return -1;
            if (record->FreeCoder != nullptr) record->FreeCoder(0);
            record->CoderInUse = false;
            return 0;
        }
        TCodecRecord* record = Record(0);
        if (record == nullptr) return -1;
        auto found = std::find(record->LiveCoders.begin(), record->LiveCoders.end(), handle);
        if (found == record->LiveCoders.end()) return -1;
        // Erased before the plug-in is called, so a second free of the same handle returns -1 even
        // if the plug-in throws.
        record->LiveCoders.erase(found);
        if (record->FreeCoder != nullptr) record->FreeCoder(handle);
        return 0;
    } catch (...) {
        SetLastError("Exception on \"FreeCoder\"");
        return -1;
    }
}

int32_t TAdditionalCodec::FreeDecoder(int32_t handle) {
    try {
        std::lock_guard guard(FLock);
        if (!MultipleHandles) {
            // Same as FreeCoder for the decoder side: the copy index in single-state mode, a live
            // plug-in handle otherwise.
            TCodecRecord* record = Record(handle);
            if (record == nullptr || !record->DecoderInUse) return -1;
            if (record->FreeDecoder != nullptr) record->FreeDecoder(0);
            record->DecoderInUse = false;
            return 0;
        }
        TCodecRecord* record = Record(0);
        if (record == nullptr) return -1;
        auto found = std::find(record->LiveDecoders.begin(), record->LiveDecoders.end(), handle);
        if (found == record->LiveDecoders.end()) return -1;
        record->LiveDecoders.erase(found);
        if (record->FreeDecoder != nullptr) record->FreeDecoder(handle);
        return 0;
    } catch (...) {
        SetLastError("Exception on \"FreeDecoder\"");
        return -1;
    }
}

int32_t TAdditionalCodec::Encode(int32_t handle, const int16_t* samples, uint8_t* output,
                                 int32_t count) {
    // Returns 0 for bad arguments, an unknown or freed handle, or a missing export; otherwise it
    // returns the plug-in's byte count.
    if (samples == nullptr || output == nullptr || count <= 0) return 0;
    try {
        // The lock is held through the plug-in call, so every encode and decode on every copy runs
        // one at a time.
        std::lock_guard guard(FLock);
        TCodecRecord* record = Record(MultipleHandles ? 0 : handle);
        if (record == nullptr || record->DoEncode == nullptr) return 0;
        if (MultipleHandles) {
            const auto& live = record->LiveCoders;
            if (std::find(live.begin(), live.end(), handle) == live.end()) return 0;
        } else if (!record->CoderInUse) {
            return 0;
        }
        ++record->EncodeCount;
        return record->DoEncode(MultipleHandles ? handle : 0, samples, output, count);
    } catch (...) {
        SetLastError("Exception on \"Encode\"");
        return 0;
    }
}

int32_t TAdditionalCodec::Decode(int32_t handle, const uint8_t* input, int16_t* output,
                                 int32_t byteCount) {
    // Mirrors Encode, returning the plug-in's sample count or 0.
    if (input == nullptr || output == nullptr || byteCount <= 0) return 0;
    try {
        std::lock_guard guard(FLock);
        TCodecRecord* record = Record(MultipleHandles ? 0 : handle);
        if (record == nullptr || record->DoDecode == nullptr) return 0;
        if (MultipleHandles) {
            const auto& live = record->LiveDecoders;
            if (std::find(live.begin(), live.end(), handle) == live.end()) return 0;
        } else if (!record->DecoderInUse) {
            return 0;
        }
        ++record->DecodeCount;
        return record->DoDecode(MultipleHandles ? handle : 0, input, output, byteCount);
    } catch (...) {
        SetLastError("Exception on \"Decode\"");
        return 0;
    }
}

void TAdditionalCodec::FreeRecord(TCodecRecord& record) {
    // Single-state copies are freed with 0, the value every call to such a copy passes; then each
    // live multi-handle handle is freed. Runs under FLock from the destructor.
    if (record.CoderInUse && record.FreeCoder != nullptr) record.FreeCoder(0);
    if (record.DecoderInUse && record.FreeDecoder != nullptr) record.FreeDecoder(0);
    record.CoderInUse = record.DecoderInUse = false;
    for (const int32_t handle : record.LiveCoders) {
        if (record.FreeCoder != nullptr) record.FreeCoder(handle);
    }
    for (const int32_t handle : record.LiveDecoders) {
        if (record.FreeDecoder != nullptr) record.FreeDecoder(handle);
    }
    record.LiveCoders.clear();
    record.LiveDecoders.clear();
}
