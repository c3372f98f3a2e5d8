// Call control: every call status against every event (tick, user actions, the SIP
// interface's reports), the admission of incoming calls (busy, no device, no interface, not
// running: refused as busy), an offer queued behind the previous call's clean-up, accept and
// close failures, the record lock, early media, hold, click-to-dial and the SDP's
// telephone-event payload. The SIP interface, the controller and the window are fakes; the
// logic's inbox is a queue the test drains as the tick would. What the interface sends on
// the wire is left to the SIP interface's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "C_UASIPInterface.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"

namespace {

using namespace call_control_test;

// Offer listing PCMA (8), PCMU (0) and telephone-event on payload 101, sending and receiving;
// tests use it both as an incoming offer and as the remote answer or early media.
const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
// Same origin with a higher version, only payloads 8 and 101, and direction inactive; tests expect
// a re-offer with it to restart playback with a 7200 s timeout and media type 3.
const std::string kHoldSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=inactive\r\n";

// Id of the rig's incoming session, which shows up in commands such as "AcceptCall 7".
constexpr int32_t kIncomingId = 7;
// Id of a session the control never owns; reports on it must change nothing, and an offer on it
// must never become the current call.
constexpr int32_t kOtherId = 99;

// Each value maps to one call into the control in TCallRig::Apply, and the order must match the
// names table in EventName.
enum TEvent {
    TICK,
    ACCEPT,
    TERMINATE,
    PROGRESS,      // without SDP
    PROGRESS_SDP,  // early media
    ACCEPTED,
    REJECTED,
    DISCONNECTED,
    MEDIA_CHANGE
};

// Indexes the table by the enum value with no range check, so only TEvent values may be passed;
// the name labels SCOPED_TRACE output.
const char* EventName(TEvent event) {
    static const char* names[] = {"tick",     "accept",       "terminate",
                                  "progress", "progress+sdp", "accepted",
                                  "rejected", "disconnected", "media change"};
    return names[event];
}

// Separates the lines with "|" so that a whole sequence compares as one string: {"a", "b"} gives
// "a|b", and an empty list gives "".
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "|") + line;
    return text;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The control with its fakes; the table makes a fresh one per case.
class TCallRig {
public:
    // The codec list puts PCMA (8) before PCMU (0), and tests expect payload 8 in StartPlay and
    // StartRec and PCMA in the answer SDP.
    TCallRig() : control(Environment()) {
        control.SetSignalling(&signalling);
        control.SetController(&controller);
        control.SetCodecs({{"8 - PCMA", 8}, {"0 - PCMU", 0}}, false);
    }

    // Post appends to the inbox instead of running the action, so work posted from a SIP report
    // only takes effect when Drain runs, as on the program's tick; the other callbacks record into
    // the rig's fields, and IsRunning reads running each time it is asked.
    TCallControl::TEnvironment Environment() {
        TCallControl::TEnvironment environment;
        environment.Post = [this](std::function<void()> action) {
            inbox.push_back(std::move(action));
        };
        environment.Monitor = [this](const std::string& line) { monitor.push_back(line); };
        environment.Log = [this](int32_t, const std::string& line) { logs.push_back(line); };
        environment.RequestReset = [this] { ++resets; };
        environment.IsRunning = [this] { return running; };
        environment.CallStatusChecked = [this] { ++checked; };
        environment.Host = &host;
        return environment;
    }

