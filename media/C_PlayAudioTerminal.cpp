/*
 * Plays decoded RTP audio frames on a sound device through a ring of prepared wave buffers, and
 * plays wave-file loops alongside. Start opens the device in the format the payload type calls for
 * and prepares every buffer. WriteFrame gathers samples per stream in stores until a whole frame
 * is ready, reclaims finished buffers, restarts a device that has stalled, pads a nearly empty
 * queue with faint noise, and writes frames while the queue is no deeper than QSize; AdaptDepth
 * tunes QSize from how many buffers finish per call. Stop closes the device and frees the G.729
 * and G.722 coders. Lock serialises the playback path, and LoopLock guards the loop player on its
 * own.
 */
#include "C_PlayAudioTerminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "T_AlsaWaveOut.h"
#include "T_WaveLoopPlayer.h"

namespace {

// Caps both the samples taken from one frame and the remaining count of the write loop.
constexpr int32_t kMaxRemaining = 8192;  // a sample count beyond this is not a frame

// Upper-case hex padded with zeros to `digits`; for example, Hex(0x6, 4) gives "0006".
std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Little-endian reads, the byte order of RIFF headers.
uint16_t ReadU16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t ReadU32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Wraps the given PCM when there is one, otherwise lets the output make its own, and then points
// the output at the chosen device.
std::unique_ptr<IPlayDevice> AlsaOutput(const TAlsaDevices::TDevice& device,
                                        std::unique_ptr<TAlsaPcm> pcm) {
    auto output =
        pcm ? std::make_unique<TAlsaWaveOut>(std::move(pcm)) : std::make_unique<TAlsaWaveOut>();
    output->SetDevice(device);
    return output;
}

}  // namespace

CPlayAudioTerminal::CPlayAudioTerminal(int32_t deviceId, bool traceEnabled)
    : CPlayAudioTerminal(deviceId, traceEnabled, nullptr) {}

CPlayAudioTerminal::CPlayAudioTerminal(int32_t deviceId, bool traceEnabled,
                                       std::unique_ptr<IPlayDevice> device,
                                       std::unique_ptr<ILoopPlayer> loop)
    : CPlayAudioTerminal(deviceId, traceEnabled, std::string(), std::move(device),
                         std::move(loop)) {}

CPlayAudioTerminal::CPlayAudioTerminal(const TAlsaDevices::TDevice& device, int32_t deviceId,
                                       bool traceEnabled, std::unique_ptr<TAlsaPcm> pcm,
                                       std::unique_ptr<ILoopPlayer> loop)
    : CPlayAudioTerminal(deviceId, traceEnabled, device.PcmName, AlsaOutput(device, std::move(pcm)),
                         std::move(loop)) {}

// Every constructor ends here. A missing device gets the ALSA output, and a missing loop gets the
// wave loop player.
CPlayAudioTerminal::CPlayAudioTerminal(int32_t deviceId, bool traceEnabled, std::string pcmName,
                                       std::unique_ptr<IPlayDevice> device,
                                       std::unique_ptr<ILoopPlayer> loop)
    : CPlayTerminal(deviceId, traceEnabled, std::move(pcmName)),
      Device(std::move(device)),
      Loop(std::move(loop)),
      Random(std::random_device{}()) {
    if (!Device) Device = std::make_unique<TAlsaWaveOut>();
    if (!Loop) Loop = std::make_unique<TWaveLoopPlayer>();
    // Until Start calls SetFormat, these defaults describe 8 kHz mono in 20 ms frames of 160
    // samples; PayloadType -1 means that no coder has been made.
    SampleRate = 8000;
    FramesPerSecond = 50;
    FrameSamples = 160;
    Channels = 1;
    Format = TWaveFormat{};
    PayloadType = -1;
    try {
        IPlayDevice::TCaps caps;
        const int rc = Device->GetCaps(DeviceId, caps, TraceEnabled);
        // Support bit 0x4 sets CanSetVolume and bit 0x2 sets CanSetRate.
        CanSetVolume = (caps.Support & 0x4) != 0;
        CanSetRate = (caps.Support & 0x2) != 0;
        OpenTrace("PlayTerminal");
        if (TraceEnabled) {
            Trace("Play device: " + (rc == 0 ? caps.Name : Device->ErrorText(rc)));
            Trace("Play device caps: 0x" + Hex(caps.Support, 4));
            Trace("Play device fmts: 0x" + Hex(caps.Formats, 8));
        }
    } catch (...) {
        SetLastError("Exception on \"Create\"");
    }
}

