// Counts the heap allocations of the audio terminals' per-frame paths. It replaces the
// global operator new of the program that includes it, so exactly one source file of a
// program may include it (the allocation test of test_media, the allocation benchmark).
// The terminals run with tracing off on devices that allocate nothing themselves, on a
// clock of their own, so that every allocation counted is the terminals'.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "DateTime.h"
#include "IPlayDevice.h"
#include "IRecDevice.h"

// The sanitizers bring operator new of their own, which a program may not replace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VIDIV_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VIDIV_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef VIDIV_COUNTS_ALLOCATIONS
#define VIDIV_COUNTS_ALLOCATIONS 1
#endif

namespace AudioAlloc {

inline std::atomic<bool> Counting{false};
inline std::atomic<uint64_t> Allocations{0};

inline void* Allocate(std::size_t size) {
    if (Counting.load(std::memory_order_relaxed))
        Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

inline void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (Counting.load(std::memory_order_relaxed))
        Allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* block = std::aligned_alloc(align, rounded ? rounded : align)) return block;
    throw std::bad_alloc();
}

}  // namespace AudioAlloc

#if VIDIV_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
    return AudioAlloc::Allocate(size);
}
void* operator new[](std::size_t size) {
    return AudioAlloc::Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return AudioAlloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return AudioAlloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AudioAlloc::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AudioAlloc::AllocateAligned(size, alignment);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
#endif

namespace AudioAlloc {

// Buffers in order in a fixed ring; both devices below keep theirs so.
class TFixedQueue {
public:
    bool Push(TWaveHeader* header) {
        if (Count == Slots.size()) return false;
        Slots[(Head + Count++) % Slots.size()] = header;
        return true;
    }
    TWaveHeader* Pop() {
        if (Count == 0) return nullptr;
        TWaveHeader* header = Slots[Head];
        Head = (Head + 1) % Slots.size();
        --Count;
        return header;
    }
    size_t Size() const { return Count; }

private:
    std::array<TWaveHeader*, 32> Slots{};
    size_t Head = 0;
    size_t Count = 0;
};

// Finishes `FinishPerLook` of the oldest queued buffers each time the terminal looks.
class TQuietPlayDevice : public IPlayDevice {
public:
    int GetCaps(int32_t, TCaps& caps, bool) override {
        caps.Name = "quiet";
        return 0;
    }
    int Open(int32_t, const TWaveFormat&) override {
        Opened = true;
        return 0;
    }
    int Write(TWaveHeader& header) override {
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        return Queue.Push(&header) ? 0 : -ENOBUFS;
    }
    void Update() override {
        for (int i = 0; i < FinishPerLook; ++i) {
            TWaveHeader* header = Queue.Pop();
            if (!header) break;
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        }
    }
    int Reset() override {
        while (TWaveHeader* header = Queue.Pop())
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    std::string ErrorText(int) const override { return {}; }

    int FinishPerLook = 1;

private:
    bool Opened = false;
    TFixedQueue Queue;
};

// Fills the oldest queued buffer with silence when the test says so, on the caller's
// thread, as a device's thread would.
class TQuietRecDevice : public IRecDevice {
public:
    int Open(int32_t, const TWaveFormat&, TDataDone onDone, TFailed) override {
        OnDone = std::move(onDone);
        Opened = true;
        return 0;
    }
    int AddBuffer(TWaveHeader& header) override {
        std::lock_guard guard(Lock);
        header.Flags = TWaveHeader::kPrepared | TWaveHeader::kInQueue;
        return Queue.Push(&header) ? 0 : -ENOBUFS;
    }
    int Start() override { return 0; }
    int Reset() override {
        for (;;) {
            TWaveHeader* header = nullptr;
            {
                std::lock_guard guard(Lock);
                header = Queue.Pop();
            }
            if (!header) return 0;
            header->BytesRecorded = 0;
            header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
            OnDone(header);
        }
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    std::string ErrorText(int) const override { return {}; }

    // False when no buffer is queued.
    bool Fill() {
        TWaveHeader* header = nullptr;
        {
            std::lock_guard guard(Lock);
            header = Queue.Pop();
        }
        if (!header) return false;
        for (uint32_t i = 0; i < header->BufferLength / 2; ++i)
            header->Data[i] = static_cast<int16_t>((i % 16) * 100);
        header->BytesRecorded = header->BufferLength;
        header->Flags = TWaveHeader::kPrepared | TWaveHeader::kDone;
        OnDone(header);
        return true;
    }

private:
    std::mutex Lock;
    TFixedQueue Queue;
    TDataDone OnDone;
    bool Opened = false;
};

// One per-frame path and what it allocated per frame.
struct TPathResult {
    std::string Name;
    double AllocationsPerFrame = 0;
};

struct TPlaybackPath {
    const char* Name;
    int32_t PayloadType;
    int32_t Channels;
    int32_t FrameSamples;  // of each 8000 Hz frame
    int32_t Stereo;        // frames of streams 0 and 1 in turn
    int FinishPerLook;     // 0: the queue fills up and frames are skipped; 3: it runs dry
};

inline const std::vector<TPlaybackPath>& PlaybackPaths() {
    static const std::vector<TPlaybackPath> paths = {
        {"playback, steady", 0, 1, 160, 0, 1},
        {"playback, running dry (comfort noise)", 0, 1, 160, 0, 3},
        {"playback, queue full (frames skipped)", 0, 1, 160, 0, 0},
        {"playback, short frames through the store", 8, 1, 80, 0, 1},
        {"playback, upsampled for a 16000 Hz device", 9, 1, 160, 0, 1},
        {"playback, two streams as stereo", 0, 2, 160, 1, 1},
    };
    return paths;
}

inline TPathResult CountPlayback(const TPlaybackPath& path, int frames) {
    TManualTimeSource clock;  // time stands still: no lock is detected mid-count
    SetTimeSource(&clock);
    auto device = std::make_unique<TQuietPlayDevice>();
    TQuietPlayDevice& quiet = *device;
    CPlayAudioTerminal terminal(0, false, std::move(device));
    TPathResult result{path.Name, -1};
    if (terminal.Start(path.PayloadType, path.Channels)) {
        std::vector<int16_t> samples(static_cast<size_t>(path.FrameSamples));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>((i % 8) * 1000 - 4000);
        TPlayFrame frame;
        frame.Samples = samples.data();
        frame.SampleCount = path.FrameSamples;
        frame.SampleRate = 8000;
        frame.Stereo = path.Stereo;
        quiet.FinishPerLook = path.FinishPerLook;
        const auto run = [&](int count) {
            for (int i = 0; i < count; ++i)
                terminal.WriteFrame(frame, path.Stereo ? i % 2 : 0);
        };
        run(100);  // anything made once, on the first frames, is not per frame
        Allocations = 0;
        Counting = true;
        run(frames);
        Counting = false;
        result.AllocationsPerFrame = static_cast<double>(Allocations.load()) / frames;
        terminal.Stop();
    }
    SetTimeSource(nullptr);
    return result;
}

inline TPathResult CountCapture(int frames) {
    auto device = std::make_unique<TQuietRecDevice>();
    TQuietRecDevice& quiet = *device;
    CRecAudioTerminal terminal(0, false, std::move(device));
    std::atomic<int> delivered{0};
    terminal.Prepare();
    terminal.SetOnFrame([&delivered](const TRecordedFrame&) { ++delivered; });
    TPathResult result{"capture, 8000 Hz", -1};
    if (!terminal.Start(0)) return result;
    // One buffer at a time, each taken by the notify thread before the next is filled.
    const auto run = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int before = delivered.load();
            if (!quiet.Fill()) return false;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (delivered.load() == before) {
                if (std::chrono::steady_clock::now() > limit) return false;
                std::this_thread::yield();
            }
        }
        return true;
    };
    if (run(20)) {
        Allocations = 0;
        Counting = true;
        const bool done = run(frames);
        Counting = false;
        if (done) result.AllocationsPerFrame = static_cast<double>(Allocations.load()) / frames;
    }
    terminal.Stop();
    return result;
}

}  // namespace AudioAlloc