    // The tick: the inbox first, then the call's step.
    void Drain() {
        // The loop checks for emptiness on every pass, so an action that posts more work is run in
        // the same drain, in FIFO order.
        while (!inbox.empty()) {
            // The action is moved out and popped before it runs, so anything it posts only appends
            // behind it.
            std::function<void()> action = std::move(inbox.front());
            inbox.pop_front();
            action();
        }
    }
    // Posted reports are applied before the status step, so a call ended by a report is cleaned up
    // in the same tick.
    void Tick() {
        Drain();
        control.CheckCallStatus();
    }
    // An incoming call on `session`, as the SIP thread reports it; true when refused.
    bool Offer(TFakeSession& session, bool autoAnswer = false, const std::string& sdp = kOfferSdp) {
        // Stays false unless ProcessIncomingCall refuses the offer on the calling thread; refusals
        // decided later show up as a RejectCall command.
        bool refuse = false;
        // The caller number "201" and a display name, which the ringing window shows as the name
        // followed by the number in parentheses.
        control.ProcessIncomingCall(&session, "201", refuse, autoAnswer, sdp, "Alice");
        return refuse;
    }
    // Leaves the inbox, resets and checked untouched, so only the recorded output starts empty.
    void Clear() {
        signalling.Commands.clear();
        controller.Calls.clear();
        monitor.clear();
        logs.clear();
    }
    // A call in `status`: outgoing to 300 for 1 to 3, incoming from 201 for 4 to 6.
    void Reach(uint8_t status) {
        // Dial only queues the request (status 1); the next tick sends SendCall (status 2). A
        // progress report with no SDP, once drained, gives 3 without a tick.
        if (status == 1 || status == 2 || status == 3) control.Dial("300");
        if (status == 2 || status == 3) Tick();
        if (status == 3) {
            control.ProcessCallProgress(&signalling.Outgoing, "");
            Drain();
        }
        // A drained offer gives 4; a tick then sends ringing (5), and accepting gives 6. The
        // ASSERTs only leave Reach, so the status check catches a failed step.
        if (status >= 4) {
            ASSERT_FALSE(Offer(incoming));
            Drain();
        }
        if (status >= 5) Tick();
        if (status == 6) {
            ASSERT_TRUE(control.AcceptIncomingCall());
        }
        ASSERT_EQ(control.GetCallStatus(), status);
        // Output produced while reaching the status is dropped, so each case sees only what its
        // own event caused.
        Clear();
    }
    // The session of the call in `status` (for 0 and 1: one the control does not know yet).
    CSession* SessionOf(uint8_t status) {
        // For 0 and 1 the incoming session is returned, although the control does not hold it yet.
        if (status == 2 || status == 3) return &signalling.Outgoing;
        return &incoming;
    }
    void Apply(TEvent event, CSession* session) {
        // Tick drains by itself, and accept and terminate are calls on the main thread that return
        // at once, leaving anything they posted in the inbox; each SIP report is followed by a
        // drain so that its posted work is applied.
        switch (event) {
            case TICK:
                Tick();
                return;
            case ACCEPT:
                control.AcceptIncomingCall();
                return;
            case TERMINATE:
                control.TerminateCall();
                return;
            case PROGRESS:
                control.ProcessCallProgress(session, "");
                break;
            case PROGRESS_SDP:
                control.ProcessCallProgress(session, kOfferSdp);
                break;
            case ACCEPTED:
                control.ProcessCallAccepted(session, kOfferSdp);
                break;
            case REJECTED:
                // Reason 5 is only a value to pass; the table expects the same outcome for any
                // reject.
                control.ProcessCallRejected(session, 5);
                break;
            case DISCONNECTED:
                control.ProcessCallDisconnected(session);
                break;
            case MEDIA_CHANGE:
                control.ProcessMediaChange(session, kHoldSdp);
                break;
        }
        Drain();
    }
    int LogsStarting(const std::string& prefix) const {
        // rfind from position 0 only matches at the start, so this counts the log lines beginning
        // with prefix.
        return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0;
        }));
    }

    TFakeController controller;
    TFakeSignalling signalling;
    TFakeHost host;
    TFakeSession incoming{kIncomingId};
    TFakeSession other{kOtherId};
    std::deque<std::function<void()>> inbox;
    std::vector<std::string> monitor;
    std::vector<std::string> logs;
    int resets = 0;
    int checked = 0;
    bool running = true;
    TCallControl control;  // last: goes first, while the fakes still exist
};