// The loop and the device are stopped before they are released, so neither is destroyed while it
// is still playing.
CPlayAudioTerminal::~CPlayAudioTerminal() {
    try {
        if (IsLooping()) StopWaveFileInaLoop();
        if (Playing) Stop();
        Loop.reset();
        Device.reset();
    } catch (...) {
        // A destructor reports nothing and never throws.
    }
    CloseTrace();
}

bool CPlayAudioTerminal::Start(int32_t payloadType, int32_t channels) {
    // Asking again for the payload already playing changes nothing; this check runs before Lock is
    // taken.
    if (Playing && payloadType == PayloadType) return true;
    std::lock_guard guard(Lock);
    // `step` records how far Start got, so the trace of an exception names the stage that threw.
    int step = 1;
    try {
        const uint32_t begin = GetTickCount();
        if (TraceEnabled) Trace("Play start begin. Payload type: " + std::to_string(payloadType));
        // The coder of the old payload type is freed before the one for the new type is made.
        FreeCoder(PayloadType, false);
        InitCoder(payloadType, false);
        step = 2;
        // Only a request for 2 channels opens stereo; any other count opens mono.
        SetFormat(payloadType, channels == 2 ? 2 : 1);
        PayloadType = payloadType;
        step = 3;
        Stats = TStatistics{};
        LockCounter = 0;
        RestartsWithoutProgress = 0;
        StoreLengths = {0, 0};
        Upsampler.Clear();
        StartTime = Now();
        step = 4;
        // A device that is already open, for another payload, is closed so it can be opened again
        // in the new format.
        if (Playing) {
            Playing = false;
            CloseDevice();
        }
        step = 5;
        const int rc = Device->Open(DeviceId, Format);
        Playing = rc == 0;
        if (!Playing) {
            SetLastError("Play device " + (PcmName.empty() ? std::to_string(DeviceId) : PcmName) +
                         " cannot be opened: " + DeviceErrorText(rc));
            Trace(GetLastError());
            return false;
        }
        step = 6;
        // Each buffer holds one frame of FrameSamples times Channels 16-bit samples; 160 mono
        // samples make 320 bytes.
        for (size_t i = 0; i < Buffers.size(); ++i) {
            TWaveHeader& header = Buffers[i];
            header.Data = BufferData[i].data();
            header.BufferLength = static_cast<uint32_t>(FrameSamples * 2 * Channels);
            header.Flags = 0;
            Device->PrepareHeader(header);
        }
        step = 7;
        SetVolume(Volume);
        step = 8;
        const uint32_t end = GetTickCount();
        const uint32_t spent = end - begin;
        // Each 20 ms of start-up time forgives one call that sees no buffer finish. A 300 ms start
        // gives 15, so LockCounter begins at -15 and the lock wait is the first-buffer allowance
        // plus 300 ms.
        const uint32_t forgiven = spent / 20;
        // A slow start leaves the device behind: as long again without a finished buffer
        // is no sign of a lock.
        LockCounter = -static_cast<int32_t>(std::min<uint32_t>(forgiven, INT32_MAX));
        LastProgressTick = end;
        LockMilliseconds = kFirstBufferMilliseconds + std::min<uint32_t>(spent, INT32_MAX);
        if (forgiven > 10)
            Trace("WARNING! It took " + std::to_string(spent) + " ms to init audio device. ");
        if (TraceEnabled)
            Trace("Play start end. Can skip up to " + std::to_string(forgiven) +
                  " additional pkts");
        return true;
    } catch (...) {
        Trace("Exception on play start. LogVar: " + std::to_string(step));
        SetLastError("Exception on \"Start\"");
        return false;
    }
}

