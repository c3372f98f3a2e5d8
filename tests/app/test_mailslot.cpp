// The mailslot and the single-instance lock: which message texts are commands (whole,
// with letter case, numbers and digits checked), one message per read without waiting,
// refusal of other users and of oversized messages, the socket file's mode and its
// clean-up (a crash's leftover socket replaced, any other file left alone), and the lock
// that keeps a second instance out. What the commands do is left to the main logic's tests.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "T_MailslotServer.h"
#include "T_SingleInstance.h"

namespace fs = std::filesystem;

namespace {

using Kind = TMailslotCommandKind;

struct TParseCase {
    std::string Text;
    Kind Expected;
    std::string Argument;
};

TEST(MailslotParse, TextsAndTheirCommands) {
    const std::string longest(kMailslotMaxNumber, '7');
    const std::string digits(kMailslotMaxDigits, '#');
    const std::vector<TParseCase> cases = {
        {"IDLE", Kind::Idle, ""},
        {"CLOSE", Kind::Close, ""},
        {"ACCEPT", Kind::Accept, ""},
        {"REJECT", Kind::Reject, ""},
        {"HANGUP", Kind::Hangup, ""},
        {"DIAL 201", Kind::Dial, "201"},
        {"DIAL +39.02-555_1*", Kind::Dial, "+39.02-555_1*"},
        {"DIAL alice", Kind::Dial, "alice"},
        {"DIAL " + longest, Kind::Dial, longest},
        {"DTMF 0123456789*#", Kind::Dtmf, "0123456789*#"},
        {"DTMF " + digits, Kind::Dtmf, digits},
        // Whole text, with letter case: no line break, no blanks, no lower case.
        {"close", Kind::None, ""},
        {"CLOSE\n", Kind::None, ""},
        {"CLOSE\r\n", Kind::None, ""},
        {" CLOSE", Kind::None, ""},
        {"CLOSE ", Kind::None, ""},
        {std::string("CLOSE\0", 6), Kind::None, ""},
        {"", Kind::None, ""},
        {"Idle", Kind::None, ""},
        // Numbers that could break out of a request URI or header.
        {"DIAL", Kind::None, ""},
        {"DIAL ", Kind::None, ""},
        {"DIAL  201", Kind::None, ""},
        {"DIAL 201 ", Kind::None, ""},
        {"DIAL 201@evil.example", Kind::None, ""},
        {"DIAL 201>;tag=x", Kind::None, ""},
        {"DIAL 20\r\n1", Kind::None, ""},
        {"DIAL 12#", Kind::None, ""},
        {"DIAL " + longest + "7", Kind::None, ""},
        {"dial 201", Kind::None, ""},
        // Digits outside the twelve keys.
        {"DTMF", Kind::None, ""},
        {"DTMF ", Kind::None, ""},
        {"DTMF 12A", Kind::None, ""},
        {"DTMF 1 2", Kind::None, ""},
        {"DTMF " + digits + "#", Kind::None, ""},
    };
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(MailslotPrintable(c.Text));
        const TMailslotCommand command = ParseMailslotCommand(c.Text);
        EXPECT_EQ(command.Kind, c.Expected);
        EXPECT_EQ(command.Argument, c.Argument);
        // Only a taken command carries its text on to the main logic.
        EXPECT_EQ(command.Text, c.Expected != Kind::None ? c.Text : "");
        // Every text that is not taken says why, so the log shows it.
        EXPECT_EQ(command.Ignored.empty(), c.Expected != Kind::None);
    }
}

TEST(MailslotParse, LegacyResultsAndDigitValues) {
    EXPECT_EQ(ParseMailslotCommand("IDLE").LegacyResult(), 1);
    EXPECT_EQ(ParseMailslotCommand("CLOSE").LegacyResult(), 2);
    EXPECT_EQ(ParseMailslotCommand("ACCEPT").LegacyResult(), 0);
    EXPECT_EQ(ParseMailslotCommand("close").LegacyResult(), 0);
    EXPECT_EQ(MailslotDtmfDigit('0'), 0);
    EXPECT_EQ(MailslotDtmfDigit('9'), 9);
    EXPECT_EQ(MailslotDtmfDigit('*'), 10);
    EXPECT_EQ(MailslotDtmfDigit('#'), 11);
    EXPECT_EQ(MailslotDtmfDigit('A'), -1);
}