TEST(CallControl, EveryStatusAgainstEveryEvent) {
    struct TCase {
        uint8_t From;
        TEvent Event;
        uint8_t To;
        std::string Commands;  // what the SIP interface was asked to do
        std::string Monitor;
    };
    // Commands and Monitor are whole "|"-joined sequences, so any extra command or line fails the
    // case; for example, 4 with terminate must give exactly "RejectCall 7 3" and two monitor
    // lines.
    const std::vector<TCase> cases = {
        {0, TICK, 0, "", ""},
        {0, ACCEPT, 0, "", ""},
        {0, TERMINATE, 0, "", ""},
        {0, PROGRESS_SDP, 0, "", ""},
        {0, ACCEPTED, 0, "", ""},
        {0, DISCONNECTED, 0, "", ""},
        {1, TICK, 2, "SendCall 300", "Calling 300...."},
        {1, ACCEPT, 1, "", ""},
        {1, TERMINATE, 1, "", ""},
        {1, ACCEPTED, 1, "", ""},
        {1, REJECTED, 1, "", ""},
        {2, TICK, 2, "", ""},
        {2, ACCEPT, 2, "", ""},
        {2, TERMINATE, 0, "CloseCall 9", "Call closed"},
        {2, PROGRESS, 3, "", "Call progress"},
        {2, PROGRESS_SDP, 3, "", "Call progress"},
        {2, ACCEPTED, 6, "", "Call accepted"},
        {2, REJECTED, 0, "", "Call rejected"},
        // A call that ends before any answer is over too, whichever report says so.
        {2, DISCONNECTED, 0, "", "Call disconnected"},
        {2, MEDIA_CHANGE, 2, "", ""},
        {3, TICK, 3, "", ""},
        {3, ACCEPT, 3, "", ""},
        {3, TERMINATE, 0, "CloseCall 9", "Call closed"},
        {3, PROGRESS_SDP, 3, "", "Call progress"},
        {3, ACCEPTED, 6, "", "Call accepted"},
        {3, REJECTED, 0, "", "Call rejected"},
        {3, DISCONNECTED, 0, "", "Call disconnected"},
        {3, MEDIA_CHANGE, 3, "", ""},
        {4, TICK, 5, "SendRinging 7", "Ringing"},
        {4, ACCEPT, 6, "AcceptCall 7", "call accepted"},
        {4, TERMINATE, 0, "RejectCall 7 3", "Rejecting incoming call|Rejected"},
        {4, PROGRESS_SDP, 4, "", ""},
        {4, ACCEPTED, 4, "", ""},
        {4, REJECTED, 0, "", "Call rejected"},
        {4, DISCONNECTED, 0, "", "Call disconnected"},
        {4, MEDIA_CHANGE, 4, "", ""},
        {5, TICK, 5, "", ""},
        {5, ACCEPT, 6, "AcceptCall 7", "call accepted"},
        {5, TERMINATE, 0, "RejectCall 7 3", "Rejecting incoming call|Rejected"},
        {5, PROGRESS, 5, "", ""},
        {5, ACCEPTED, 5, "", ""},
        {5, DISCONNECTED, 0, "", "Call disconnected"},
        {5, MEDIA_CHANGE, 5, "", ""},
        {6, TICK, 6, "", ""},
        {6, ACCEPT, 6, "", ""},
        {6, TERMINATE, 0, "CloseCall 7", "Call closed"},
        {6, PROGRESS_SDP, 6, "", ""},
        {6, ACCEPTED, 6, "", ""},
        {6, REJECTED, 0, "", "Call rejected"},
        {6, DISCONNECTED, 0, "", "Call disconnected"},
        {6, MEDIA_CHANGE, 6, "AcceptMediaChange 7", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.From) + " + " + EventName(c.Event));
        // A fresh rig per case, so no state carries over from the previous row.
        TCallRig rig;
        rig.Reach(c.From);
        rig.Apply(c.Event, rig.SessionOf(c.From));
        EXPECT_EQ(rig.control.GetCallStatus(), c.To);
        EXPECT_EQ(Joined(rig.signalling.Commands), c.Commands);
        EXPECT_EQ(Joined(rig.monitor), c.Monitor);
        // Only the rows that end the call go on to the clean-up check.
        if (c.To != 0) continue;
        // Whatever ended the call, the line is free once a tick has cleaned up.
        rig.Tick();
        // After one more tick, both sessions are unlinked and the controller is back in state 0,
        // whichever event ended the call.
        EXPECT_TRUE(rig.control.IsIdleAndClean());
        EXPECT_FALSE(rig.incoming.IsLinked());
        EXPECT_FALSE(rig.signalling.Outgoing.IsLinked());
        EXPECT_EQ(rig.controller.GetState(), 0);
    }
}

TEST(CallControl, ReportsOfAnotherSessionAreIgnored) {
    // Covers every status that holds a session (2 to 6) against every SIP report, all sent for
    // kOtherId.
    for (uint8_t status = 2; status <= 6; ++status) {
        for (TEvent event :
             {PROGRESS, PROGRESS_SDP, ACCEPTED, REJECTED, DISCONNECTED, MEDIA_CHANGE}) {
            SCOPED_TRACE(std::to_string(status) + " + " + EventName(event));
            TCallRig rig;
            rig.Reach(status);
            // Snapshot of the audio calls after Reach, so the check below shows that the foreign
            // report added none.
            const std::vector<std::string> audio = rig.controller.Calls;
            rig.Apply(event, &rig.other);
            EXPECT_EQ(rig.control.GetCallStatus(), status);
            EXPECT_EQ(Joined(rig.signalling.Commands), "");
            EXPECT_EQ(Joined(rig.monitor), "");
            EXPECT_EQ(Joined(rig.controller.Calls), Joined(audio));
            // The call is still held, so the control must not report itself idle.
            EXPECT_FALSE(rig.control.IsIdleAndClean());
        }
    }
}

TEST(CallControl, AutoAnswerAcceptsOnTheNextTickWithoutRinging) {
    TCallRig rig;
    ASSERT_FALSE(rig.Offer(rig.incoming, true));
    EXPECT_EQ(rig.control.GetCallStatus(), 0);  // nothing changes before the tick
    rig.Tick();
    EXPECT_EQ(rig.control.GetCallStatus(), 6);
    EXPECT_EQ(Joined(rig.signalling.Commands), "AcceptCall 7");
    // The answer carries the first configured codec.
    EXPECT_NE(rig.signalling.LastSdp.find("PCMA/8000"), std::string::npos);
    EXPECT_EQ(Joined(rig.monitor), "call accepted|Accept OK");
    EXPECT_FALSE(rig.host.IncomingVisible);
    // Payload 8, 1 channel and a 60 s timeout, the values a normal active call gets.
    EXPECT_TRUE(Has(rig.controller.Calls, "StartPlay 8 1 60"));
    EXPECT_TRUE(Has(rig.controller.Calls, "StartRec 8"));
    EXPECT_EQ(rig.controller.GetState(), 6);
    // Taken from the offer's telephone-event rtpmap line (101).
    EXPECT_EQ(rig.controller.GetTelephoneEventType(), 101);
    EXPECT_TRUE(rig.incoming.IsLinked());
    EXPECT_TRUE(Has(rig.logs, "Call accepted sent to 201 - call status: active"));
}

