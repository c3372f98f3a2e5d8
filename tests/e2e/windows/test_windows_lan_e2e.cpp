// `vidiv` with its windows, as a user runs it on a desktop, on the calls LAN (kamailio as
// PBX, baresip 202 as the far end, PulseAudio for the sound devices) under an X display of
// the test's own with no tray host and no window manager: it registers, an incoming call
// shows the pop-up 40 px inside the top-right corner of the screen, a click on its Accept
// button (xdotool, as a user's mouse) answers the call, and "CLOSE" ends the call and the
// program. What the widgets do on their own is left to the widget tests, the call flows and
// the mailslot commands to test_headless_lan_e2e. Needs root, Xvfb and xdotool; skipped without
// them.

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_CallLan.h"
#include "headless/T_HeadlessUa.h"

using namespace std::chrono_literals;

namespace {

// Generous for a busy machine.
constexpr auto kLimit = 20s;
constexpr const char* kSettingsTitle = "VIDIV options and settings";
constexpr const char* kPopupTitle = "LaFormAccettazione";
constexpr int kPopupMargin = 40;

// `xdotool getwindowgeometry --shell` and `getdisplaygeometry --shell` as numbers by name.
std::map<std::string, int> ShellValues(const std::string& text) {
    std::map<std::string, int> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    return values;
}

class WindowsLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = TCallLan::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        for (const char* tool : {"Xvfb", "xdotool"})
            if (!TCallLan::Output(std::string("command -v ") + tool))
                GTEST_SKIP() << tool << " is not installed";
        std::string error;
        ASSERT_TRUE(FLan.Start(error)) << error;
        // From here on this thread, and so every program it starts, is in the user
        // agent's namespace: the X server too, whose abstract socket is per namespace.
        ASSERT_TRUE(FLan.StartPulse(error)) << error;
        // Folders, configuration and `vidiv --send` are the headless program's; only the
        // start differs.
        FUa = std::make_unique<THeadlessUa>(FLan.Dir() + "/vidiv");
        ASSERT_TRUE(StartDisplay());
    }
    void TearDown() override {
        FProgram.reset();
        FUa.reset();
        FDisplay.reset();
    }

    // An X server on a display number of its own choosing, so that runs do not collide;
    // this process's environment points at it, and at no session bus, so that no tray
    // host or desktop of the machine's takes part.
    bool StartDisplay() {
        const std::string number = FLan.Dir() + "/display";
        FDisplay = std::make_unique<TChildProcess>(
            std::vector<std::string>{"sh", "-c",
                                     "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp "
                                     "3>" +
                                         number},
            FLan.Dir() + "/xvfb.log");
        if (!FDisplay->Started() ||
            !WaitUntil([&] { return ReadText(number).find('\n') != std::string::npos; }, kLimit)) {
            ADD_FAILURE() << "Xvfb did not start: " << FDisplay->Text();
            return false;
        }
        const std::string display = ReadText(number);
        ::setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + FLan.Dir() + "/no-bus").c_str(), 1);
        return true;
    }

    // The program with its windows; its output (not its monitor, which only the window
    // shows) in the headless program's output file.
    bool StartProgram() {
        FProgram =
            std::make_unique<TChildProcess>(std::vector<std::string>{VIDIV_PROGRAM}, FUa->Output());
        return FProgram->Started();
    }
    std::string Diagnostics() const {
        return "--- program output\n" + (FProgram ? FProgram->Text() : "") + "--- log\n" +
               FUa->LogText();
    }

    // The id of the shown window titled exactly `title`, waited for up to `limit`.
    std::optional<std::string> WaitForWindow(const std::string& title,
                                             std::chrono::milliseconds limit) const {
        std::optional<std::string> window;
        WaitUntil(
            [&] {
                const auto found =
                    TCallLan::Output("xdotool search --onlyvisible --name '^" + title + "$'");
                if (found && !found->empty()) window = found->substr(0, found->find('\n'));
                return window.has_value();
            },
            limit);
        return window;
    }
    bool WindowShown(const std::string& title) const {
        const auto found =
            TCallLan::Output("xdotool search --onlyvisible --name '^" + title + "$'");
        return found && !found->empty();
    }

    bool HasContact() const {
        return FLan.Kamcmd("ul.dump").value_or("").find(
                   std::string("sip:201@") + TCallLan::kUaAddress + ":") != std::string::npos;
    }
    // Replies `status` to `method` the user agent sent, in the capture.
    int CountReplies(const std::string& status, const std::string& method) {
        if (!FLan.SyncCapture()) return -1;
        int count = 0;
        for (const TSipMessage& message : FLan.SipMessages())
            if (message.Source == TCallLan::kUaAddress && message.Status == status &&
                message.CSeqMethod == method)
                ++count;
        return count;
    }

    TCallLan FLan;
    std::unique_ptr<TChildProcess> FDisplay;
    std::unique_ptr<THeadlessUa> FUa;
    std::unique_ptr<TChildProcess> FProgram;
};