// Always returns true. Counters and coders are reset even when closing the device throws.
bool CPlayAudioTerminal::Stop() {
    std::lock_guard guard(Lock);
    try {
        Trace("Play stop begin ");
        if (Playing) {
            Playing = false;
            Trace("Play stop taken ");
            const int rc = CloseDevice();
            Trace(std::string("Play stop result: ") + (rc != 0 ? "True" : "False") + "\n");
            FlushTrace();
        }
        PayloadType = -1;
    } catch (...) {
        SetLastError("Exception on \"Stop\"");
    }
    Stats.Played = 0;
    FramesReceived = {0, 0};
    LockCounter = 0;
    FreeCoder(kG729Payload, false);
    FreeCoder(kG722Payload, false);
    return true;
}

// Reset hands back queued buffers before they are unprepared; the result is the code that Close
// returns.
int CPlayAudioTerminal::CloseDevice() {
    Device->Reset();
    for (TWaveHeader& header : Buffers)
        Device->UnprepareHeader(header);
    return Device->Close();
}

std::string CPlayAudioTerminal::DeviceErrorText(int code) const {
    return Device->ErrorText(code);
}

// Frames that arrive while nothing is playing are accepted and dropped.
bool CPlayAudioTerminal::WriteFrame(const TPlayFrame& frame, int32_t stream) {
    std::lock_guard guard(Lock);
    if (!Playing) return true;
    try {
        return DoWriteFrame(frame, stream);
    } catch (...) {
        // A frame that could not be handled is lost; the call goes on.
        return true;
    }
}