TEST(CallControl, RingingShowsTheIncomingCallWindowUntilAnswered) {
    TCallRig rig;
    rig.Reach(5);
    EXPECT_TRUE(rig.host.IncomingVisible);
    EXPECT_EQ(rig.host.Caption, "INCOMING CALL");
    EXPECT_EQ(rig.host.Label, "Alice (201)");
    EXPECT_EQ(rig.controller.GetState(), 5);
    ASSERT_TRUE(rig.control.AcceptIncomingCall());
    EXPECT_EQ(rig.controller.Calls.front(), "Ring ");  // the ring stops first
    rig.Tick();
    EXPECT_FALSE(rig.host.IncomingVisible);
}

// A failed accept used to leave the call offered with the ring stopped, and auto-answer
// tried again on every tick.
TEST(CallControl, FailedAcceptRejectsTheCallAndGoesIdle) {
    for (bool autoAnswer : {false, true}) {
        SCOPED_TRACE(autoAnswer ? "auto answer" : "ringing");
        TCallRig rig;
        rig.signalling.AcceptResult = false;
        ASSERT_FALSE(rig.Offer(rig.incoming, autoAnswer));
        rig.Tick();
        // With AcceptResult false, a manual accept after ringing returns false.
        if (!autoAnswer) {
            EXPECT_FALSE(rig.control.AcceptIncomingCall());
        }
        // Extra ticks prove that nothing is retried: the expected commands hold exactly one
        // AcceptCall and one rejection.
        for (int tick = 0; tick < 3; ++tick)
            rig.Tick();
        const std::string ringing = autoAnswer ? "" : "SendRinging 7|";
        EXPECT_EQ(Joined(rig.signalling.Commands), ringing + "AcceptCall 7|RejectCall 7 3");
        EXPECT_EQ(rig.control.GetCallStatus(), 0);
        EXPECT_TRUE(rig.control.IsIdleAndClean());
        EXPECT_FALSE(rig.controller.IsRinging());
        EXPECT_FALSE(rig.host.IncomingVisible);
        // The "Accept failure" line is only expected when auto-answer did the accepting.
        EXPECT_EQ(std::count(rig.monitor.begin(), rig.monitor.end(), "Accept failure"),
                  autoAnswer ? 1 : 0);
        TFakeSession next(8);
        // After the failure, a new offer is taken rather than refused as busy.
        EXPECT_FALSE(rig.Offer(next));  // the line is free again
    }
}

TEST(CallControl, AudioThatCannotStartEndsTheAcceptedCall) {
    TCallRig rig;
    rig.Reach(5);
    rig.controller.PlayResult = false;
    // With PlayResult false, the accept itself goes out but is followed by CloseCall; the sound
    // panel is opened once and the call ends without a tick.
    EXPECT_FALSE(rig.control.AcceptIncomingCall());
    EXPECT_EQ(Joined(rig.signalling.Commands), "AcceptCall 7|CloseCall 7");
    EXPECT_TRUE(Has(rig.logs, "Audio start failure. Cannot accept call"));
    EXPECT_EQ(rig.host.SoundPanelOpened, 1);
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    EXPECT_FALSE(rig.incoming.IsLinked());
}

TEST(CallControl, FailedTerminateStillEndsTheCallHere) {
    for (uint8_t status : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(std::to_string(status));
        TCallRig rig;
        rig.Reach(status);
        rig.signalling.CloseResult = false;
        rig.signalling.RejectResult = false;
        // The close or reject command fails, yet the status drops to 0 at once and the success
        // lines ("Call closed", "Rejected") are not shown.
        EXPECT_FALSE(rig.control.TerminateCall());
        EXPECT_EQ(rig.control.GetCallStatus(), 0);
        EXPECT_FALSE(Has(rig.monitor, "Call closed"));
        EXPECT_FALSE(Has(rig.monitor, "Rejected"));
        rig.Tick();
        EXPECT_TRUE(rig.control.IsIdleAndClean());
        // Read directly instead of through IsLinked, which works for either session.
        EXPECT_FALSE(rig.SessionOf(status)->OnData);
        TFakeSession next(8);
        EXPECT_FALSE(rig.Offer(next));
    }
}

