// Rings through libcanberra with the desktop's sound theme. The configured sound names are
// system sound aliases ("SystemExclamation"); a small table turns them into freedesktop
// event ids ("phone-incoming-call"). A loop thread plays the sound again each time it
// finishes; Stop cancels the sound that plays. A failure is logged once for the ringer's
// life and ends the loop, so a missing theme or device never replays in a tight loop.
// Canberra's sound-server backend (libcanberra-pulse, also for PipeWire) drops a cancelled
// sound at once; its bare ALSA backend lets what it has written play out, up to a whole
// sound, so the sound-server backend is what stops a ring within 200 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "I_Ringer.h"

struct ca_context;

class TCanberraRinger : public IRinger {
public:
    using TLog = std::function<void(const std::string& line)>;

    static constexpr const char* kDefaultEvent = "phone-incoming-call";

    explicit TCanberraRinger(TLog log);
    ~TCanberraRinger() override;
    TCanberraRinger(const TCanberraRinger&) = delete;
    TCanberraRinger& operator=(const TCanberraRinger&) = delete;

    bool Ring(const std::string& soundName) override;
    void Stop() override;
    bool IsRinging() const override { return Wanted; }

    // The freedesktop event id for a sound name: the alias table, a name that already is an
    // event id (lower case), or the incoming-call sound.
    static std::string EventIdOf(const std::string& soundName);
    // How many times the sound has been started since the ringer was made.
    uint32_t GetPlays() const { return Plays; }

private:
    static void Finished(ca_context* context, uint32_t id, int error, void* self);
    void OnFinished(uint32_t id, int error);
    void Loop(std::stop_token stop);
    // Starts one play of EventId; the caller holds CaLock.
    bool PlayOnce();
    void Fail(const std::string& what, int error);
    void Log(const std::string& line);

    TLog FLog;
    // Lock order: CaLock, then Lock. Canberra's finish callback takes Lock only, so
    // canberra is never called while Lock is held (cancel waits for that callback).
    std::mutex CaLock;
    ca_context* Context = nullptr;       // guarded by CaLock
    std::atomic<uint32_t> CurrentId{0};  // the play in flight; written under CaLock
    std::mutex Lock;
    std::condition_variable_any Changed;
    std::string EventId;      // guarded by Lock
    uint32_t FinishedId = 0;  // a play that ended by itself and should start again; Lock
    std::atomic<bool> Wanted{false};
    std::atomic<bool> ErrorLogged{false};
    std::atomic<uint32_t> NextId{1};
    std::atomic<uint32_t> Plays{0};
    std::jthread Thread;  // last: stopped and joined before the rest goes
};