TEST(MailslotParse, IgnoredTextIsLoggedPrintably) {
    const TMailslotCommand command = ParseMailslotCommand(std::string("x\n\x01\xff\\", 5));
    EXPECT_EQ(command.Ignored, "Mailslot: unknown command \"x\\x0A\\x01\\xFF\\x5C\"");
    EXPECT_EQ(MailslotPrintable(std::string(300, 'a')).size(), kMailslotMessageSize);
}

// A private runtime folder per test.
class MailslotTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vidiv_slot_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
        FPath = (FFolder / "ua_sonivert").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }

    // A server that records its log lines.
    std::unique_ptr<TMailslotServer> Open(uid_t owner = ::getuid()) {
        auto server = std::make_unique<TMailslotServer>(FPath, owner);
        server->OnLog = [this](const std::string& line) { FLog.push_back(line); };
        return server;
    }

    void Send(const std::string& text) {
        std::string error;
        ASSERT_TRUE(SendMailslotCommand(text, &error, FPath)) << error;
    }

    fs::path FFolder;
    std::string FPath;
    std::vector<std::string> FLog;
};

TEST_F(MailslotTest, TakesOneMessagePerReadAndNeverWaits) {
    auto server = Open();
    ASSERT_TRUE(server->IsOpen()) << server->GetLastError();
    EXPECT_EQ(server->ReadCommand().Kind, Kind::None);  // nothing waits: returns at once

    Send("CLOSE");
    Send("close");
    Send("DIAL 555");
    TMailslotCommand first = server->ReadCommand();
    EXPECT_EQ(first.Kind, Kind::Close);
    TMailslotCommand second = server->ReadCommand();
    EXPECT_EQ(second.Kind, Kind::None);
    EXPECT_FALSE(second.Ignored.empty());
    TMailslotCommand third = server->ReadCommand();
    EXPECT_EQ(third.Kind, Kind::Dial);
    EXPECT_EQ(third.Argument, "555");
    const TMailslotCommand none = server->ReadCommand();
    EXPECT_EQ(none.Kind, Kind::None);
    EXPECT_TRUE(none.Ignored.empty());
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_EQ(FLog[0], "Mailslot: unknown command \"close\"");
}

TEST_F(MailslotTest, RefusesAnotherUsersMessages) {
    // The kernel stamps our own uid on the datagram; a server owned by someone else must
    // therefore refuse it.
    auto server = Open(::getuid() + 1);
    ASSERT_TRUE(server->IsOpen());
    Send("CLOSE");
    EXPECT_EQ(server->ReadCommand().Kind, Kind::None);
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_EQ(FLog[0], "Mailslot: message from user " + std::to_string(::getuid()) + " refused");
}

