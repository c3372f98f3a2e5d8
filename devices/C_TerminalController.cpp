/*
 * Runs the controller's life cycle and both halves of the media path. Init gets both terminals
 * from the derived factory methods, prepares them, registers on the system clock and links the
 * device. Shutdown undoes this, first using Closing and the ActivePaths count to drain capture and
 * receive callbacks before anything is freed. ProcessRecordedFrame encodes a frame, stamps an RTP
 * header from shared sequence and timestamp counters and, while a digit is pending, swaps in a
 * telephone event. PlayFrame reloads the watchdog, picks a stream by SSRC and decodes into the
 * playback terminal, and CheckController counts the watchdog down on each clock tick.
 */
#include "C_TerminalController.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "C_Clock.h"
#include "C_Converter.h"
#include "C_Factory.h"
#include "C_PlayAudioTerminal.h"
#include "C_Session.h"
#include "C_SipInviteSession.h"
#include "RtpPacket.h"

namespace {

// Standard RTP static payload numbers; 117 is the one this code treats as 16-bit big-endian linear
// samples.
constexpr int32_t kPcmuPayload = 0;
constexpr int32_t kGsmPayload = 3;
constexpr int32_t kPcmaPayload = 8;
constexpr int32_t kG722Payload = 9;
constexpr int32_t kG729Payload = 18;
constexpr int32_t kL16Payload = 117;
// Every packet sent carries this kind, and PlayFrame plays only packets of it.
constexpr uint8_t kAudioKind = 1;
// Captured frames with any other tag are not sent.
constexpr uint8_t kRtpDataTag = 0;

// The default digit wait blocks the thread that called SendDigit.
void SleepFor(int32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// The converter is fetched once; without a factory it stays null, and then only L16 playback
// decodes anything.
CTerminalController::CTerminalController(int32_t id) : CClocked(id, false), DigitWait(SleepFor) {
    if (CFactory* factory = Factory()) Converter = factory->GetConverter();
}

CTerminalController::~CTerminalController() {
    // Shutdown runs only once, so this does nothing when a derived destructor already called it.
    Shutdown();
}

// Every message is accepted without acting on it.
bool CTerminalController::ProcessMessage(CMessage&) {
    return true;
}

// ---------------------------------------------------------------- life cycle

bool CTerminalController::Init(bool traceEnabled) {
    try {
        if (CFactory* factory = Factory()) factory->AttachLogger(this);
        // Both terminals are created before the check, so a controller that got only one keeps it
        // until Shutdown.
        RecTerminal = CreateRecTerminal(traceEnabled);
        PlayTerminal = CreatePlayTerminal(traceEnabled);
        if (!RecTerminal || !PlayTerminal) {
            Log(ID, "CTerminalController -  Device not present");
            return false;
        }
        // The Prepare results are not checked here.
        RecTerminal->Prepare();
        PlayTerminal->Prepare();
        // A capture failure marks the controller disconnected through RecordingFailed.
        RecTerminal->SetOnFailure([this](const std::string& error) { RecordingFailed(error); });
        // Registration comes before Start because Start enables the listener only once Clock is
        // set.
        RegisterClock();
        Start();
        // Init reports the device link's result.
        return LinkDevice();
    } catch (...) {
        Log(ID, GetName() + " -> exception on \"Init\"");
        return false;
    }
}

void CTerminalController::RegisterClock() {
    CFactory* factory = Factory();
    CClock* clock = factory ? factory->GetSystemClock() : nullptr;
    // Nothing happens without a system clock, or when already registered, so repeated calls add no
    // second listener.
    if (!clock || Clock) return;
    if (clock->AddClockListener(this, ClockPeriod())) {
        Clock = clock;
        SetClockID(clock->GetClockID());
        // Keeps the clock's id so that ProcessClockEvent reacts only to ticks of this
        // registration.
        ClockListenerId = clock->GetClockID();
    }
}

void CTerminalController::UnregisterClock() {
    if (!Clock) return;
    Clock->RemoveClockListener(this);
    Clock = nullptr;
    ClockListenerId = 0;
}

bool CTerminalController::Start() {
    const bool started = CClocked::Start();
    // The listener is enabled after the base start; Stop mirrors this by disabling it before the
    // base stop.
    if (Clock) Clock->EnableClockListener(this);
    return started;
}

bool CTerminalController::Stop() {
    if (Clock) Clock->DisableClockListener(this);
    return CClocked::Stop();
}

void CTerminalController::Shutdown() {
    if (ShutDown) return;
    ShutDown = true;
    try {
        // Quiet the media path first: the session stops calling in, capture stops, calls in
        // progress finish and later ones return at once.
        UnlinkSession();
        // Once Closing is set, EnterPath refuses every new media-path call.
        Closing = true;
        if (RecTerminal) {
            // The callbacks are cleared before Stop, so the notify thread cannot enter the
            // packetiser or RecordingFailed afterwards.
            RecTerminal->SetOnFrame(nullptr);
            RecTerminal->SetOnFailure(nullptr);
            RecTerminal->Stop();
        }
        // Clearing the target takes FSendLock, so a Send in progress finishes first.
        SetSendTarget(TSendTarget());
        // Waits for every media-path call that entered before Closing was set; only then may the
        // device and terminals go.
        while (ActivePaths.load() > 0)
            std::this_thread::yield();
        Log(ID, "TerminalController.Destroy. before FreeHID");
        FreeDevice();
        Log(ID, "TerminalController.Destroy. before sys_clock_id");
        UnregisterClock();
        Log(ID, "TerminalController.Destroy. play_terminal.Destroy");
        // Playback is stopped before its terminal is freed.
        if (PlayTerminal) PlayTerminal->Stop();
        PlayTerminal.reset();
        Log(ID, "TerminalController.Destroy. rec_terminal.Destroy");
        RecTerminal.reset();
    } catch (...) {
        // Any exception ends the shutdown here, and the steps after the throw are skipped.
        Log(ID, "Swamping error on TerminalController.Destroy");
    }
}

// Counting in before reading Closing means that if Shutdown sets Closing just after this check,
// its wait loop still sees this call; if Closing is already set, the count is undone.
bool CTerminalController::EnterPath() {
    ActivePaths.fetch_add(1);
    if (!Closing.load()) return true;
    ActivePaths.fetch_sub(1);
    return false;
}

// ---------------------------------------------------------------- state

void CTerminalController::SetConnected(bool connected) {
    Connected = connected;
    // Logs -1 for connected and 0 for disconnected.
    Log(ID, "TerminalController.SetIsConnected : " + std::to_string(connected ? -1 : 0));
}

void CTerminalController::SetState(int32_t state) {
    // PreviousState is overwritten on every call: SetState(5) twice leaves both values at 5.
    PreviousState = State.load();
    State = state;
}

void CTerminalController::DeviceDetached() {
    Log(ID, "Warning: DeviceDetached ********** ");
    SetConnected(false);
}

void CTerminalController::RecordingFailed(const std::string& error) {
    Log(ID, "TerminalController.RecordingFailed : " + error);
    SetConnected(false);
}

void CTerminalController::SetSendTarget(TSendTarget target) {
    std::lock_guard guard(FSendLock);
    // The flag lets the packetiser skip frames without taking FSendLock.
    HasSendTarget = static_cast<bool>(target);
    SendTarget = std::move(target);
}

void CTerminalController::SetSendTarget(CSession* session) {
    if (!session) {
        SetSendTarget(TSendTarget());
        return;
    }
    // The lambda keeps only the raw pointer, so it must be cleared before the session is
    // destroyed.
    SetSendTarget([session](const uint8_t* data, const TMediaDescriptor& descriptor) {
        return session->SendData(data, descriptor);
    });
}

void CTerminalController::LinkSession(CSession* session) {
    // Any earlier link is undone first, so at most one session plays here.
    UnlinkSession();
    // No new link once shutdown has begun.
    if (!session || Closing) return;
    SetSendTarget(session);
    std::lock_guard link(FLinkLock);
    std::unique_lock<std::recursive_mutex> media;
    // Only invite sessions have a media lock; for other sessions OnData is set without one.
    if (auto* invite = dynamic_cast<CSipInviteSession*>(session))
        media = std::unique_lock(invite->GetMediaLock());
    session->OnData = [this](CSession* from, const uint8_t* data,
                             const TMediaDescriptor& descriptor) {
        PlayFrame(from, data, descriptor);
    };
    LinkedSession = session;
}

void CTerminalController::UnlinkSession(CSession* session) {
    std::lock_guard link(FLinkLock);
    // Does nothing when nothing is linked or a different session is named; a null argument unlinks
    // whichever session is linked.
    if (!LinkedSession || (session && session != LinkedSession)) return;
    // The send target first and outside the media lock: the packetiser holds the send
    // lock while it sends, and sending takes the media lock.
    SetSendTarget(TSendTarget());
    std::unique_lock<std::recursive_mutex> media;
    if (auto* invite = dynamic_cast<CSipInviteSession*>(LinkedSession))
        media = std::unique_lock(invite->GetMediaLock());
    // Once the media lock is ours the receive thread is not inside OnData.
    LinkedSession->OnData = nullptr;
    LinkedSession = nullptr;
}

CSession* CTerminalController::GetLinkedSession() {
    std::lock_guard link(FLinkLock);
    // The pointer may be unlinked as soon as the lock is released.
    return LinkedSession;
}

// ---------------------------------------------------------------- statistics

std::string CTerminalController::CodecName(int32_t payloadType) {
    switch (payloadType) {
        case kPcmuPayload:
            return "PCMU";
        case kGsmPayload:
            return "GSM";
        case kPcmaPayload:
            return "PCMA";
        case kG722Payload:
            return "G722";
        case kG729Payload:
            return "G729";
        case kL16Payload:
            return "L16";
        default:
            // An unknown number is returned as its digits, for example 101 gives "101".
            return std::to_string(payloadType);
    }
}

CTerminalController::TStatistics CTerminalController::GetStatistics() {
    TStatistics statistics;
    // Codec stays empty until a playback has started successfully.
    if (PlayPayloadType >= 0) statistics.Codec = CodecName(PlayPayloadType);
    try {
        // Levels and frame counts come only from a CPlayAudioTerminal; the frame rate comes from
        // any play terminal.
        if (auto* play = dynamic_cast<CPlayAudioTerminal*>(PlayTerminal.get())) {
            statistics.PlayLevelDb = CTerminal::LevelToDb(play->GetLevel());
            statistics.FramesReceived = play->GetFramesReceived();
            statistics.FramesPlayed = play->GetPlayed();
        }
        if (PlayTerminal) {
            statistics.PlayFrameRate = PlayTerminal->GetFramesPerSecond();
        }
        if (RecTerminal) {
            statistics.RecLevelDb = CTerminal::LevelToDb(RecTerminal->GetLevel());
            statistics.RecFrameRate = RecTerminal->GetFramesPerSecond();
        }
    } catch (...) {
        Log(ID, "Exception on \"GetStatistics\"");
    }
    return statistics;
}

// ---------------------------------------------------------------- watchdog

bool CTerminalController::ProcessClockEvent(int32_t clockId, int32_t) {
    // Ticks from other clock ids are ignored.
    if (clockId == ClockListenerId) CheckController();
    return true;
}

void CTerminalController::CheckController() {
    // The watchdog counts down only while playback runs.
    if (!PlayStarted) return;
    // Fires once, at the step that reaches 0; a packet reloads it.
    if (Watchdog.fetch_sub(1) == 1) {
        Log(ID, "TerminalController.CheckController. Timeout on data play");
        SetConnected(false);
    }
}

// ---------------------------------------------------------------- start and stop

bool CTerminalController::StartPlay(int32_t payloadType, int32_t channels, int32_t timeoutSeconds) {
    try {
        // The reload value is set before the count, and both are set even when no terminal exists.
        WatchdogReload = timeoutSeconds;
        Watchdog = timeoutSeconds;
        StopFreeTone();
        Channels = channels;
        // Each playback starts the two-stream SSRC assignment over.
        CurrentSsrc = 0;
        PreviousSsrc = 0;
        if (!PlayTerminal) return false;
        const bool started = PlayTerminal->Start(payloadType, channels);
        PlayStarted = started;
        // A failed start keeps the previous codec in the statistics.
        if (started) PlayPayloadType = payloadType;
        return started;
    } catch (...) {
        Log(ID, "Exception on \"StartPlay\"");
        return false;
    }
}

bool CTerminalController::StopPlay() {
    try {
        StopFreeTone();
        // Clearing PlayStarted stops the watchdog countdown.
        PlayStarted = false;
        return PlayTerminal ? PlayTerminal->Stop() : false;
    } catch (...) {
        Log(ID, "Exception on \"StopPlay\"");
        return false;
    }
}

bool CTerminalController::StartRec(int32_t payloadType) {
    try {
        // A pending digit is cancelled.
        EventCounter = kEventIdle;
        PayloadType = payloadType;
        if (!RecTerminal) return false;
        // The handler is installed before Start, so the first captured frame already reaches the
        // packetiser.
        RecTerminal->SetOnFrame(
            [this](const TRecordedFrame& frame) { ProcessRecordedFrame(frame); });
        const bool started = RecTerminal->Start(payloadType);
        RecStarted = started;
        return started;
    } catch (...) {
        Log(ID, "Exception on \"StartRec\"");
        return false;
    }
}

bool CTerminalController::StopRec() {
    try {
        // The handler goes first so that no frame arrives while the RTP counters are reset. The
        // next capture then numbers its packets from 1 again.
        if (RecTerminal) RecTerminal->SetOnFrame(nullptr);
        EventCounter = kEventIdle;
        SequenceNumber = 0;
        TimestampSum = 0;
        RecStarted = false;
        return RecTerminal ? RecTerminal->Stop() : false;
    } catch (...) {
        Log(ID, "Exception on \"StopRec\"");
        return false;
    }
}

// ---------------------------------------------------------------- keypad

void CTerminalController::SendDigit(int32_t digit) {
    const int32_t state = State;
    // Digits outside the early and active states are dropped silently.
    if (state != CALL_EARLY && state != CALL_ACTIVE) return;
    if (digit < 0 || digit > kMaxDigit) return;
    if (TelephoneEventType < 0) {
        // The remote party offered no telephone-event: its payload type is unknown.
        Log(ID, "TerminalController.SendDigit : no telephone-event offered, digit " +
                    std::to_string(digit) + " not sent");
        return;
    }
    // The digit is released before the counter, so a packetiser that acquires the counter reads
    // the new digit. Storing kEventFirst also restarts an event already in progress.
    EventDigit.store(digit, std::memory_order_release);
    EventCounter.store(kEventFirst, std::memory_order_release);
    // Blocks the caller so the event can finish before another digit overwrites it.
    if (DigitWait) DigitWait(kDigitWaitMilliseconds);
}

// ---------------------------------------------------------------- packetiser

void CTerminalController::ProcessRecordedFrame(const TRecordedFrame& frame) {
    // These cheap checks run before EnterPath: without a send target, with a non-RTP tag or with
    // no samples, nothing is built.
    if (!HasSendTarget || frame.DataTag != kRtpDataTag || !frame.Samples) return;
    if (!EnterPath()) return;
    try {
        // Sized for the largest packet: the header plus 2 bytes per sample.
        uint8_t packet[kMaxSendPacket];
        // Read once so that the encoding and the header agree even if StartRec changes the type
        // meanwhile.
        const int32_t payloadType = PayloadType;
        size_t length = EncodeFrame(frame, payloadType, packet + kRtpHeaderLength);
        const int32_t counter = EventCounter.load(std::memory_order_acquire);
        const bool event = counter >= 0 && TelephoneEventType >= 0;
        // A frame with no payload, for example GSM or no converter, still sends while an event is
        // pending.
        if (length > 0 || event) {
            // Uses the value after the increment, so the first packet after StopRec has sequence
            // 1; the 16-bit value wraps from 65535 to 0.
            const uint16_t sequence = static_cast<uint16_t>(SequenceNumber.fetch_add(1) + 1);
            // G.722 uses an 8000 Hz RTP clock for 16000 Hz audio, so its timestamp advances by
            // half the sample count: 320 samples give 160.
            const uint32_t step = static_cast<uint32_t>(
                payloadType == kG722Payload ? frame.SampleCount / 2 : frame.SampleCount);
            // The timestamp is the running sum after the add, so the first packet of 160-sample
            // frames gets 160.
            const uint32_t timestamp = TimestampSum.fetch_add(step) + step;
            WriteRtpHeader(packet, static_cast<uint8_t>(payloadType), false, sequence, timestamp,
                           kSsrc);
            if (event) {
                // All packets of one event carry the timestamp of its first packet.
                if (counter == kEventFirst) EventTimestamp = timestamp;
                // The event payload replaces the audio payload, and the length follows.
                length = BuildEventPacket(packet, counter) - kRtpHeaderLength;
            }
            Send(packet, length + kRtpHeaderLength);
        }
    } catch (...) {
        // After an exception LeavePath still runs, so the count stays balanced.
        Log(ID, "Exception on \"ProcessRecordedFrame\"");
    }
    LeavePath();
}

size_t CTerminalController::EncodeFrame(const TRecordedFrame& frame, int32_t payloadType,
                                        uint8_t* out) {
    // Without a converter no payload comes out for any type, L16 included.
    if (!Converter) return 0;
    // Clamping keeps a long frame inside the stack buffer; a negative count becomes 0.
    const int32_t count = std::clamp(frame.SampleCount, 0, CRecAudioTerminal::kMaxFrameSamples);
    const int32_t room = 2 * CRecAudioTerminal::kMaxFrameSamples;
    switch (payloadType) {
        case kPcmuPayload:
        case kPcmaPayload:
            Converter->EncodeG711(
                payloadType == kPcmaPayload ? CConverter::kALaw : CConverter::kMuLaw, frame.Samples,
                count, out);
            // G.711 gives one byte per sample.
            return static_cast<size_t>(count);
        case kG722Payload:
            return static_cast<size_t>(Converter->EncodeG722(frame.Samples, count, out, room));
        case kG729Payload:
            return static_cast<size_t>(Converter->EncodeG729(frame.Samples, count, out, room));
        case kL16Payload:
            for (int32_t i = 0; i < count; ++i)
                WriteBigEndian16(out + 2 * i, static_cast<uint16_t>(frame.Samples[i]));
            return static_cast<size_t>(2 * count);
        default:
            // Unknown types give no payload; only a pending event can then send a packet.
            return 0;
    }
}

size_t CTerminalController::BuildEventPacket(uint8_t* packet, int32_t counter) {
    const bool first = counter == kEventFirst;
    // Duration is (9 - counter) × 160: counter 8 gives 160, 7 gives 320 and 2 gives 1120. Counters
    // 1 and 0 are final and repeat 1120.
    const bool final = counter <= 1;
    const uint16_t duration =
        final ? kEventFinalDuration
              : static_cast<uint16_t>((kEventFirst + 1 - counter) * kEventDurationStep);
    // The marker bit is set only on the event's first packet.
    packet[1] = static_cast<uint8_t>((TelephoneEventType & 0x7F) | (first ? 0x80 : 0));
    // Bytes 4 to 7 are overwritten with the event's start timestamp.
    WriteBigEndian32(packet + 4, EventTimestamp);
    packet[12] = static_cast<uint8_t>(EventDigit.load(std::memory_order_acquire));
    // The end bit is set on the last two packets.
    packet[13] = final ? 0x80 : 0x00;  // E bit, volume 0
    WriteBigEndian16(packet + 14, duration);
    // A digit the keypad set meanwhile restarts the event at the next frame.
    int32_t expected = counter;
    // If SendDigit stored kEventFirst meanwhile, this decrement fails and the new event starts at
    // the next frame. After counter 0 the value becomes kEventIdle.
    EventCounter.compare_exchange_strong(expected, counter - 1);
    return kEventPacketLength;
}

void CTerminalController::Send(const uint8_t* packet, size_t length) {
    // The descriptor length includes the header.
    const TMediaDescriptor descriptor{static_cast<uint32_t>(length), kAudioKind, kRtpDataTag};
    std::lock_guard guard(FSendLock);
    // With no target the packet is dropped.
    if (SendTarget) SendTarget(packet, descriptor);
}

// ---------------------------------------------------------------- depacketiser

void CTerminalController::PlayFrame(CSession*, const uint8_t* data,
                                    const TMediaDescriptor& descriptor) {
    // Nothing of the controller is touched before the path is entered: a controller that is
    // shutting down may be freed as soon as the calls in progress leave.
    if (!EnterPath()) return;
    // Every packet reloads the watchdog, including non-audio and malformed ones.
    Watchdog = WatchdogReload.load();
    // The call hands over its video and image packets too; only audio plays.
    if (!data || descriptor.Kind != kAudioKind) {
        LeavePath();
        return;
    }
    try {
        TRtpHeader header;
        CPlayTerminal* terminal = PlayTerminal.get();
        // A packet that fails the header parse counts as dropped only when a terminal exists.
        if (terminal && ParseRtpHeader(data, descriptor.Length, header)) {
            const int32_t stream = StreamOf(header.Ssrc);
            int16_t samples[kMaxPlaySamples];
            int32_t rate = 8000;
            // A packet that StreamOf drops is not decoded.
            const int32_t count =
                stream < 0 ? -1
                           : DecodePayload(header.PayloadType, data + header.PayloadOffset,
                                           header.PayloadLength, stream, samples, rate);
            // A count of 0 still writes an empty frame; only -1 writes nothing.
            if (count >= 0) {
                // The last field is 1 for two-channel calls and 0 otherwise.
                const TPlayFrame frame{samples, count, rate, Channels == 2 ? 1 : 0};
                // A failed write marks the controller disconnected but leaves playback running.
                if (!terminal->WriteFrame(frame, stream)) {
                    Log(ID, "PlayFrame - **********: " + terminal->GetLastError());
                    SetConnected(false);
                }
            }
        } else if (terminal) {
            DroppedPackets.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        Log(ID, "Exception on \"PlayFrame\"");
    }
    LeavePath();
}

int32_t CTerminalController::StreamOf(uint32_t ssrc) {
    // Single-stream calls put every packet on stream 0 whatever its SSRC.
    if (Channels != 2) return 0;
    if (ssrc == CurrentSsrc) return 0;
    if (ssrc == PreviousSsrc) return 1;
    // A new source becomes the first stream; its first packet is dropped.
    PreviousSsrc = CurrentSsrc.load();
    CurrentSsrc = ssrc;
    return -1;
}

int32_t CTerminalController::DecodePayload(uint8_t payloadType, const uint8_t* payload,
                                           size_t length, int32_t stream, int16_t* samples,
                                           int32_t& rate) {
    // The length is capped at 65535 bytes.
    const int32_t bytes = static_cast<int32_t>(std::min<size_t>(length, 65535));
    rate = 8000;
    switch (payloadType) {
        case kPcmuPayload:
        case kPcmaPayload: {
            if (!Converter) return 0;
            // One sample per byte, cut at kMaxPlaySamples.
            const int32_t count = std::min(bytes, kMaxPlaySamples);
            Converter->DecodeG711(
                payloadType == kPcmaPayload ? CConverter::kALaw : CConverter::kMuLaw, payload,
                count, samples);
            return count;
        }
        case kG722Payload:
            // The rate is set before the stream check, so G.722 and G.729 on stream 1 write an
            // empty frame.
            rate = 16000;
            if (stream != 0 || !Converter) return 0;
            return Converter->DecodeG722(payload, bytes, samples, kMaxPlaySamples);
        case kG729Payload:
            if (stream != 0 || !Converter) return 0;
            return Converter->DecodeG729(payload, bytes, samples, kMaxPlaySamples);
        case kL16Payload: {
            rate = 16000;
            // An odd trailing byte is ignored: 641 bytes give 320 samples.
            const int32_t count = std::min(bytes / 2, kMaxPlaySamples);
            for (int32_t i = 0; i < count; ++i)
                samples[i] = static_cast<int16_t>(ReadBigEndian16(payload + 2 * i));
            return count;
        }
        case kGsmPayload:
            return 0;  // no decoder: an empty frame
        default:
            // -1 makes PlayFrame write nothing at all.
            return -1;
    }
}
