// The call half of the test driver: call commands read from standard input (DIAL
// <number>, ACCEPT, REJECT, HANGUP, DTMF <digit>, REINVITE, PORTS) and one output line
// per call event, with the media half of the main window's call control in its simplest
// form: the answer or offer from the SDP builders, the generic controller on the ALSA default
// devices started with the negotiated codec and linked to the call session.
//
// Every command and every event is acted on by the driver's own thread. The SIP
// interface raises its events on its own threads under its lock; they are queued, except
// for what must happen before the session can go away: when a call ends, the controller's
// send target and the session's OnData are cleared there and then, and the statistics
// read, since the interface may free the session once its handler returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "C_SdpSession.h"

class CCuffiaMinkiaController;
class CSession;
class CUASIPInterface;

class TCallDriver {
public:
    using TPrint = std::function<void(const std::string&)>;

    // `preferredCodecs`: the configured list ("9,0,117,"); `useLocalCodec` as configured.
    TCallDriver(CUASIPInterface& sip, std::string preferredCodecs, bool useLocalCodec,
                TPrint print);
    ~TCallDriver();
    TCallDriver(const TCallDriver&) = delete;
    TCallDriver& operator=(const TCallDriver&) = delete;

    // Creates and initialises the controller (once); called after the first login.
    void LoggedIn();
    // Starts reading commands from standard input.
    void ReadCommands();
    // Runs one command line on the driver's thread.
    void Command(const std::string& line);

    static std::string CodecName(int32_t payload);

private:
    enum class TState { Idle, Calling, Incoming, Active };

    void Post(std::function<void()> action);
    void Run(std::stop_token stop);
    void ReadInput(std::stop_token stop);
    void InstallHandlers();
    void Execute(const std::string& line);

    // ---- events, on the driver's thread
    void Incoming(CSession* session, int32_t id, const std::string& number, const std::string& name,
                  bool autoAnswer, const std::string& sdp);
    void Progress(CSession* session, int32_t id, const std::string& sdp);
    void Accepted(CSession* session, int32_t id, const std::string& sdp);
    void MediaChange(CSession* session, int32_t id, const std::string& sdp);
    void Ended(int32_t id, const std::string& line, const std::string& statistics);
    // ---- commands
    void Dial(const std::string& number);
    void Accept();
    void Hangup(bool reject);
    void Dtmf(const std::string& digit);
    void ReInvite();
    void Ports();
    // ---- media
    // Starts playback and capture with the codec the answer chose and links the session
    // to the controller, if the session is still the interface's call.
    bool StartMedia(CSession* session, const TSdpAnswer& answer, int32_t timeoutSeconds);
    void StopMedia();
    // On the SIP thread, before the session may be freed: unlinks it and reads its
    // statistics as the CALL_STATS line.
    std::string Unlink(CSession* session);
    TSdpAnswer Answer(const std::string& remoteSdp) const;
    static int32_t TelephoneEventPayload(const std::string& sdp);

    CUASIPInterface& Sip;
    std::vector<int32_t> Preferred;
    bool UseLocalCodec;
    TPrint Print;
    std::unique_ptr<CCuffiaMinkiaController> Controller;  // none when its Init failed
    // The controller for the SIP threads, which unlink a call that ended.
    std::atomic<CCuffiaMinkiaController*> Audio{nullptr};
    bool ControllerTried = false;

    TState State = TState::Idle;  // driver's thread only
    int32_t CallId = 0;
    CSession* Call = nullptr;  // only used under the interface's lock, while it is its call
    bool AutoAnswer = false;
    bool MediaStarted = false;
    std::string RemoteSdp;

    std::mutex QueueLock;
    std::condition_variable_any QueueChanged;
    std::deque<std::function<void()>> Queue;
    std::jthread Worker;
    std::jthread Reader;
};