TEST_F(WindowsLanTest, PopupAtTheTopRightCornerAnswersTheCallOnAClickAndCloseEndsIt) {
    std::string error;
    TBaresip* far = FLan.StartFarEnd("PCMU", 700, error);
    ASSERT_NE(far, nullptr) << error;
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(WaitForWindow(kSettingsTitle, kLimit)) << Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return HasContact(); }, kLimit)) << Diagnostics();
    EXPECT_FALSE(WindowShown(kPopupTitle)) << "pop-up shown with no call";

    ASSERT_TRUE(FLan.FarEndDial("201"));
    const std::optional<std::string> popup = WaitForWindow(kPopupTitle, kLimit);
    ASSERT_TRUE(popup) << Diagnostics() << far->Log();
    EXPECT_GE(CountReplies("180", "INVITE"), 1);

    // Its place: the display has no window manager, so no panels and no frames, and the
    // available area is the whole screen.
    const auto screen =
        ShellValues(TCallLan::Output("xdotool getdisplaygeometry --shell").value_or(""));
    ASSERT_GT(screen.count("WIDTH"), 0u) << "no screen size from xdotool";
    std::map<std::string, int> window;
    // Placed again once shown (when the frame's width is known): wait for it to settle.
    const bool placed = WaitUntil(
        [&] {
            window = ShellValues(
                TCallLan::Output("xdotool getwindowgeometry --shell " + *popup).value_or(""));
            return window["X"] + window["WIDTH"] == screen.at("WIDTH") - kPopupMargin &&
                   window["Y"] == kPopupMargin;
        },
        5s);
    EXPECT_TRUE(placed) << "pop-up at " << window["X"] << "," << window["Y"] << " size "
                        << window["WIDTH"] << "x" << window["HEIGHT"] << " on a "
                        << screen.at("WIDTH") << "x" << screen.at("HEIGHT") << " screen";
    ASSERT_GT(window["WIDTH"], 0);
    EXPECT_EQ(far->Established(), 0) << "answered before the click";

    // Accept is the first of three equal buttons across the bottom of the pop-up, under
    // the layout's margin of about 10 px: the middle of the left sixth, 25 px up from the
    // bottom edge, is inside it for any usual style and font.
    const int x = window["X"] + window["WIDTH"] / 6;
    const int y = window["Y"] + window["HEIGHT"] - 25;
    ASSERT_TRUE(TCallLan::Output("xdotool mousemove --sync " + std::to_string(x) + " " +
                                 std::to_string(y) + " click 1"));
    ASSERT_TRUE(WaitUntil([&] { return far->Established() == 1; }, kLimit))
        << Diagnostics() << far->Log();
    EXPECT_GE(CountReplies("200", "INVITE"), 1) << "the call was not answered with 200";
    EXPECT_TRUE(WaitUntil([&] { return !WindowShown(kPopupTitle); }, kLimit))
        << "pop-up still shown after Accept";

    // CLOSE during the call ends the call first, then the program, unregistering on its way
    // out: the far end must not be left holding the call.
    const int closed = far->Closed();
    ASSERT_EQ(FUa->Send("CLOSE"), 0);
    EXPECT_TRUE(FProgram->WaitForExit(10s)) << Diagnostics();
    EXPECT_FALSE(HasContact()) << "still registered after CLOSE";
    EXPECT_TRUE(WaitUntil([&] { return far->Closed() > closed; }, kLimit))
        << "the far end still holds the call" << far->Log();
}

}  // namespace
