// `vidiv --headless` as a process: its monitor lines on standard output, the mailslot
// command "CLOSE" (sent with `vidiv --send`) and SIGTERM/SIGINT ending it in order within
// 3 s, a second instance ending at once, and the power events of a logind stand-in on a
// private bus (the delay inhibitor taken, released after PrepareForSleep(true), taken
// again after waking). No configuration and, on a test machine, no sound device: the
// program waits in its error state, where all of this must still work. Registration and
// calls are left to the LAN tests.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registration/T_ChildProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous for a busy machine; the limits the program promises are checked separately.
constexpr auto kStartLimit = 20s;

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

bool WaitForCount(const TChildProcess& child, const std::string& what, size_t count,
                  std::chrono::milliseconds limit) {
    return WaitUntil([&] { return CountOf(child.Text(), what) >= count; }, limit);
}

// A private home for each test: runtime, configuration and state folders, and a bus
// address that leads nowhere unless the test starts its own bus.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vidiv-headless-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FDir = pattern;
        for (const char* folder : {"run", "config", "state"})
            fs::create_directories(FDir / folder);
        fs::permissions(FDir / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (FDir / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (FDir / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (FDir / "state").c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (FDir / "no-bus").string()).c_str(), 1);
    }
    void TearDown() override {
        FProgram.reset();
        FStandIn.reset();
        FBus.reset();
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }

    std::string Path(const std::string& name) const { return (FDir / name).string(); }

    // Starts the program and waits for its first step's monitor line.
    void StartProgram() {
        FProgram = std::make_unique<TChildProcess>(
            std::vector<std::string>{VIDIV_PROGRAM, "--headless"}, Path("vidiv.out"));
        ASSERT_TRUE(FProgram->Started());
        ASSERT_TRUE(WaitForCount(*FProgram, "|Init HW ...", 1, kStartLimit)) << FProgram->Text();
    }

    int Send(const std::string& text) {
        const std::string command =
            std::string(VIDIV_PROGRAM) + " --send '" + text + "' >" + Path("send.out") + " 2>&1";
        return WEXITSTATUS(std::system(command.c_str()));
    }

    // A bus of the test's own with the logind stand-in on it, used as the system bus.
    void StartBus() {
        const std::string socket = Path("bus");
        std::ofstream(Path("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        FBus = std::make_unique<TChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork",
                                     "--config-file=" + Path("bus.conf")},
            Path("bus.out"));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket); }, kStartLimit)) << FBus->Text();
        FBusAddress = "unix:path=" + socket;
        FStandIn = std::make_unique<TChildProcess>(
            std::vector<std::string>{VIDIV_LOGIND_STANDIN, FBusAddress}, Path("standin.out"));
        ASSERT_TRUE(WaitForCount(*FStandIn, "ready", 1, kStartLimit)) << FStandIn->Text();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", FBusAddress.c_str(), 1);
    }

    void Emit(const std::string& signal, bool starting) {
        const std::string command =
            "dbus-send --bus=" + FBusAddress +
            " --type=method_call --print-reply --dest=org.freedesktop.login1 "
            "/org/freedesktop/login1 org.freedesktop.login1.Manager.EmitForTest string:" +
            signal + (starting ? " boolean:true" : " boolean:false") + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string LogText() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(FDir / "state" / "Sonivert" / "log"))
            text += ReadText(entry.path().string());
        return text;
    }

    fs::path FDir;
    std::string FBusAddress;
    std::unique_ptr<TChildProcess> FBus;
    std::unique_ptr<TChildProcess> FStandIn;
    std::unique_ptr<TChildProcess> FProgram;
};

