// A terminal controller owns the two audio terminals of the user agent and runs the RTP
// media path between them and the call: the packetiser (captured frame -> encoded
// payload -> RTP packet -> the call's SendData, with RFC 2833 telephone events while a
// keypad digit is pending) and the depacketiser (received RTP -> decoded samples -> the
// playback terminal). A watchdog on the system clock marks the controller disconnected
// when no packet has arrived for the play time-out.
//
// Threads: ProcessRecordedFrame runs on the capture terminal's notify thread, PlayFrame
// on the RTP receive thread (under the call's media lock), CheckController on the system
// clock thread, everything else on the owner's thread. Fields those threads share are
// atomics; packets are built in fixed buffers on the stack.
//
// Lock order (whole program): system lock, then terminal locks (this controller's
// FLinkLock, then its FSendLock, and the terminals' own), then the call's media lock,
// then its socket. The
// packetiser holds FSendLock while it calls the send target, so that once
// SetSendTarget(nullptr) returns the old target is never called again; so never call
// SetSendTarget while holding the call's media lock. PlayFrame takes no lock of the
// controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "C_Clocked.h"
#include "C_PlayTerminal.h"
#include "C_RecAudioTerminal.h"
#include "session_types.h"

class CClock;
class CConverter;
class CSession;

class CTerminalController : public CClocked {
public:
    // The call state values of the main window's call control.
    enum TCallState : int32_t {
        CALL_IDLE = 0,
        CALL_CLICK_TO_DIAL = 1,
        CALL_CALLING = 2,
        CALL_EARLY = 3,
        CALL_INCOMING = 4,
        CALL_RINGING = 5,
        CALL_ACTIVE = 6,
        CALL_TERMINATED = 7
    };

    // Sends one packet; true when all of it went out.
    using TSendTarget =
        std::function<bool(const uint8_t* data, const TMediaDescriptor& descriptor)>;
    // Waits between two keypad digits so that their events do not overlap.
    using TDigitWait = std::function<void(int32_t milliseconds)>;

    static constexpr int32_t kClockPeriod = 1000;
    static constexpr int32_t kDigitWaitMilliseconds = 400;
    static constexpr int32_t kEventIdle = -1;
    // A digit is sent as nine event packets: counters 8 down to 0.
    static constexpr int32_t kEventFirst = 8;
    static constexpr uint16_t kEventDurationStep = 160;
    static constexpr uint16_t kEventFinalDuration = 1120;
    static constexpr uint32_t kSsrc = 0x01000000;  // bytes 01 00 00 00
    static constexpr int32_t kMaxDigit = 11;       // 10 "*", 11 "#"
    // Decoded samples of one received packet at most (60 ms at 16000 Hz); a longer
    // payload is cut there.
    static constexpr int32_t kMaxPlaySamples = 960;
    // The largest packet built: 320 samples as 16-bit words (payload 117).
    static constexpr size_t kMaxSendPacket = 12 + 2 * CRecAudioTerminal::kMaxFrameSamples;
    static constexpr size_t kEventPacketLength = 16;

    explicit CTerminalController(int32_t id = 0);
    ~CTerminalController() override;

    std::string GetDefaultName() const override { return "Terminal Controller"; }
    bool ProcessMessage(CMessage& message) override;
    // Running as a message server also enables the clock listener; stopping disables it.
    bool Start() override;
    bool Stop() override;
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;

    virtual void DeviceDetached();
    virtual bool IsConnected() const { return Connected; }
    virtual int32_t ClockPeriod() const { return kClockPeriod; }
    virtual std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool traceEnabled) = 0;
    virtual std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool traceEnabled) = 0;
    // Links the HID device of the controller's family; true without one.
    virtual bool LinkDevice() { return true; }
    virtual void FreeDevice() {}
    // One watchdog step; runs at every tick of the controller's own registration.
    virtual void CheckController();
    virtual bool PlayFreeTone() { return false; }
    virtual void StopFreeTone() {}
    virtual void SetState(int32_t state);
    virtual bool Init(bool traceEnabled);
    // `timeoutSeconds`: clock ticks without a received packet before the watchdog fires.
    virtual bool StartPlay(int32_t payloadType, int32_t channels, int32_t timeoutSeconds);
    virtual bool StopPlay();
    virtual bool StartRec(int32_t payloadType);
    virtual bool StopRec();

    // The packetiser: the capture terminal's frame handler.
    void ProcessRecordedFrame(const TRecordedFrame& frame);
    // The depacketiser: what the owner installs as the call session's OnData.
    void PlayFrame(CSession* session, const uint8_t* data, const TMediaDescriptor& descriptor);

    // A keypad digit (0 to 9, 10 "*", 11 "#"), sent as telephone events in states 3 and 6.
    virtual void SendDigit(int32_t digit);
    // The remote party's telephone-event payload type; negative: none offered.
    void SetTelephoneEventType(int32_t payloadType) { TelephoneEventType = payloadType; }
    int32_t GetTelephoneEventType() const { return TelephoneEventType; }
    // Where packets go; empty stops sending. Never call it holding the call's media lock.
    void SetSendTarget(TSendTarget target);
    // Sends through the session's SendData; none stops sending.
    void SetSendTarget(CSession* session);
    // Links a call session both ways: packets go to its SendData and its OnData plays
    // here (set under the call's media lock). A controller freed while linked unlinks
    // first, so the session's receive thread never calls into a controller that is gone.
    // Never call these holding the call's media lock.
    void LinkSession(CSession* session);
    // Undoes LinkSession; nothing when `session` (if given) is not the linked one.
    void UnlinkSession(CSession* session = nullptr);
    CSession* GetLinkedSession();
    // Tests make the wait after a digit return at once.
    void SetDigitWait(TDigitWait wait) { DigitWait = std::move(wait); }

    // Quiets capture and playback and frees the terminals; every later call of the media
    // path returns at once. The destructor calls it; a controller with a HID device calls
    // it in its own destructor, so that FreeDevice still reaches its override.
    void Shutdown();

    // What the window shows about the call's audio.
    struct TStatistics {
        int32_t PlayLevelDb = 0;
        int32_t RecLevelDb = 0;
        int32_t FramesReceived = 0;
        int32_t FramesPlayed = 0;
        int32_t PlayFrameRate = 0;  // frames a second of the playback format
        int32_t RecFrameRate = 0;
        std::string Codec;  // of the playback last started; empty before
    };
    TStatistics GetStatistics();
    // "PCMU", "GSM", "PCMA", "G722", "G729", "L16", or the payload number.
    static std::string CodecName(int32_t payloadType);

    int32_t GetState() const { return State; }
    int32_t GetPreviousState() const { return PreviousState; }
    int32_t GetWatchdog() const { return Watchdog; }
    bool IsPlayStarted() const { return PlayStarted; }
    bool IsRecStarted() const { return RecStarted; }
    // Frames captured since capture last started; call control watches it for a stall.
    virtual int32_t GetRecordedFrames() { return RecTerminal ? RecTerminal->GetFrameCount() : 0; }
    // Received packets that failed the RTP checks.
    uint32_t GetDroppedPackets() const { return DroppedPackets; }
    CPlayTerminal* GetPlayTerminal() const { return PlayTerminal.get(); }
    CRecAudioTerminal* GetRecTerminal() const { return RecTerminal.get(); }