TEST(CallControl, TheTickAfterAnEndedCallCleansUp) {
    struct TCase {
        uint8_t Status;
        bool StopsRing;
    };
    for (const TCase& c : std::vector<TCase>{{5, true}, {6, false}}) {
        SCOPED_TRACE(std::to_string(c.Status));
        TCallRig rig;
        rig.Reach(c.Status);
        rig.Tick();  // the tick has seen the status
        // Only an active call has linked its session; a ringing one has not yet.
        const bool wasLinked = rig.incoming.IsLinked();
        EXPECT_EQ(wasLinked, c.Status == 6);
        rig.control.ProcessCallDisconnected(&rig.incoming);
        // Unlinked on the SIP thread: the interface may free the session right after.
        EXPECT_FALSE(rig.incoming.IsLinked());
        rig.Drain();
        EXPECT_EQ(rig.control.GetCallStatus(), 0);
        // Status 0 alone is not enough: the clean-up still waits for the status step.
        EXPECT_FALSE(rig.control.IsIdleAndClean());
        EXPECT_TRUE(Has(rig.logs, "Call disconnect received from 201 - call status: " +
                                      TCallControl::StatusName(c.Status)));
        rig.controller.Calls.clear();
        // Called without a drain, so the recorded calls come only from the clean-up.
        rig.control.CheckCallStatus();
        EXPECT_TRUE(Has(rig.logs, "Call close transition detected."));
        // "Ring " is only expected when the ended call was still ringing.
        EXPECT_EQ(Has(rig.controller.Calls, "Ring "), c.StopsRing);
        EXPECT_TRUE(Has(rig.controller.Calls, "StopPlay"));
        EXPECT_TRUE(Has(rig.controller.Calls, "StopRec"));
        EXPECT_EQ(rig.controller.GetState(), 0);
        EXPECT_FALSE(rig.host.IncomingVisible);
        EXPECT_TRUE(rig.control.GetRemoteSdp().empty());
        EXPECT_TRUE(rig.control.IsIdleAndClean());
    }
}