bool CPlayAudioTerminal::DoWriteFrame(const TPlayFrame& frame, int32_t stream) {
    // Only streams 0 and 1 exist; frames for any other stream are ignored and reported as handled.
    if (stream < 0 || stream > 1) return true;
    const size_t s = static_cast<size_t>(stream);
    ++FramesReceived[s];
    const int32_t fs = FrameSamples;
    const int16_t* input = frame.SampleCount > 0 ? frame.Samples : nullptr;
    int32_t count = input ? std::min(frame.SampleCount, kMaxRemaining) : 0;
    // Two streams need a device with two channels; on a mono device they play as mono.
    const bool stereo = frame.Stereo != 0 && Channels == 2;

    // Preparing the samples.
    bool viaStore = false;
    // 8 kHz frames on a 16 kHz device are upsampled into Upsampled and then always go through the
    // store, since the new count need not be a whole frame.
    if (frame.SampleRate == 8000 && SampleRate == 16000) {
        count = Upsampler.Process(input, count, Upsampled.data());
        input = Upsampled.data();
        viaStore = true;
    }
    int32_t remaining = count;
    // When a stream's store would overflow, its length is first cut by the frame's size, which
    // discards its newest samples.
    if (stereo) {
        // Each stream keeps its own store; the device takes a frame of each at once.
        if (StoreLengths[s] + count > kStoreSize - 1)
            StoreLengths[s] = std::max(0, StoreLengths[s] - count);
        AppendToStore(s, input, count, false);
        const size_t other = 1 - s;
        const size_t shorter = StoreLengths[s] < StoreLengths[other] ? s : other;
        // When one store runs more than two frames ahead of the other (more than 320 samples at
        // 160 per frame), the shorter one gets a frame of silence so the two channels come back
        // into step.
        if (std::abs(StoreLengths[0] - StoreLengths[1]) > 2 * fs) {
            const int32_t start = StoreLengths[shorter];
            const int32_t added = std::min(fs, kStoreSize - start);
            std::fill_n(Stores[shorter].begin() + start, added, int16_t{0});
            StoreLengths[shorter] += added;
        }
        // Nothing is played until both stores hold a whole frame.
        if (StoreLengths[0] < fs || StoreLengths[1] < fs) return true;
    } else if (viaStore || count < fs || StoreLengths[s] > 0) {
        // Mono samples go through the store when they were upsampled, when they are shorter than a
        // frame, or when leftovers are waiting. With trimFirst, a store that already holds a frame
        // first loses `count` samples from its end, so it cannot grow without limit.
        AppendToStore(s, input, count, true);
        // The samples wait for the next frame.
        if (StoreLengths[s] < fs) return true;
    }

    int32_t finished = 0;
    int32_t queued = 0;
    // Finished buffers are reclaimed before anything is decided, so that Played and the queue
    // count are current.
    Harvest(finished, queued);
    if (stereo && TraceEnabled) Trace(" riprodotti:" + std::to_string(finished));
    // Warns when the number of buffers the counters say are queued differs from the number the
    // flags show.
    if (Stats.Inserted - Stats.Played != queued && TraceEnabled) {
        Trace("WARNING: Inseriti-Riprodotti: " + std::to_string(Stats.Inserted - Stats.Played) +
              " Nel buffer: " + std::to_string(queued));
    }

    // Start sets RestartsWithoutProgress back to 0, so the count is taken first and then raised by
    // one. The restart always reopens the device in mono.
    if (LockDetected(finished, queued)) {
        if (TraceEnabled) Trace(" Playback lock detected. Restarting play...");
        const int32_t payloadType = PayloadType;
        const uint32_t restarts = RestartsWithoutProgress + 1;
        Stop();
        // A device that cannot be started again plays nothing more: the caller hears so.
        const bool started = Start(payloadType, 1);
        RestartsWithoutProgress = restarts;
        return started;
    }
    if (Stats.Inserted == 0) Stats.Played = 0;

    int32_t written = 0;
    const int32_t inQueue = Stats.Inserted - Stats.Played;
    // More buffers are queued than QSize allows, so this frame is dropped to cut the delay.
    if (inQueue > Stats.QSize) {
        if (TraceEnabled)
            Trace(stereo ? std::string("Upper")
                         : "JB Skip. Null frame:" + std::to_string(LockCounter));
    } else {
        // With at most one buffer queued, two buffers of noise go in first so the device does not
        // run dry.
        if (inQueue <= 1) {
            if (TraceEnabled) Trace(stereo ? "Lower" : "Silence suppression");
            bool dropped = false;
            if (!WriteComfortNoise(stereo, dropped)) return false;
            // If no buffer is free for the noise, the whole frame is dropped.
            if (dropped) return true;
        }
        int32_t offset = 0;
        // Writes one buffer per whole frame: 480 mono samples that are not in the store fill three
        // buffers in turn, with offset at 0, 160 and 320.
        while (remaining > 0 && remaining < kMaxRemaining) {
            // When the mono input was already appended to the store, the loop plays from the
            // store, so the samples keep their order.
            const bool fromStore = stereo || StoreLengths[s] > 0;
            if (fromStore && (StoreLengths[s] < fs || (stereo && StoreLengths[1 - s] < fs))) break;
            if (!fromStore && remaining < fs) {
                // The end of a long frame is not a whole buffer: it waits in the store
                // rather than be played with what lies after it.
                AppendToStore(s, input + offset, remaining, false);
                break;
            }
            // PlayHead is saved so that a failed search leaves it where it was.
            Stats.SavedPlayHead = Stats.PlayHead;
            const int index = NextFreeBuffer(1);
            // With no free buffer, the rest of the frame is dropped.
            if (index < 0) {
                Stats.PlayHead = Stats.SavedPlayHead;
                return true;
            }
            Stats.PlayHead = index;
            TWaveHeader& header = Buffers[static_cast<size_t>(index)];
            int16_t* out = header.Data;
            if (stereo) {
                if (TraceEnabled) {
                    Trace("dwBufferLength :" + std::to_string(remaining));
                    Trace("PlayHead :" + std::to_string(index));
                    Trace("Playing stored samples ");
                }
                for (int32_t i = 0; i < fs; ++i) {
                    out[2 * i] = Stores[0][static_cast<size_t>(i)];
                    out[2 * i + 1] = Stores[1][static_cast<size_t>(i)];
                }
                // Each stream's level is updated from the frame that was just taken from its
                // store.
                Levels[0] = NextLevel(Levels[0], Stores[0].data(), fs, fs);
                Levels[1] = NextLevel(Levels[1], Stores[1].data(), fs, fs);
                ShiftStore(0, fs);
                ShiftStore(1, fs);
                if (TraceEnabled)
                    Trace(std::to_string(StoreLengths[s]) + " samples left in buffer");
            } else {
                const int16_t* source = fromStore ? Stores[s].data() : input + offset;
                if (Channels == 2) {
                    // A mono stream on a two-channel device plays on both sides.
                    for (int32_t i = 0; i < fs; ++i)
                        out[2 * i] = out[2 * i + 1] = source[i];
                } else {
                    std::memcpy(out, source, static_cast<size_t>(fs) * 2);
                }
                Levels[s] = NextLevel(Levels[s], source, fs, fs);
                if (fromStore) ShiftStore(s, fs);
            }
            const int rc = Device->Write(header);
            // A write error from the device is returned to the caller as false.
            if (rc != 0) {
                Trace("waveOutWrite error :" + std::to_string(rc) + " " + DeviceErrorText(rc));
                return false;
            }
            ++Stats.Inserted;
            ++written;
            offset += fs;
            remaining -= fs;
            // Mono traces only every 50th buffer, which is once a second at 50 frames per second.
            if (TraceEnabled && (stereo || Stats.Inserted % 50 == 0)) {
                std::string text = " Standard. Inseriti: " + std::to_string(Stats.Inserted) +
                                   " Riprodotti: " + std::to_string(Stats.Played);
                if (!stereo) text += " QSize: " + std::to_string(Stats.QSize);
                Trace(text);
            }
        }
    }
    // The queue depth is tuned even when nothing was written.
    AdaptDepth(written, finished);
    return true;
}

