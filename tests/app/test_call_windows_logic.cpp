// The incoming-call window's and the keypad's behaviour without widgets: which call
// operation each button runs and when the window hides, the keypad's digits (buttons and
// keys) and its 14-character line, Escape, and where both windows go on the primary
// monitor, and the headless host that keeps the window's state with nothing drawn. When
// the call control shows or hides the window is left to its own tests.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_HeadlessHost.h"
#include "T_IncomingCallLogic.h"
#include "T_KeypadLogic.h"

namespace {

// Records the call operations and visibility changes the window causes.
struct TCallRecorder {
    std::vector<std::string> Events;
    bool AcceptResult = true;

    TIncomingCallLogic Make() {
        TIncomingCallLogic logic({[this] {
                                      Events.push_back("accept");
                                      return AcceptResult;
                                  },
                                  [this] {
                                      Events.push_back("terminate");
                                      return true;
                                  }});
        logic.OnVisibilityChanged = [this](bool visible) {
            Events.push_back(visible ? "shown" : "hidden");
        };
        return logic;
    }
};

TEST(IncomingCallLogic, ButtonsActOnTheCallAndHide) {
    struct TCase {
        const char* Button;
        bool AcceptResult;
        std::vector<std::string> Expected;
    };
    const std::vector<TCase> cases = {
        {"accept", true, {"shown", "accept", "hidden"}},
        // The call control ends a call it could not accept: nothing is left to answer.
        {"accept", false, {"shown", "accept", "hidden"}},
        {"reject", true, {"shown", "terminate", "hidden"}},
        // Cancel only hides: the call keeps ringing, no call operation runs.
        {"cancel", true, {"shown", "hidden"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Button);
        TCallRecorder recorder;
        recorder.AcceptResult = c.AcceptResult;
        TIncomingCallLogic logic = recorder.Make();
        logic.Show(TIncomingCallLogic::kCaption, "Alice 201");
        const std::string button = c.Button;
        if (button == "accept") logic.Accept();
        if (button == "reject") logic.Reject();
        if (button == "cancel") logic.Cancel();
        EXPECT_EQ(recorder.Events, c.Expected);
        EXPECT_FALSE(logic.IsVisible());
    }
}

TEST(IncomingCallLogic, LabelsAreFilledBeforeShowing) {
    TCallRecorder recorder;
    TIncomingCallLogic logic = recorder.Make();
    EXPECT_FALSE(logic.IsVisible());
    EXPECT_EQ(logic.Label(), TIncomingCallLogic::kPlaceholder);
    logic.Show("INCOMING CALL", "Bob 202");
    EXPECT_TRUE(logic.IsVisible());
    EXPECT_EQ(logic.Caption(), "INCOMING CALL");
    EXPECT_EQ(logic.Label(), "Bob 202");
    // Refilled while showing (a second ringing tick): no second "shown".
    logic.Show("INCOMING CALL", "Bob 202");
    logic.Hide();
    logic.Hide();
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"shown", "hidden"}));
}

TEST(IncomingCallLogic, ButtonsWithoutActionsOnlyHide) {
    TIncomingCallLogic logic({});
    logic.Show("INCOMING CALL", "x");
    logic.Accept();
    EXPECT_FALSE(logic.IsVisible());
    logic.Show("INCOMING CALL", "x");
    logic.Reject();
    EXPECT_FALSE(logic.IsVisible());
}

TEST(CallWindowsPlace, OnThePrimaryMonitor) {
    const std::vector<TMonitorArea> monitors = {
        {0, 0, 1280, 1024, false},
        {1280, 0, 1920, 1080, true},
        {3200, 0, 800, 600, true},  // only the first primary counts
    };
    EXPECT_EQ(TIncomingCallLogic::Place(monitors, 300), (TScreenPoint{1280 + 1920 - 40 - 300, 40}));
    EXPECT_EQ(TKeypadLogic::Place(monitors, 338, 296),
              (TScreenPoint{1280 + 1920 - 338 - 50, 1080 - 296 - 50}));
    const std::vector<TMonitorArea> single = {{0, 0, 1024, 768, true}};
    EXPECT_EQ(TIncomingCallLogic::Place(single, 200), (TScreenPoint{784, 40}));
    EXPECT_EQ(TKeypadLogic::Place(single, 338, 296), (TScreenPoint{636, 422}));
    // No primary: the windows keep their position.
    EXPECT_FALSE(TIncomingCallLogic::Place({{0, 0, 800, 600, false}}, 100).has_value());
    EXPECT_FALSE(TKeypadLogic::Place({}, 338, 296).has_value());
}