TEST_F(HeadlessTest, CloseThroughTheMailslotEndsTheProgramInOrder) {
    StartProgram();
    const std::string socket = Path("run/ua_sonivert");
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Not a command: ignored, the program keeps running (and says why in its log).
    EXPECT_EQ(Send("close"), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return LogText().find("unknown command \"close\"") != std::string::npos; },
                  kStartLimit));
    EXPECT_FALSE(FProgram->WaitForExit(0ms));

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(Send("CLOSE"), 0);
    ASSERT_TRUE(FProgram->WaitForExit(10s)) << FProgram->Text();
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("CLOSE to exit: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 3s);
    EXPECT_NE(FProgram->Text().find("|User agent shut down started ..."), std::string::npos);
    EXPECT_NE(LogText().find("srv_shut_down begin. Type: 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));  // removed on the way out

    // Nobody listens now: the sender says so.
    EXPECT_EQ(Send("CLOSE"), 1);
    EXPECT_NE(ReadText(Path("send.out")).find("no running instance"), std::string::npos);
}

TEST_F(HeadlessTest, AnotherUsersCloseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    StartProgram();
    // Open the way to the socket, so that only the program's own check stands between
    // another user and the command.
    fs::permissions(FDir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    fs::permissions(FDir / "run", fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
    ASSERT_EQ(::chmod(Path("run/ua_sonivert").c_str(), 0666), 0);
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                std::string(VIDIV_PROGRAM) + " --send CLOSE >" + Path("send.out") +
                                " 2>&1";
    ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0) << ReadText(Path("send.out"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return LogText().find(
                       "Mailslot: message from user 65534 "
                       "refused") != std::string::npos;
        },
        kStartLimit))
        << LogText();
    EXPECT_FALSE(FProgram->WaitForExit(0ms));
    EXPECT_EQ(Send("CLOSE"), 0);
    EXPECT_TRUE(FProgram->WaitForExit(10s));
}

TEST_F(HeadlessTest, ASecondInstanceEndsAtOnce) {
    StartProgram();
    TChildProcess second({VIDIV_PROGRAM, "--headless"}, Path("second.out"));
    ASSERT_TRUE(second.WaitForExit(5s));
    EXPECT_EQ(second.Text(), "");  // silently, before opening anything
    EXPECT_FALSE(FProgram->WaitForExit(0ms));
    // The first one's mailslot is untouched and still answers.
    EXPECT_EQ(Send("CLOSE"), 0);
    EXPECT_TRUE(FProgram->WaitForExit(10s));
}

TEST_F(HeadlessTest, SignalsEndTheProgramLikeExit) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        StartProgram();
        const auto sent = std::chrono::steady_clock::now();
        FProgram->Signal(number);
        ASSERT_TRUE(FProgram->WaitForExit(10s)) << FProgram->Text();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
        EXPECT_NE(FProgram->Text().find("|User agent shut down started ..."), std::string::npos);
        EXPECT_NE(LogText().find(number == SIGTERM ? "Shutting down on SIGTERM..."
                                                   : "Shutting down on SIGINT..."),
                  std::string::npos);
    }
}

TEST_F(HeadlessTest, SleepReleasesTheInhibitorAndWakingTakesItAgain) {
    StartBus();
    StartProgram();
    ASSERT_TRUE(WaitForCount(*FStandIn, "inhibit taken: sleep:shutdown delay", 1, kStartLimit))
        << FStandIn->Text();

    const auto slept = std::chrono::steady_clock::now();
    Emit("PrepareForSleep", true);
    ASSERT_TRUE(WaitForCount(*FStandIn, "inhibit released", 1, 10s)) << FStandIn->Text();
    EXPECT_LT(std::chrono::steady_clock::now() - slept, 4500ms);
    EXPECT_TRUE(WaitForCount(*FProgram, "|User agent shut down started ...", 1, kStartLimit));
    EXPECT_TRUE(
        WaitUntil([&] { return LogText().find("Suspend from Windows End") != std::string::npos; },
                  kStartLimit))
        << LogText();

    Emit("PrepareForSleep", false);
    EXPECT_TRUE(WaitForCount(*FStandIn, "inhibit taken: sleep:shutdown delay", 2, kStartLimit))
        << FStandIn->Text();
    EXPECT_TRUE(WaitUntil([&] { return LogText().find("PC Wakeup...") != std::string::npos; },
                          kStartLimit));
    EXPECT_FALSE(FProgram->WaitForExit(0ms));

    // Ending the program releases the inhibitor with it.
    EXPECT_EQ(Send("CLOSE"), 0);
    EXPECT_TRUE(FProgram->WaitForExit(10s));
    EXPECT_TRUE(WaitForCount(*FStandIn, "inhibit released", 2, kStartLimit)) << FStandIn->Text();
}

TEST_F(HeadlessTest, WithoutABusTheProgramRunsNormally) {
    StartProgram();  // the fixture's bus address leads nowhere
    EXPECT_TRUE(WaitUntil(
        [&] { return LogText().find("Power: no system bus") != std::string::npos; }, kStartLimit));
    EXPECT_EQ(Send("CLOSE"), 0);
    EXPECT_TRUE(FProgram->WaitForExit(10s));
}

}  // namespace