TEST(CallControl, IncomingCallsAreRefusedAsBusyWhenTheyCannotBeTaken) {
    struct TCase {
        const char* Name;
        std::function<void(TCallRig&)> Before;
        bool RefusedAtOnce;
        std::string Commands;  // after the tick
    };
    // RefusedAtOnce is the refuse flag set on the calling thread. Commands are what the tick then
    // sends: the pending dial still goes out, the queued offer still rings, and a refusal made on
    // the main thread shows as "RejectCall 99 3".
    const std::vector<TCase> cases = {
        {"a call in progress", [](TCallRig& rig) { rig.Reach(6); }, true, ""},
        {"a call ringing", [](TCallRig& rig) { rig.Reach(5); }, true, ""},
        {"a call being placed", [](TCallRig& rig) { rig.Reach(2); }, true, ""},
        {"a dial request waiting", [](TCallRig& rig) { rig.Reach(1); }, true, "SendCall 300"},
        {"an offer already queued", [](TCallRig& rig) { ASSERT_FALSE(rig.Offer(rig.incoming)); },
         true, "SendRinging 7"},
        {"no audio device", [](TCallRig& rig) { rig.control.SetController(nullptr); }, true, ""},
        {"no SIP interface", [](TCallRig& rig) { rig.control.SetSignalling(nullptr); }, true, ""},
        // Not running is only known on the main thread: refused when the inbox is drained.
        {"not running", [](TCallRig& rig) { rig.running = false; }, false, "RejectCall 99 3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCallRig rig;
        c.Before(rig);
        const uint8_t status = rig.control.GetCallStatus();
        EXPECT_EQ(rig.Offer(rig.other), c.RefusedAtOnce);
        rig.Tick();
        EXPECT_EQ(Joined(rig.signalling.Commands), c.Commands);
        // In no case does the refused offer become the current call.
        EXPECT_NE(rig.control.GetCallId(), kOtherId);
        // The late refusal leaves the control exactly as it was before the offer.
        if (!c.RefusedAtOnce) {
            EXPECT_EQ(rig.control.GetCallStatus(), status);
            EXPECT_TRUE(rig.control.IsIdleAndClean());
        }
    }
}

// The previous call's report and the new offer wait in the inbox together; the tick ends
// and cleans up the first before it takes the second, instead of a SIP thread sleeping
// and then writing over a call still being cleaned up.
TEST(CallControl, AnOfferRightAfterACallEndedWaitsForItsCleanUp) {
    TCallRig rig;
    rig.Reach(6);
    // The report is only posted; the inbox has not been drained yet.
    rig.control.ProcessCallDisconnected(&rig.incoming);
    TFakeSession next(8);
    // The new offer is not refused while the previous call's report is still pending.
    ASSERT_FALSE(rig.Offer(next));
    rig.Tick();
    EXPECT_TRUE(Has(rig.logs, "Call close transition detected."));
    // The clean-up's StopPlay must come before SetState 5, which is the new call's ringing.
    const auto stop =
        std::find(rig.controller.Calls.begin(), rig.controller.Calls.end(), "StopPlay");
    const auto ring =
        std::find(rig.controller.Calls.begin(), rig.controller.Calls.end(), "SetState 5");
    EXPECT_LT(stop, ring);
    EXPECT_EQ(rig.control.GetCallStatus(), 5);
    EXPECT_EQ(rig.control.GetCallId(), 8);
    EXPECT_EQ(Joined(rig.signalling.Commands), "SendRinging 8");
    EXPECT_FALSE(rig.incoming.IsLinked());
    EXPECT_TRUE(rig.host.IncomingVisible);
}

TEST(CallControl, ACallerWhoGivesUpBeforeTheTickNeverRings) {
    TCallRig rig;
    ASSERT_FALSE(rig.Offer(rig.incoming));
    // The disconnect is posted behind the offer, so both are applied in one drain before any
    // ringing step.
    rig.control.ProcessCallDisconnected(&rig.incoming);
    rig.Tick();
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    EXPECT_EQ(Joined(rig.signalling.Commands), "");
    EXPECT_FALSE(rig.host.IncomingVisible);
    EXPECT_TRUE(rig.control.IsIdleAndClean());
}

TEST(CallControl, StalledRecordingEndsTheCallAfter24TicksAndResets) {
    TCallRig rig;
    rig.Reach(6);
    rig.Tick();  // the first tick of the call takes the count as it is
    for (int tick = 1; tick <= 10; ++tick)
        rig.Tick();
    // Frames stays 0, so each of the 10 ticks after the first logs the lock once.
    EXPECT_EQ(rig.LogsStarting("Audio recording lock detected."), 10);
    // A new frame starts the countdown again.
    rig.controller.Frames = 5;
    rig.Tick();
    // A change in the frame count resets the countdown to its full value.
    EXPECT_EQ(rig.control.GetRecordLockCountdown(), TCallControl::kRecordLockTicks);
    rig.logs.clear();
    // 23 further stalled ticks log counters 22 down to 0 only after the next tick; until then no
    // reset is requested and the call stays active.
    for (int tick = 1; tick < TCallControl::kRecordLockTicks; ++tick)
        rig.Tick();
    EXPECT_EQ(rig.resets, 0);
    EXPECT_EQ(rig.control.GetCallStatus(), 6);
    rig.Tick();
    // In all, 24 log lines, counters 23 to 0; at 0 the call is closed and one device reset is
    // requested.
    EXPECT_EQ(rig.LogsStarting("Audio recording lock detected."), 24);
    EXPECT_EQ(rig.logs.front(), "Audio recording lock detected. Countdown counter: 23");
    EXPECT_EQ(rig.logs[23], "Audio recording lock detected. Countdown counter: 0");
    EXPECT_EQ(rig.logs[24], "Final lock. Closing call and resetting devices.");
    EXPECT_EQ(Joined(rig.signalling.Commands), "CloseCall 7");
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    EXPECT_EQ(rig.resets, 1);
}

// The countdown used to carry over into the next call, which could then end within a tick.
TEST(CallControl, EachActiveCallStartsAFreshRecordLockCountdown) {
    TCallRig rig;
    rig.Reach(6);
    for (int tick = 0; tick <= 20; ++tick)
        rig.Tick();
    // The first tick takes the count and the next 20 each lower it by one, so 24 becomes 4.
    ASSERT_EQ(rig.control.GetRecordLockCountdown(), 4);
    ASSERT_TRUE(rig.control.TerminateCall());
    rig.Tick();
    // The next call, outgoing this time.
    rig.control.Dial("300");
    rig.Tick();
    rig.control.ProcessCallAccepted(&rig.signalling.Outgoing, kOfferSdp);
    rig.Drain();
    ASSERT_EQ(rig.control.GetCallStatus(), 6);
    // Reaching status 6 again restores the full countdown instead of keeping 4.
    EXPECT_EQ(rig.control.GetRecordLockCountdown(), TCallControl::kRecordLockTicks);
    // 24 ticks are one short of ending it, since the first tick of the call only takes the count.
    for (int tick = 0; tick < TCallControl::kRecordLockTicks; ++tick)
        rig.Tick();
    EXPECT_EQ(rig.control.GetCallStatus(), 6);
    EXPECT_EQ(rig.resets, 0);
}

TEST(CallControl, ProgressPlaysEarlyMediaOrTheRingBack) {
    struct TCase {
        std::string Sdp;
        std::string Audio;
        bool Linked;
        int32_t TelephoneEvent;
    };
    // Without SDP, only the ring-back tone plays and the session stays unlinked with no
    // telephone-event; with SDP, audio starts on payload 8, the session is linked, and 101 is
    // taken from the SDP.
    const std::vector<TCase> cases = {
        {"", "SetState 3|PlayFreeTone", false, -1},
        {kOfferSdp, "SetState 3|StartPlay 8 1 60|StartRec 8", true, 101},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sdp.empty() ? "no SDP" : "SDP");
        TCallRig rig;
        rig.Reach(2);
        rig.control.ProcessCallProgress(&rig.signalling.Outgoing, c.Sdp);
        EXPECT_EQ(rig.control.GetCallStatus(), 2);  // only the tick's inbox changes it
        rig.Drain();
        EXPECT_EQ(rig.control.GetCallStatus(), 3);
        EXPECT_EQ(Joined(rig.controller.Calls), c.Audio);
        EXPECT_EQ(rig.signalling.Outgoing.IsLinked(), c.Linked);
        EXPECT_EQ(rig.controller.GetTelephoneEventType(), c.TelephoneEvent);
        EXPECT_EQ(rig.control.GetRemoteSdp(), c.Sdp);
        // The log names the dialled number with the status before the report (calling).
        EXPECT_TRUE(Has(rig.logs, "Call progress received from 300 - call status: calling"));
    }
}