// A call in which buffers finish pays back one forgiven call when LockCounter is negative,
// otherwise sets it to 0, and restores the normal lock time; a call in which none finish raises
// it. The device counts as locked when buffers are queued but none has finished for
// LockMilliseconds shifted left by the number of restarts without progress, capped at
// kMaxLockDoublings. After two such restarts the wait is four times as long. The unsigned
// difference stays correct when the tick counter wraps.
bool CPlayAudioTerminal::LockDetected(int32_t finished, int32_t queued) {
    const uint32_t now = GetTickCount();
    if (finished > 0) {
        LockCounter = LockCounter < 0 ? LockCounter + 1 : 0;
        LockMilliseconds = kLockMilliseconds;
        RestartsWithoutProgress = 0;
    } else {
        ++LockCounter;
    }
    // An empty queue cannot be late: the wait starts with the next buffer written.
    if (finished > 0 || queued == 0) {
        LastProgressTick = now;
        return false;
    }
    const uint32_t doublings = std::min(RestartsWithoutProgress, kMaxLockDoublings);
    return now - LastProgressTick >= (LockMilliseconds << doublings);
}

// Copies only what fits; samples beyond kStoreSize are lost, and a null pointer adds nothing.
void CPlayAudioTerminal::AppendToStore(size_t stream, const int16_t* samples, int32_t count,
                                       bool trimFirst) {
    int32_t& length = StoreLengths[stream];
    if (trimFirst && length >= FrameSamples) length = std::max(0, length - count);
    const int32_t added = std::min(count, kStoreSize - length);
    if (added <= 0 || !samples) return;
    std::memcpy(Stores[stream].data() + length, samples, static_cast<size_t>(added) * 2);
    length += added;
}

// Drops the first `count` samples and moves the rest to the front; shifting more than the store
// holds empties it.
void CPlayAudioTerminal::ShiftStore(size_t stream, int32_t count) {
    int32_t& length = StoreLengths[stream];
    const int32_t kept = std::max(0, length - count);
    if (kept > 0)
        std::memmove(Stores[stream].data(), Stores[stream].data() + count,
                     static_cast<size_t>(kept) * 2);
    length = kept;
}

// Update lets the device mark its buffers. Each buffer marked done is set back to prepared and
// counted as played once. Its atomic flags are read with acquire and rewritten with release.
void CPlayAudioTerminal::Harvest(int32_t& finished, int32_t& queued) {
    Device->Update();
    finished = 0;
    queued = 0;
    for (TWaveHeader& header : Buffers) {
        const uint32_t flags = header.Flags.load(std::memory_order_acquire);
        if (flags & TWaveHeader::kDone) {
            header.Flags.store(TWaveHeader::kPrepared, std::memory_order_release);
            ++Stats.Played;
            ++finished;
        } else if (flags & TWaveHeader::kInQueue) {
            ++queued;
        }
    }
}