protected:
    // Logs "TerminalController.SetIsConnected : " with -1 for true and 0 for false.
    void SetConnected(bool connected);
    // Capture stopped by itself (on the notify thread): the controller is no longer
    // connected. Controllers with an owner event override it to tell the owner.
    virtual void RecordingFailed(const std::string& error);

    std::unique_ptr<CPlayTerminal> PlayTerminal;
    std::unique_ptr<CRecAudioTerminal> RecTerminal;
    CConverter* Converter = nullptr;  // shared, owned by the factory

private:
    // Counts a media-path call in; false (and nothing counted) once Shutdown has begun.
    bool EnterPath();
    void LeavePath() { ActivePaths.fetch_sub(1); }
    // The payload of an audio frame; its length (0: nothing to send).
    size_t EncodeFrame(const TRecordedFrame& frame, int32_t payloadType, uint8_t* out);
    // Replaces the packet's payload by the pending telephone event; the new length.
    size_t BuildEventPacket(uint8_t* packet, int32_t counter);
    void Send(const uint8_t* packet, size_t length);
    // Decodes the payload into `samples`; the count, or -1 for a type that plays nothing.
    int32_t DecodePayload(uint8_t payloadType, const uint8_t* payload, size_t length,
                          int32_t stream, int16_t* samples, int32_t& rate);
    // The stream of a packet in a two-stream call (0 first, 1 second); -1: dropped.
    int32_t StreamOf(uint32_t ssrc);
    void RegisterClock();
    void UnregisterClock();

    std::mutex FLinkLock;               // guards LinkedSession; taken before FSendLock
    CSession* LinkedSession = nullptr;  // the session whose OnData plays here
    CClock* Clock = nullptr;            // the system clock while registered
    int32_t ClockListenerId = 0;
    std::mutex FSendLock;  // held while the send target is called
    TSendTarget SendTarget;
    std::atomic<bool> HasSendTarget{false};
    TDigitWait DigitWait;

    std::atomic<int32_t> State{CALL_IDLE};
    std::atomic<int32_t> PreviousState{CALL_IDLE};
    // Telephone-event generator: the digit is published before the counter.
    std::atomic<int32_t> EventCounter{kEventIdle};
    std::atomic<int32_t> EventDigit{0};
    std::atomic<int32_t> TelephoneEventType{-1};
    std::atomic<int32_t> Watchdog{0};
    std::atomic<int32_t> WatchdogReload{0};

    // RTP state of the packetiser (capture thread; reset by StopRec).
    std::atomic<uint16_t> SequenceNumber{0};
    std::atomic<uint32_t> TimestampSum{0};
    uint32_t EventTimestamp = 0;  // capture thread only
    std::atomic<int32_t> PayloadType{-1};
    std::atomic<int32_t> PlayPayloadType{-1};  // of the last playback started

    // Two-stream mode of the depacketiser.
    std::atomic<int32_t> Channels{1};
    std::atomic<uint32_t> CurrentSsrc{0};
    std::atomic<uint32_t> PreviousSsrc{0};
    std::atomic<uint32_t> DroppedPackets{0};

    std::atomic<bool> Connected{false};
    std::atomic<bool> PlayStarted{false};
    std::atomic<bool> RecStarted{false};
    std::atomic<bool> Closing{false};
    std::atomic<int32_t> ActivePaths{0};  // media-path calls in progress
    bool ShutDown = false;
};
