// Subscriptions over real UDP on 127.0.0.1: sipp subscribes to line 200 of the notifier
// driver and checks each answer on the wire (sipp_subscribe_dialog.xml); this test reports
// line states to the driver between the steps and reads sipp's message log afterwards:
// every NOTIFY body must parse as XML and name the hostile To escaped, two state changes
// before a send give one NOTIFY with the latest state, and each NOTIFY has a higher CSeq.
// A SUBSCRIBE for an unknown event package must get no answer. The unit ladders are in
// tests/sip/test_subscribe_session.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "registration/T_ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// A child process whose stdin is a pipe the test writes to and whose output goes to a
// file; its exit status is kept. Stopped (TERM, then KILL) when destroyed.
class TPipedProcess {
public:
    TPipedProcess(const std::vector<std::string>& arguments, const std::string& outputFile,
                  const std::string& workDir = "")
        : FOutput(outputFile) {
        int pipeEnds[2] = {-1, -1};
        if (::pipe(pipeEnds) != 0) return;
        std::vector<std::string> all = arguments;
        std::vector<char*> argv;
        for (auto& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[0]);
        FInput = pipeEnds[1];
    }
    ~TPipedProcess() {
        CloseInput();
        if (FPid <= 0 || FStatus) return;
        ::kill(FPid, SIGTERM);
        if (!Wait(5s)) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TPipedProcess(const TPipedProcess&) = delete;
    TPipedProcess& operator=(const TPipedProcess&) = delete;

    bool Started() const { return FPid > 0; }
    void Write(const std::string& line) {
        const std::string text = line + "\n";
        if (FInput < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(FInput, text.data(), text.size());
    }
    void CloseInput() {
        if (FInput >= 0) ::close(FInput);
        FInput = -1;
    }
    // True when the process ended within `limit`.
    bool Wait(std::chrono::milliseconds limit) {
        return WaitUntil(
            [this] {
                if (FStatus || FPid <= 0) return true;
                int status = 0;
                if (::waitpid(FPid, &status, WNOHANG) == FPid) FStatus = status;
                return FStatus.has_value();
            },
            limit);
    }
    // The exit code, -1 when it did not exit normally.
    int ExitCode() const { return FStatus && WIFEXITED(*FStatus) ? WEXITSTATUS(*FStatus) : -1; }
    std::string Text() const { return ReadText(FOutput); }
    // The first output line that starts with `prefix`, waited for up to `limit`.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::milliseconds limit) const {
        std::optional<std::string> found;
        WaitUntil(
            [&] {
                std::istringstream lines(Text());
                for (std::string line; std::getline(lines, line);)
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }

private:
    pid_t FPid = -1;
    int FInput = -1;
    std::optional<int> FStatus;
    std::string FOutput;
};

bool Installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A UDP port on 127.0.0.1 that was free when asked.
uint16_t FreePort() {
    const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(handle);
    return ntohs(local.sin_port);
}

// The messages sipp received, from its message log.
std::vector<std::string> ReceivedMessages(const std::string& log) {
    std::vector<std::string> messages;
    const std::string marker = "message received [";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t start = log.find('\n', log.find(':', at)) + 1;
        size_t end = log.find("\n------------------", start);
        if (end == std::string::npos) end = log.size();
        std::string message = log.substr(start, end - start);
        message.erase(0, message.find_first_not_of("\r\n"));
        messages.push_back(message);
    }
    return messages;
}

std::string HeaderOf(const std::string& message, const std::string& name) {
    std::smatch match;
    const std::regex pattern("(^|\n)" + name + ": *([^\r\n]*)", std::regex::icase);
    return std::regex_search(message, match, pattern) ? match[2].str() : std::string();
}

std::string BodyOf(const std::string& message) {
    size_t at = message.find("\r\n\r\n");
    if (at != std::string::npos) return message.substr(at + 4);
    at = message.find("\n\n");
    return at == std::string::npos ? std::string() : message.substr(at + 2);
}

// Parses `body` as XML with python3; the entity attribute and the state text, or empty
// text with the parser's complaint when it does not parse.
std::string ParseDialogInfo(const std::string& body, const std::string& folder) {
    const std::string bodyFile = folder + "body.xml";
    const std::string resultFile = folder + "parsed.txt";
    {
        std::ofstream out(bodyFile, std::ios::binary);
        out << body;
    }
    const std::string command =
        "python3 -c 'import sys, xml.dom.minidom as m\n"
        "d = m.parse(sys.argv[1]).documentElement\n"
        "s = d.getElementsByTagName(\"state\")[0]\n"
        "print(d.getAttribute(\"entity\") + \"|\" + \"\".join(n.data for n in s.childNodes))' " +
        bodyFile + " >" + resultFile + " 2>&1";
    const int status = std::system(command.c_str());
    std::string result = ReadText(resultFile);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return status == 0 ? result : "not XML: " + result;
}

class SubscriptionsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Installed("sipp")) GTEST_SKIP() << "sipp is not installed";
        if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
        char pattern[] = "/tmp/vidiv-subscriptions-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = std::string(pattern) + "/";
    }
    void TearDown() override {
        if (folder.empty()) return;
        if (HasFailure()) {
            std::cerr << "driver output:\n"
                      << (driver ? driver->Text() : "") << "\nsipp:\n"
                      << ReadText(folder + "sipp.txt") << "\nsipp messages:\n"
                      << ReadText(folder + "messages.log");
        }
        driver.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    // Starts the driver and answers its SIP port.
    std::string StartDriver() {
        driver = std::make_unique<TPipedProcess>(
            std::vector<std::string>{VIDIV_NOTIFIER_DRIVER, "--manual-send", "--log-dir", folder},
            folder + "driver.txt");
        EXPECT_TRUE(driver->Started());
        const auto line = driver->WaitForLine("listening ", 10s);
        EXPECT_TRUE(line.has_value());
        return line ? line->substr(line->rfind(':') + 1) : std::string();
    }
    std::unique_ptr<TPipedProcess> Sipp(const std::string& scenario, const std::string& port) {
        const std::vector<std::string> arguments = {
            "sipp",
            "127.0.0.1:" + port,
            "-sf",
            std::string(VIDIV_SCENARIO_DIR) + "/" + scenario,
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(FreePort()),
            "-m",
            "1",
            "-nostdin",
            "-timeout",
            "40",
            "-timeout_error",
            "-trace_msg",
            "-message_file",
            folder + "messages.log"};
        auto sipp = std::make_unique<TPipedProcess>(arguments, folder + "sipp.txt", folder);
        sipp->CloseInput();
        return sipp;
    }

    std::string folder;
    std::unique_ptr<TPipedProcess> driver;
};