// Writes two buffers of faint random noise on every channel: -16 to 15 in mono, -64 to 63 in
// stereo. Stereo searches the whole ring for a free buffer, mono checks only the next one. With no
// free buffer it sets `dropped` and returns true; only a device write error returns false.
bool CPlayAudioTerminal::WriteComfortNoise(bool stereo, bool& dropped) {
    dropped = false;
    std::uniform_int_distribution<int> noise(stereo ? -64 : -16, stereo ? 63 : 15);
    for (int i = 0; i < 2; ++i) {
        Stats.SavedPlayHead = Stats.PlayHead;
        const int index = NextFreeBuffer(stereo ? kBufferCount : 1);
        if (index < 0) {
            Stats.PlayHead = Stats.SavedPlayHead;
            dropped = true;
            return true;
        }
        Stats.PlayHead = index;
        if (stereo && TraceEnabled) Trace("PlayHead :" + std::to_string(index));
        TWaveHeader& header = Buffers[static_cast<size_t>(index)];
        const int32_t samples = FrameSamples * Channels;
        for (int32_t k = 0; k < samples; ++k)
            header.Data[k] = static_cast<int16_t>(noise(Random));
        const int rc = Device->Write(header);
        if (rc != 0) {
            Trace(std::string(stereo ? "" : "(Lower) ") +
                  "waveOutWrite error :" + std::to_string(rc) + " " + DeviceErrorText(rc));
            return false;
        }
        if (stereo && TraceEnabled) Trace(" Silenzio");
        ++Stats.Inserted;
    }
    return true;
}

// Checks the `lookahead` buffers after PlayHead in ring order; with PlayHead 7 and a lookahead of
// 1, only (7 + 1) % kBufferCount is checked. Returns -1 when none of them is free.
int CPlayAudioTerminal::NextFreeBuffer(int lookahead) const {
    for (int k = 1; k <= lookahead; ++k) {
        const int index = (Stats.PlayHead + k) % kBufferCount;
        if (Buffers[static_cast<size_t>(index)].IsFree()) return index;
    }
    return -1;
}

// QAverage moves toward finished + 2, or written + 2, by 0.1% of the gap per call. When more
// buffers finished than were written and that target lies above QAverage, it jumps there at once.
// For example, with QAverage 4, 3 finished and 1 written, the target 5 gives QAverage 5 and QSize
// 5. Calls in which fewer buffers finished than were written leave it as it is.
void CPlayAudioTerminal::AdaptDepth(int32_t written, int32_t finished) {
    if (finished > written) {
        if (finished + 2 > Stats.QAverage) {
            Stats.QAverage = finished + 2;
        } else {
            Stats.QAverage += (finished + 2 - Stats.QAverage) * 0.001;
        }
        Stats.QSize = static_cast<int32_t>(std::nearbyint(Stats.QAverage));
    } else if (finished == written) {
        Stats.QAverage += (written + 2 - Stats.QAverage) * 0.001;
        Stats.QSize = static_cast<int32_t>(std::nearbyint(Stats.QAverage));
    }
    Stats.QSize = std::min(kMaxQSize, Stats.QSize);
}

void CPlayAudioTerminal::SetVolume(int32_t level) {
    std::lock_guard guard(Lock);
    Volume = level;
}