TEST_F(MailslotTest, OversizedMessagesAreRefusedWhole) {
    auto server = Open();
    std::string error;
    EXPECT_FALSE(SendMailslotCommand(std::string(129, 'A'), &error, FPath));
    EXPECT_EQ(error, "message longer than 128 bytes");

    // A sender of its own could still write a longer datagram: the server must not take
    // its first 128 bytes as a command.
    const std::string padded = "CLOSE" + std::string(200, ' ');
    const int raw = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(raw, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", FPath.c_str());
    ASSERT_EQ(::sendto(raw, padded.data(), padded.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(padded.size()));
    ::close(raw);
    EXPECT_EQ(server->ReadCommand().Kind, Kind::None);
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_EQ(FLog[0], "Mailslot: message longer than 128 bytes ignored");

    Send(std::string("DTMF ") + std::string(kMailslotMessageSize - 5, '1'));  // exactly 128
    EXPECT_EQ(server->ReadCommand().Ignored, "Mailslot: bad digits in \"DTMF " +
                                                 std::string(kMailslotMessageSize - 5, '1') + "\"");
}

TEST_F(MailslotTest, SocketFileIsPrivateAndRemovedAtTheEnd) {
    {
        auto server = Open();
        ASSERT_TRUE(server->IsOpen());
        struct stat info {};
        ASSERT_EQ(::lstat(FPath.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_NE(::fcntl(server->GetHandle(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(FPath)));
    std::string error;
    EXPECT_FALSE(SendMailslotCommand("CLOSE", &error, FPath));
    EXPECT_EQ(error, "no running instance at " + FPath);
}

TEST_F(MailslotTest, ReplacesALeftoverSocketButNoOtherFile) {
    // A crash leaves the bound socket file behind; nobody listens on it any more.
    {
        const int stale = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", FPath.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    {
        auto server = Open();
        ASSERT_TRUE(server->IsOpen()) << server->GetLastError();
        Send("IDLE");
        EXPECT_EQ(server->ReadCommand().Kind, Kind::Idle);
    }
    // A regular file (or a link) at that name is somebody's data: left alone, no mailslot.
    std::ofstream(FPath) << "keep me";
    auto server = Open();
    EXPECT_FALSE(server->IsOpen());
    EXPECT_EQ(server->GetLastError(), FPath + " exists and is not a socket");
    EXPECT_EQ(server->ReadCommand().Kind, Kind::None);
    server.reset();
    std::ifstream kept(FPath);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(MailslotTest, UnusablePathGivesAClosedMailslot) {
    auto server = std::make_unique<TMailslotServer>(std::string(200, 'x'));
    EXPECT_FALSE(server->IsOpen());
    EXPECT_EQ(server->ReadCommand().Kind, Kind::None);
    std::string error;
    EXPECT_FALSE(SendMailslotCommand("CLOSE", &error, std::string()));
    EXPECT_FALSE(error.empty());
}

TEST_F(MailslotTest, SingleInstanceLockKeepsASecondOut) {
    const std::string lock = (FFolder / "PthtLobhNYWwfrD.lock").string();
    auto first = std::make_unique<TSingleInstance>(lock);
    ASSERT_TRUE(first->Acquire()) << first->GetLastError();
    EXPECT_TRUE(first->Acquire());  // again: still ours

    TSingleInstance second(lock);
    EXPECT_FALSE(second.Acquire());
    EXPECT_TRUE(second.IsTakenByOther());
    EXPECT_FALSE(second.IsHeld());

    first.reset();  // the holder ends: the next one gets in
    EXPECT_TRUE(second.Acquire());
    EXPECT_TRUE(fs::exists(lock));

    TSingleInstance nowhere((FFolder / "missing" / "x.lock").string());
    EXPECT_FALSE(nowhere.Acquire());
    EXPECT_FALSE(nowhere.IsTakenByOther());
    EXPECT_FALSE(nowhere.GetLastError().empty());
}

TEST_F(MailslotTest, SingleInstanceLockIsNotInherited) {
    const std::string lock = (FFolder / "PthtLobhNYWwfrD.lock").string();
    TSingleInstance instance(lock);
    ASSERT_TRUE(instance.Acquire());
    // Every descriptor of ours is close-on-exec; find the one on the lock file.
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == fs::path(lock)) {
            found = true;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE(found);
}

TEST(RuntimeFolder, FromTheEnvironmentOrAPrivateFallback) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(RuntimeFolder(), "/run/user/4242/");
    EXPECT_EQ(MailslotPath(), "/run/user/4242/ua_sonivert");
    EXPECT_EQ(SingleInstanceLockPath(), "/run/user/4242/PthtLobhNYWwfrD.lock");

    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);  // not absolute: ignored
    const std::string fallback = RuntimeFolder();
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(RuntimeFolder(), fallback);
    EXPECT_EQ(fallback, "/tmp/vidiv-" + std::to_string(::geteuid()) + "/");
    struct stat info {};
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
