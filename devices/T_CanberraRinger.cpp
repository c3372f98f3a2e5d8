/*
 * Loops a theme sound through libcanberra. Ring picks the event id and starts a play, and
 * canberra's finish callback hands a play that ended by itself to the loop thread, which starts it
 * again while a ring is still wanted. Each play gets a fresh id held in CurrentId, so the finish
 * of a cancelled or replaced play is ignored. Ring and Stop cancel the play in flight under
 * CaLock.
 */
#include "T_CanberraRinger.h"

#include <canberra.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

struct TAlias {
    const char* Alias;
    const char* EventId;
};

// System sound aliases a configuration may hold, and the theme sound closest to each.
constexpr TAlias kAliases[] = {
    {"SystemExclamation", "phone-incoming-call"},
    {"SystemAsterisk", "dialog-information"},
    {"SystemHand", "dialog-error"},
    {"SystemQuestion", "dialog-question"},
    {"SystemDefault", "bell"},
    {".Default", "bell"},
    {"SystemNotification", "message-new-instant"},
    {"MailBeep", "message-new-email"},
    {"SystemStart", "service-login"},
    {"SystemExit", "service-logout"},
};

// A name with no upper-case letter and no space is taken as an event id as it stands: "bell"
// passes, "MailBeep" does not.
bool IsEventId(const std::string& name) {
    return std::none_of(name.begin(), name.end(),
                        [](unsigned char c) { return std::isupper(c) || std::isspace(c); });
}

}  // namespace

TCanberraRinger::TCanberraRinger(TLog log) : FLog(std::move(log)) {
    Thread = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The loop thread is joined before the context goes, so no replay can use a destroyed context.
TCanberraRinger::~TCanberraRinger() {
    Stop();
    Thread.request_stop();
    if (Thread.joinable()) Thread.join();
    std::lock_guard ca(CaLock);
    if (Context) ca_context_destroy(Context);
    Context = nullptr;
}

// Aliases are matched exactly and before the lower-case test; anything else, e.g. "Ring Tone",
// falls back to kDefaultEvent.
std::string TCanberraRinger::EventIdOf(const std::string& soundName) {
    for (const TAlias& alias : kAliases) {
        if (soundName == alias.Alias) return alias.EventId;
    }
    return IsEventId(soundName) ? soundName : kDefaultEvent;
}

bool TCanberraRinger::Ring(const std::string& soundName) {
    // An empty name means silence and counts as success.
    if (soundName.empty()) {
        Stop();
        return true;
    }
    const std::string eventId = EventIdOf(soundName);
    // CaLock is held across the cancel and the new play, so the loop thread cannot restart the old
    // sound in between.
    std::lock_guard ca(CaLock);
    {
        std::lock_guard guard(Lock);
        // Ringing again with the same sound keeps the ring that plays: rings never stack.
        if (Wanted && EventId == eventId) return true;
        EventId = eventId;
        // Drops a finish the loop has not yet picked up, so the old sound is not replayed.
        FinishedId = 0;
    }
    if (Context && CurrentId) ca_context_cancel(Context, CurrentId);
    CurrentId = 0;
    Wanted = true;
    if (PlayOnce()) return true;
    // A failed start leaves IsRinging false.
    Wanted = false;
    return false;
}

void TCanberraRinger::Stop() {
    // Cleared first, so a finish handed over meanwhile fails the loop's Wanted test and is not
    // replayed.
    Wanted = false;
    {
        std::lock_guard guard(Lock);
        FinishedId = 0;
    }
    std::lock_guard ca(CaLock);
    // With CurrentId already 0, a late successful finish of this play fails the id test in
    // OnFinished.
    const uint32_t id = CurrentId.exchange(0);
    if (Context && id) ca_context_cancel(Context, id);
}

bool TCanberraRinger::PlayOnce() {
    int rc = CA_SUCCESS;
    // The context is made on the first play and kept until destruction.
    if (!Context) {
        rc = ca_context_create(&Context);
        if (rc != CA_SUCCESS) {
            Context = nullptr;
            Fail("cannot start the sound library", rc);
            return false;
        }
        ca_context_change_props(Context, CA_PROP_APPLICATION_NAME, "VIDIV", nullptr);
    }
    std::string eventId;
    {
        std::lock_guard guard(Lock);
        // Copied under Lock because Ring writes EventId under Lock.
        eventId = EventId;
    }
    ca_proplist* properties = nullptr;
    if ((rc = ca_proplist_create(&properties)) != CA_SUCCESS) {
        Fail("cannot describe \"" + eventId + "\"", rc);
        return false;
    }
    ca_proplist_sets(properties, CA_PROP_EVENT_ID, eventId.c_str());
    ca_proplist_sets(properties, CA_PROP_MEDIA_ROLE, "event");
    // Every play has an id of its own, so that the finish of a cancelled one is told apart.
    const uint32_t id = NextId.fetch_add(1);
    // Set before playing so even an immediate finish matches it; NextId starts at 1, keeping 0
    // free to mean no play.
    CurrentId = id;
    rc = ca_context_play_full(Context, id, properties, &TCanberraRinger::Finished, this);
    ca_proplist_destroy(properties);
    if (rc != CA_SUCCESS) {
        CurrentId = 0;
        Fail("cannot play \"" + eventId + "\"", rc);
        return false;
    }
    ++Plays;
    return true;
}

void TCanberraRinger::Finished(ca_context*, uint32_t id, int error, void* self) {
    static_cast<TCanberraRinger*>(self)->OnFinished(id, error);
}

void TCanberraRinger::OnFinished(uint32_t id, int error) {
    // Runs on canberra's own thread: only hand over to the loop thread.
    if (id != CurrentId || error == CA_ERROR_CANCELED) return;
    // A real error ends the ring instead of retrying, so a missing sound is not replayed again and
    // again.
    if (error != CA_SUCCESS) {
        Wanted = false;
        Fail("sound stopped", error);
        return;
    }
    std::lock_guard guard(Lock);
    // Only the id is handed over; the loop does the replay, outside this callback.
    FinishedId = id;
    Changed.notify_all();
}

void TCanberraRinger::Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        uint32_t finished = 0;
        {
            std::unique_lock guard(Lock);
            // The wait also ends on a stop request; the predicate is then still false and the
            // thread returns.
            if (!Changed.wait(guard, stop, [this] { return FinishedId != 0; })) return;
            finished = std::exchange(FinishedId, 0);
        }
        std::lock_guard ca(CaLock);
        // Only the play that finished starts again: Stop or another Ring may have come in.
        if (Wanted && CurrentId == finished && !PlayOnce()) Wanted = false;
    }
}

void TCanberraRinger::Fail(const std::string& what, int error) {
    // Only the first failure is logged; later ones stay silent.
    if (ErrorLogged.exchange(true)) return;
    Log("AudioController.Ring : " + what + " -> " + ca_strerror(error));
}

void TCanberraRinger::Log(const std::string& line) {
    const TLog log = FLog;
    if (log) log(line);
}