TEST_F(SubscriptionsE2e, DialogSubscriptionNotifyRefreshAndEnd) {
    const std::string port = StartDriver();
    ASSERT_FALSE(port.empty());
    auto sipp = Sipp("sipp_subscribe_dialog.xml", port);
    ASSERT_TRUE(sipp->Started());
    ASSERT_TRUE(driver->WaitForLine("offered ", 10s));
    ASSERT_TRUE(WaitUntil(
        [&] { return driver->Text().find(" server_connected") != std::string::npos; }, 10s));
    const std::string extension = "200\"&'x";
    driver->Write("notify " + extension + " 3");
    driver->Write("send");
    ASSERT_TRUE(driver->WaitForLine("version ", 10s));
    // Two changes before the next send: one NOTIFY with the latest.
    driver->Write("notify " + extension + " 0");
    driver->Write("notify " + extension + " 4");
    driver->Write("send");
    ASSERT_TRUE(sipp->Wait(30s)) << "sipp did not finish";
    EXPECT_EQ(sipp->ExitCode(), 0);
    EXPECT_TRUE(driver->WaitForLine("ended ", 10s)) << "Expires 0 ends the subscription";
    EXPECT_NE(driver->Text().find("notify "), std::string::npos);
    EXPECT_EQ(driver->Text().find("failed"), std::string::npos);

    std::vector<std::string> notifies;
    for (const std::string& message : ReceivedMessages(ReadText(folder + "messages.log")))
        if (message.rfind("NOTIFY ", 0) == 0) notifies.push_back(message);
    // Retransmissions share their CSeq; distinct NOTIFYs must be two, in rising order.
    std::vector<int> numbers;
    std::vector<std::string> bodies;
    for (const std::string& notify : notifies) {
        const int number = std::atoi(HeaderOf(notify, "CSeq").c_str());
        if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) continue;
        numbers.push_back(number);
        bodies.push_back(BodyOf(notify));
    }
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_GT(numbers[1], numbers[0]);
    const std::string entity = "sip:" + extension + "@127.0.0.1:" + port;
    EXPECT_EQ(ParseDialogInfo(bodies[0], folder), entity + "|early");
    EXPECT_EQ(ParseDialogInfo(bodies[1], folder), entity + "|confirmed");
    EXPECT_NE(bodies[1].find("version=\"2\""), std::string::npos);
}

TEST_F(SubscriptionsE2e, UnknownEventPackageGetsNoAnswer) {
    const std::string port = StartDriver();
    ASSERT_FALSE(port.empty());
    auto sipp = Sipp("sipp_subscribe_unknown_event.xml", port);
    ASSERT_TRUE(sipp->Started());
    ASSERT_TRUE(sipp->Wait(30s));
    EXPECT_TRUE(ReceivedMessages(ReadText(folder + "messages.log")).empty());
    EXPECT_NE(ReadText(folder + "messages.log").find("SUBSCRIBE sip:"), std::string::npos)
        << "sipp sent its SUBSCRIBE";
    EXPECT_EQ(driver->Text().find("offered "), std::string::npos);
}

}  // namespace
