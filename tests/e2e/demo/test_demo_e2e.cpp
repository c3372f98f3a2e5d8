// scripts/demo as a user runs it after setting up: its report of the call (registered,
// answered, codec, packets and loss each way, the tone measured at each end, ended and
// unregistered), nothing of its LAN or folder left behind, and its refusal to run without
// root. The measuring itself is pinned down by test_measure.py; the call's SIP and sound
// in detail by the call tests.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

struct TRun {
    int Status = -1;  // exit status, -1 when it did not end normally
    std::string Output;
};

TRun RunShell(const std::string& command) {
    TRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.Output.append(buffer, read);
    const int status = ::pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Demo() {
    return std::string(VIDIV_SOURCE_DIR) + "/scripts/demo";
}

// The first match of `pattern` in `text`, its groups in `groups`.
bool Find(const std::string& text, const std::string& pattern, std::smatch& groups) {
    return std::regex_search(text, groups, std::regex(pattern));
}

TEST(Demo, ReportsAnAnsweredCallWithBothTonesAndNoLossAndLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "the demo's namespaces need root";
    for (const char* tool : {"kamailio", "baresip", "pulseaudio", "dumpcap", "sox"})
        if (RunShell(std::string("command -v ") + tool).Status != 0)
            GTEST_SKIP() << tool << " is not installed";

    const TRun run = RunShell(Demo() + " --build " + VIDIV_BUILD_DIR);
    const std::string& report = run.Output;
    EXPECT_EQ(run.Status, 0) << report;
    std::smatch found;
    EXPECT_TRUE(Find(report, R"(registered +in \d+ ms)", found)) << report;
    EXPECT_TRUE(Find(report, R"(call to 202 +answered in \d+ ms)", found)) << report;
    EXPECT_TRUE(Find(report, R"(codec +PCMU\n)", found)) << report;
    // A LAN of its own loses nothing; a few seconds of talk are well over 25 packets.
    for (const char* direction : {"phone -> far end", "far end -> phone"}) {
        SCOPED_TRACE(direction);
        ASSERT_TRUE(Find(report, std::string(direction) + R"( +(\d+) packets, (\d+) lost)", found))
            << report;
        EXPECT_GE(std::stoi(found[1]), 25) << report;
        EXPECT_EQ(std::stoi(found[2]), 0) << report;
    }
    for (const char* end : {"tone at the far end", "tone at the phone"}) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(Find(report, std::string(end) + R"( +([\d.]+) Hz \((\d+) Hz sent\))", found))
            << report;
        EXPECT_NEAR(std::stod(found[1]), std::stod(found[2]), 5.0) << report;
    }
    EXPECT_TRUE(Find(report, R"(call ended +phone unregistered)", found)) << report;
    EXPECT_TRUE(Find(report, R"(Demo passed in \d+ s\.)", found)) << report;

    ASSERT_TRUE(Find(report, R"(namespaces (vdc\d+)-\*\) in (\S+) \.\.\.)", found)) << report;
    for (const char* side : {"ua", "pbx", "far"})
        EXPECT_FALSE(std::filesystem::exists("/run/netns/" + found[1].str() + "-" + side)) << side;
    EXPECT_FALSE(std::filesystem::exists(found[2].str())) << found[2];
}

// Without root it stops before building anything, with its own exit status and a
// message saying how to run it.
TEST(Demo, WithoutRootSaysToRunItWithSudo) {
    // As root, run it as nobody (who may read the tree: it is world-readable here).
    const std::string as =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const TRun run = RunShell(as + Demo() + " --build " + VIDIV_BUILD_DIR);
    if (run.Output.find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "nobody cannot read the source tree: " << run.Output;
    EXPECT_EQ(run.Status, 3) << run.Output;
    EXPECT_NE(run.Output.find("needs root"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("sudo scripts/demo"), std::string::npos) << run.Output;
}

}  // namespace