TEST(CallControl, AnsweredOutgoingCallStartsAudioAndARejectedOneStopsItAtOnce) {
    TCallRig rig;
    rig.Reach(2);
    rig.control.ProcessCallProgress(&rig.signalling.Outgoing, kOfferSdp);
    rig.Drain();
    ASSERT_TRUE(rig.signalling.Outgoing.IsLinked());
    rig.control.ProcessCallRejected(&rig.signalling.Outgoing, 3);
    // Unlinked already on the reporting thread, before the drain.
    EXPECT_FALSE(rig.signalling.Outgoing.IsLinked());
    rig.controller.Calls.clear();
    rig.Drain();
    // The early-media audio is stopped in the drain, so the call is idle and clean without a
    // clean-up tick.
    EXPECT_EQ(Joined(rig.controller.Calls), "SetState 0|StopPlay|StopRec");
    EXPECT_TRUE(rig.control.IsIdleAndClean());  // no clean-up tick needed
    EXPECT_TRUE(Has(rig.logs, "Call reject received from 300 - call status: early"));

    // A second call on the same rig, answered directly, starts audio and links the session again.
    rig.control.Dial("301");
    rig.Tick();
    rig.controller.Calls.clear();
    rig.control.ProcessCallAccepted(&rig.signalling.Outgoing, kOfferSdp);
    rig.Drain();
    EXPECT_EQ(Joined(rig.controller.Calls), "SetState 6|StartPlay 8 1 60|StartRec 8");
    EXPECT_TRUE(rig.signalling.Outgoing.IsLinked());
}