// Expects the plain 44-byte header: format fields at offsets 20 to 35, the data size at 40, and
// samples starting at byte 44.
bool CPlayAudioTerminal::PlayWaveFileInaLoop(const std::string& fileName) {
    Trace(">PlayWaveFileInaLoop: " + fileName);
    try {
        std::error_code error;
        if (!std::filesystem::is_regular_file(fileName, error)) {
            SetLastError("No wave file " + fileName);
            return false;
        }
        std::ifstream in(fileName, std::ios::binary);
        std::array<uint8_t, 44> head{};
        in.read(reinterpret_cast<char*>(head.data()), head.size());
        if (in.gcount() < static_cast<std::streamsize>(head.size())) {
            SetLastError("Wave file too short: " + fileName);
            return false;
        }
        TWaveFormat format;
        format.FormatTag = ReadU16(&head[20]);
        format.Channels = ReadU16(&head[22]);
        format.SamplesPerSec = ReadU32(&head[24]);
        format.AvgBytesPerSec = ReadU32(&head[28]);
        format.BlockAlign = ReadU16(&head[32]);
        format.BitsPerSample = ReadU16(&head[34]);
        const uint32_t dataLength = ReadU32(&head[40]);
        // Only what the device takes as it is: linear PCM of 8 or 16 bits whose block
        // size agrees with its channels.
        if (std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(&head[8], "WAVE", 4) != 0 ||
            format.FormatTag != TWaveFormat::kPcmTag ||
            (format.BitsPerSample != 8 && format.BitsPerSample != 16) || format.Channels == 0 ||
            format.Channels > 8 || format.SamplesPerSec == 0 || format.SamplesPerSec > 384000 ||
            format.BlockAlign != format.Channels * format.BitsPerSample / 8) {
            SetLastError("Not a PCM wave file: " + fileName);
            return false;
        }
        // The data length is the header's size trimmed to what the file holds past byte 44; if the
        // file size cannot be read, nothing is read.
        const auto available = std::filesystem::file_size(fileName, error);
        const uint64_t length =
            error ? 0 : std::min<uint64_t>(dataLength, available > 44 ? available - 44 : 0);
        std::vector<uint8_t> data(static_cast<size_t>(length));
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        // Fewer bytes than one block leave no whole sample frame to play.
        if (data.size() < format.BlockAlign) {
            SetLastError("No sound in wave file " + fileName);
            return false;
        }
        // LoopLock is separate from Lock, so starting a loop never waits on frame playback.
        std::lock_guard loopGuard(LoopLock);
        // A second call replaces the loop rather than leave the first one playing.
        Loop->Stop();
        // On the terminal's own PCM when it was opened by name: the device number may
        // name another device by now, or the card a sound server holds busy.
        const int rc = Loop->Play(DeviceId, PcmName, format, std::move(data));
        if (rc != 0) {
            SetLastError("Wave loop on device " +
                         (PcmName.empty() ? std::to_string(DeviceId) : PcmName) +
                         " cannot start: " + Loop->ErrorText(rc));
            Trace(GetLastError());
            return false;
        }
        return true;
    } catch (...) {
        SetLastError("Exception on \"PlayWaveFileInaLoop\"");
        Trace(GetLastError());
        return false;
    }
}

void CPlayAudioTerminal::StopWaveFileInaLoop() {
    Trace(">StopWaveFileInaLoop. ");
    try {
        std::lock_guard loopGuard(LoopLock);
        if (Loop) Loop->Stop();
    } catch (...) {
        SetLastError("Exception on \"StopWaveFileInaLoop\"");
    }
}

bool CPlayAudioTerminal::IsLooping() const {
    return Loop && Loop->IsPlaying();
}

CPlayAudioTerminal::TStatistics CPlayAudioTerminal::GetStatistics() {
    std::lock_guard guard(Lock);
    return Stats;
}

int32_t CPlayAudioTerminal::GetPlayed() {
    std::lock_guard guard(Lock);
    return Stats.Played;
}

// Any stream number other than 1 reads stream 0.
int32_t CPlayAudioTerminal::GetFramesReceived(int32_t stream) {
    std::lock_guard guard(Lock);
    return stream == 1 ? FramesReceived[1] : FramesReceived[0];
}

// Differences of Now() are multiplied by 86400 to give seconds. The result is frames of stream 0
// per second since Start, or 0 before any time has passed.
double CPlayAudioTerminal::FrameRate() {
    std::lock_guard guard(Lock);
    const double seconds = (Now() - StartTime) * 86400.0;
    return seconds > 0 ? FramesReceived[0] / seconds : 0.0;
}

// GetLevel takes Lock itself, so LevelDb does not take it.
int32_t CPlayAudioTerminal::LevelDb(int32_t stream) {
    return LevelToDb(GetLevel(stream));
}

int32_t CPlayAudioTerminal::GetLevel(int32_t stream) {
    std::lock_guard guard(Lock);
    return stream == 1 ? Levels[1] : Levels[0];
}

int32_t CPlayAudioTerminal::GetLockCounter() {
    std::lock_guard guard(Lock);
    return LockCounter;
}

int32_t CPlayAudioTerminal::GetStoreLength(int32_t stream) {
    std::lock_guard guard(Lock);
    return stream == 1 ? StoreLengths[1] : StoreLengths[0];
}

int32_t CPlayAudioTerminal::GetVolume() {
    std::lock_guard guard(Lock);
    return Volume;
}