// Records what the keypad sends and whether it closed.
struct TKeypadRecorder {
    std::vector<int32_t> Sent;
    int Closed = 0;
    TKeypadLogic Make() {
        return TKeypadLogic(
            {[this](int32_t digit) { Sent.push_back(digit); }, [this] { ++Closed; }});
    }
};

TEST(KeypadLogic, KeysGiveDigits) {
    struct TCase {
        uint32_t Key;
        int32_t Digit;
    };
    const std::vector<TCase> cases = {
        {48, 0},   {53, 5},   {57, 9},  {96, 0},  {101, 5}, {105, 9},  {106, 10}, {187, 10},
        {111, 11}, {222, 11}, {47, -1}, {58, -1}, {95, -1}, {107, -1}, {27, -1},  {0, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Key);
        TKeypadRecorder recorder;
        TKeypadLogic keypad = recorder.Make();
        EXPECT_EQ(keypad.KeyDown(c.Key), c.Digit >= 0);
        if (c.Digit >= 0) {
            EXPECT_EQ(recorder.Sent, std::vector<int32_t>{c.Digit});
            EXPECT_EQ(keypad.Label(), std::string(1, TKeypadLogic::DigitCharacter(c.Digit)));
        } else {
            EXPECT_TRUE(recorder.Sent.empty());
            EXPECT_EQ(keypad.Label(), "");
        }
    }
}

TEST(KeypadLogic, LineKeepsTheLastFourteenDigits) {
    TKeypadRecorder recorder;
    TKeypadLogic keypad = recorder.Make();
    for (int32_t digit = 0; digit < 12; ++digit) {
        keypad.PressDigit(digit);
    }
    EXPECT_EQ(keypad.Label(), "0123456789*#");
    keypad.PressDigit(1);
    keypad.PressDigit(2);
    EXPECT_EQ(keypad.Label(), "0123456789*#12");  // 14: still whole
    keypad.PressDigit(3);
    EXPECT_EQ(keypad.Label(), "123456789*#123");  // 15th drops the first
    EXPECT_EQ(recorder.Sent.size(), 15u);
    // Digits outside the twelve keys send nothing and leave the line alone.
    keypad.PressDigit(12);
    keypad.PressDigit(-1);
    EXPECT_EQ(recorder.Sent.size(), 15u);
    EXPECT_EQ(keypad.Label(), "123456789*#123");
    keypad.OnShow();
    EXPECT_EQ(keypad.Label(), "");
}

TEST(KeypadLogic, EscapeClosesAndEveryCharacterIsConsumed) {
    TKeypadRecorder recorder;
    TKeypadLogic keypad = recorder.Make();
    EXPECT_TRUE(keypad.KeyPress('5'));
    EXPECT_EQ(recorder.Closed, 0);
    EXPECT_TRUE(recorder.Sent.empty());  // digits come from key-down only
    EXPECT_TRUE(keypad.KeyPress(TKeypadLogic::kEscape));
    EXPECT_EQ(recorder.Closed, 1);
}

}  // namespace

namespace {

// The headless runner's host: monitor lines one per line on its output, the timer and the
// end of the program through its hooks, and the incoming-call window's state kept even
// though nothing is drawn (the call control asks whether it shows).
TEST(HeadlessHost, WritesLinesAndForwardsTimerAndQuit) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::vector<int32_t> intervals;
    int quits = 0;
    THeadlessHost host(
        {[&](int32_t milliseconds) { intervals.push_back(milliseconds); }, [&] { ++quits; }}, out);
    host.WriteMonitorLines({"06.54.04|Init HW ...", "06.54.04|Init HW OK"});
    host.WriteMonitorLines({});
    host.SetPollingInterval(10);
    host.SetPollingInterval(250);
    host.Quit();
    std::rewind(out);
    char text[128] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, length), "06.54.04|Init HW ...\n06.54.04|Init HW OK\n");
    EXPECT_EQ(intervals, (std::vector<int32_t>{10, 250}));
    EXPECT_EQ(host.GetPollingInterval(), 250);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(host.IsQuitRequested());

    EXPECT_FALSE(host.IsIncomingCallVisible());
    host.ShowIncomingCall("INCOMING CALL", "Alice 201");
    EXPECT_TRUE(host.IsIncomingCallVisible());
    EXPECT_EQ(host.GetIncomingCall().Label(), "Alice 201");
    host.CloseIncomingCall();
    EXPECT_FALSE(host.IsIncomingCallVisible());
    EXPECT_FALSE(host.IsWindowVisible());
}

}  // namespace