TEST(CallControl, AReOfferRestartsAudioAndAHoldWaitsLonger) {
    struct TCase {
        std::string Sdp;
        std::string Play;
        std::string Log;
    };
    // A sendrecv re-offer restarts play with the usual 60 s timeout and media type 0; the inactive
    // hold SDP uses 7200 s and media type 3.
    const std::vector<TCase> cases = {
        {kOfferSdp, "StartPlay 8 1 60", "New media codec: 8 mediaType:0"},
        {kHoldSdp, "StartPlay 8 1 7200", "New media codec: 8 mediaType:3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Play);
        TCallRig rig;
        rig.Reach(6);
        // Cleared first, so the check below shows that the re-offer sets it again to 101.
        rig.controller.SetTelephoneEventType(-1);
        rig.control.ProcessMediaChange(&rig.incoming, c.Sdp);
        rig.Drain();
        EXPECT_EQ(Joined(rig.controller.Calls), c.Play + "|StartRec 8");
        EXPECT_TRUE(Has(rig.logs, c.Log));
        EXPECT_EQ(Joined(rig.signalling.Commands), "AcceptMediaChange 7");
        // The accept carries an answer SDP with an audio line.
        EXPECT_NE(rig.signalling.LastSdp.find("m=audio"), std::string::npos);
        EXPECT_EQ(rig.controller.GetTelephoneEventType(), 101);
        EXPECT_EQ(rig.control.GetRemoteSdp(), c.Sdp);
    }
}

TEST(CallControl, ClickToDialPlacesTheCallOnTheNextTick) {
    TCallRig rig;
    // The request is posted and does nothing until the inbox is drained.
    rig.control.ProcessClickToDial("555");
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    rig.Drain();
    EXPECT_EQ(rig.control.GetCallStatus(), 1);
    EXPECT_EQ(Joined(rig.monitor), "Click to dial event - Number to call 555");
    // Called without a drain; the status step places the call and takes the outgoing session's id
    // (9).
    rig.control.CheckCallStatus();
    EXPECT_EQ(rig.control.GetCallStatus(), 2);
    EXPECT_EQ(rig.control.GetCallId(), TFakeSignalling::kOutgoingId);
    EXPECT_NE(rig.control.GetLocalSdp().find("a=rtpmap:101 telephone-event/8000"),
              std::string::npos);
    // The log text is matched as is, double space included.
    EXPECT_TRUE(Has(rig.logs, "Calling number  555...."));

    // Busy: the request is dropped and the call goes on.
    rig.control.ProcessClickToDial("556");
    rig.Tick();
    EXPECT_EQ(rig.control.GetCallNumber(), "555");
    EXPECT_TRUE(Has(rig.logs, "Click to dial ignored: a call is in progress"));
}

TEST(CallControl, AFailedSendCallReturnsToIdle) {
    TCallRig rig;
    rig.signalling.SendCallResult = false;
    rig.control.Dial("555");
    rig.Tick();
    // A null session from SendCall takes the call back to 0, clears the number and shows the
    // interface's error text.
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    EXPECT_EQ(rig.control.GetCallNumber(), "");
    EXPECT_TRUE(Has(rig.monitor, "send call to 555 failed"));
    EXPECT_TRUE(Has(rig.logs, "SendCall to 555 failed: no route"));
    EXPECT_TRUE(rig.control.IsIdleAndClean());
}

TEST(CallControl, DialIsRefusedWhileBusyOrNotRunning) {
    TCallRig rig;
    rig.running = false;
    // While not running, the dial request is not even queued.
    rig.control.Dial("555");
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    rig.running = true;
    rig.Reach(5);
    rig.control.Dial("555");
    EXPECT_EQ(rig.control.GetCallStatus(), 5);
    EXPECT_EQ(Joined(rig.monitor), "Cannot call 555: a call is in progress");
}

TEST(CallControl, DtmfDigitsGoToTheController) {
    TCallRig rig;
    for (int32_t digit : {-1, 0, 9, 10, 11, 12})
        rig.control.SendDtmf(digit);
    // Only the shown values 0 to 11 are forwarded; -1 and 12 are dropped without a call.
    EXPECT_EQ(Joined(rig.controller.Calls), "SendDigit 0|SendDigit 9|SendDigit 10|SendDigit 11");
}

TEST(CallControl, TheTickReportsEachCheck) {
    TCallRig rig;
    rig.Tick();
    rig.Tick();
    // The callback fires once per CheckCallStatus.
    EXPECT_EQ(rig.checked, 2);
}

// Installed on the real SIP interface, the handlers reach the control; removing them while
// a call is linked unlinks it and ends the call here, since no report will come any more.
TEST(CallControl, HandlersOnTheSipInterface) {
    TCallRig rig;
    // The real interface, used only as a holder of the handler members.
    CUASIPInterface sip(1);
    rig.control.InstallHandlers(sip);
    ASSERT_TRUE(sip.OnIncomingCall && sip.OnClickToDial && sip.OnCallProgress &&
                sip.OnCallAccepted && sip.OnCallRejected && sip.OnCallDisconnected &&
                sip.OnCallMediaChange);
    // Starts true, so the check shows that the handler set it to false.
    bool refuse = true;
    sip.OnIncomingCall(&rig.incoming, "201", refuse, false, kOfferSdp, "Alice");
    EXPECT_FALSE(refuse);
    rig.Tick();
    ASSERT_TRUE(rig.control.AcceptIncomingCall());
    ASSERT_TRUE(rig.incoming.IsLinked());
    // Removing the handlers while the session is linked unlinks it and ends the call at once.
    rig.control.RemoveHandlers(sip);
    EXPECT_FALSE(sip.OnIncomingCall || sip.OnClickToDial || sip.OnCallProgress ||
                 sip.OnCallAccepted || sip.OnCallRejected || sip.OnCallDisconnected ||
                 sip.OnCallMediaChange);
    EXPECT_FALSE(rig.incoming.IsLinked());
    EXPECT_EQ(rig.control.GetCallStatus(), 0);
    EXPECT_TRUE(rig.control.IsIdleAndClean());
    EXPECT_EQ(rig.controller.GetState(), 0);
}

TEST(CallControl, StatusNames) {
    const std::vector<std::pair<uint8_t, std::string>> cases = {
        {0, "idle"},    {1, "Unknown"}, {2, "calling"},    {3, "early"},   {4, "incoming"},
        {5, "ringing"}, {6, "active"},  {7, "terminated"}, {8, "Unknown"}, {255, "Unknown"}};
    for (const auto& [status, name] : cases)
        EXPECT_EQ(TCallControl::StatusName(status), name);
}

TEST(CallControl, TelephoneEventPayloadOfAnSdp) {
    // Spaces around the payload number are accepted; a non-numeric or missing number, an extra
    // token before the encoding name, or a number too large for the type gives -1.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {kOfferSdp, 101},
        {"m=audio 4000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", -1},
        {"", -1},
        {"a=rtpmap: 96  telephone-event/8000", 96},
        {"a=rtpmap:xx telephone-event/8000", -1},
        {"a=rtpmap:101 x telephone-event/8000", -1},
        {"a=rtpmap: telephone-event/8000", -1},
        {"a=rtpmap:99999999999 telephone-event/8000", -1},
        // The first occurrence counts.
        {"a=rtpmap:100 telephone-event/16000\r\na=rtpmap:101 telephone-event/8000", 100},
    };
    for (const auto& [sdp, payload] : cases) {
        SCOPED_TRACE(sdp);
        EXPECT_EQ(TCallControl::TelephoneEventPayload(sdp), payload);
    }
}

}  // namespace
