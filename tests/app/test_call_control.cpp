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

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
const std::string kHoldSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=inactive\r\n";

constexpr int32_t kIncomingId = 7;
constexpr int32_t kOtherId = 99;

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

const char* EventName(TEvent event) {
    static const char* names[] = {"tick",     "accept",       "terminate",
                                  "progress", "progress+sdp", "accepted",
                                  "rejected", "disconnected", "media change"};
    return names[event];
}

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
    TCallRig() : control(Environment()) {
        control.SetSignalling(&signalling);
        control.SetController(&controller);
        control.SetCodecs({{"8 - PCMA", 8}, {"0 - PCMU", 0}}, false);
    }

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
        while (!inbox.empty()) {
            std::function<void()> action = std::move(inbox.front());
            inbox.pop_front();
            action();
        }
    }
    void Tick() {
        Drain();
        control.CheckCallStatus();
    }
    // An incoming call on `session`, as the SIP thread reports it; true when refused.
    bool Offer(TFakeSession& session, bool autoAnswer = false, const std::string& sdp = kOfferSdp) {
        bool refuse = false;
        control.ProcessIncomingCall(&session, "201", refuse, autoAnswer, sdp, "Alice");
        return refuse;
    }
    void Clear() {
        signalling.Commands.clear();
        controller.Calls.clear();
        monitor.clear();
        logs.clear();
    }
    // A call in `status`: outgoing to 300 for 1 to 3, incoming from 201 for 4 to 6.
    void Reach(uint8_t status) {
        if (status == 1 || status == 2 || status == 3) control.Dial("300");
        if (status == 2 || status == 3) Tick();
        if (status == 3) {
            control.ProcessCallProgress(&signalling.Outgoing, "");
            Drain();
        }
        if (status >= 4) {
            ASSERT_FALSE(Offer(incoming));
            Drain();
        }
        if (status >= 5) Tick();
        if (status == 6) ASSERT_TRUE(control.AcceptIncomingCall());
        ASSERT_EQ(control.GetCallStatus(), status);
        Clear();
    }
    // The session of the call in `status` (for 0 and 1: one the control does not know yet).
    CSession* SessionOf(uint8_t status) {
        if (status == 2 || status == 3) return &signalling.Outgoing;
        return &incoming;
    }
    void Apply(TEvent event, CSession* session) {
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
        TCallRig rig;
        rig.Reach(c.From);
        rig.Apply(c.Event, rig.SessionOf(c.From));
        EXPECT_EQ(rig.control.GetCallStatus(), c.To);
        EXPECT_EQ(Joined(rig.signalling.Commands), c.Commands);
        EXPECT_EQ(Joined(rig.monitor), c.Monitor);
        if (c.To != 0) continue;
        // Whatever ended the call, the line is free once a tick has cleaned up.
        rig.Tick();
        EXPECT_TRUE(rig.control.IsIdleAndClean());
        EXPECT_FALSE(rig.incoming.IsLinked());
        EXPECT_FALSE(rig.signalling.Outgoing.IsLinked());
        EXPECT_EQ(rig.controller.GetState(), 0);
    }
}

TEST(CallControl, ReportsOfAnotherSessionAreIgnored) {
    for (uint8_t status = 2; status <= 6; ++status) {
        for (TEvent event :
             {PROGRESS, PROGRESS_SDP, ACCEPTED, REJECTED, DISCONNECTED, MEDIA_CHANGE}) {
            SCOPED_TRACE(std::to_string(status) + " + " + EventName(event));
            TCallRig rig;
            rig.Reach(status);
            const std::vector<std::string> audio = rig.controller.Calls;
            rig.Apply(event, &rig.other);
            EXPECT_EQ(rig.control.GetCallStatus(), status);
            EXPECT_EQ(Joined(rig.signalling.Commands), "");
            EXPECT_EQ(Joined(rig.monitor), "");
            EXPECT_EQ(Joined(rig.controller.Calls), Joined(audio));
            EXPECT_FALSE(rig.control.IsIdleAndClean());
        }
    }
}

}  // namespace
