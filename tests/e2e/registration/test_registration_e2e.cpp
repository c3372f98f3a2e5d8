// Registration of the user agent (the ua_driver program) with kamailio as registrar on a
// LAN of network namespaces built by lan.sh: digest registration with the contact in the
// location table, the refresh 8 s after each 200 when the registrar grants 10 s of the
// 60 asked, the "KALIVE" datagram every 4 s, the unregister with Contact "*" and Expires
// 0 that the registrar accepts (it refuses requests with a To tag), a wrong password
// challenged again ending the login after one authenticated REGISTER (reason 6), a
// registrar that never answers (reason 4 after 25.6 s), and Login after the namespace's
// address changed. What goes over the wire is captured with
// tshark on the user agent's interface. The endless-challenge case and the exact timer
// arithmetic are unit tests with the injectable clock. Needs root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <cctype>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "T_ChildProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kUaAddress = "10.77.0.10";
const std::string kPbxAddress = "10.77.0.1";

// The output of a command, or nothing when it failed.
std::optional<std::string> Output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[4096];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        text.append(buffer, read);
    return ::pclose(pipe) == 0 ? std::optional<std::string>(text) : std::nullopt;
}

// One packet of the capture.
struct TPacket {
    double Time = 0;
    std::string Source, Method, Status, CSeqMethod, Contact, Expires, Authorization, Data;
};

// The UDP payload as text, from tshark's hex bytes. The payload is read as bytes rather
// than through a dissector: the user agent's random port may belong to one (6970 is
// RDT's), which would then claim the keep-alive datagrams.
std::string PayloadText(const std::string& hex) {
    std::string digits, text;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        text += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return text;
}

// The LAN, kamailio, the capture and the driver of one test; everything is removed when
// the object goes, whatever happened.
class RegistrationE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        for (const char* tool : {"kamailio", "tshark", "ip"})
            if (!Output(std::string("command -v ") + tool + " >/dev/null 2>&1"))
                GTEST_SKIP() << tool << " is not installed";
        std::system((Script() + " sweep >/dev/null 2>&1").c_str());
        name = "vdr" + std::to_string(::getpid());
        char pattern[] = "/tmp/vidiv-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directories(dir + "/config");
        std::filesystem::create_directories(dir + "/state");
        ASSERT_TRUE(Output(Script() + " up " + name + " " + dir + " 2>&1")) << "LAN not built";
        lanUp = true;
    }
    void TearDown() override {
        driver.reset();
        capture.reset();
        kamailio.reset();
        if (lanUp) std::system((Script() + " down " + name + " >/dev/null 2>&1").c_str());
        if (!dir.empty()) {
            std::error_code error;
            std::filesystem::remove_all(dir, error);
        }
    }

    static std::string Script() { return VIDIV_LAN_SCRIPT; }
    std::string Ns(const std::string& side) const { return name + "-" + side; }
    std::string Kamcmd(const std::string& command) const {
        return "ip netns exec " + Ns("pbx") + " kamcmd -s unix:" + dir + "/kamailio.ctl " +
               command + " 2>/dev/null";
    }

    void StartKamailio() {
        kamailio = std::make_unique<TChildProcess>(
            std::vector<std::string>{Script(), "kamailio", name, dir}, dir + "/kamailio.log");
        ASSERT_TRUE(kamailio->Started());
        ASSERT_TRUE(WaitUntil([&] { return Output(Kamcmd("core.version")).has_value(); }, 10s))
            << kamailio->Text();
    }
    void StartCapture() {
        const std::string file = dir + "/capture.pcapng";
        capture = std::make_unique<TChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", Ns("ua"), "tshark", "-i", "vd-ua", "-f",
                                     "udp", "-w", file},
            dir + "/tshark.log");
        ASSERT_TRUE(capture->Started());
        ASSERT_TRUE(WaitUntil(
            [&] { return capture->Text().find("Capturing on") != std::string::npos; }, 20s))
            << capture->Text();
    }
    std::vector<TPacket> ReadCapture() {
        const auto text =
            Output("tshark -r " + dir + "/capture.pcapng -T fields " +
                   "-E separator=/t -e frame.time_relative -e ip.src -e sip.Method " +
                   "-e sip.Status-Code -e sip.CSeq.method -e sip.Contact -e sip.Expires " +
                   "-e sip.Authorization -e udp.payload 2>/dev/null");
        std::vector<TPacket> packets;
        if (!text) return packets;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(field);
            fields.resize(9);
            packets.push_back({std::atof(fields[0].c_str()), fields[1], fields[2], fields[3],
                               fields[4], fields[5], fields[6], fields[7], PayloadText(fields[8])});
        }
        return packets;
    }
    // Ends the capture once what it holds is `complete` (the capture writes with some
    // delay), or after 10 s, and reads it back.
    std::vector<TPacket> StopCapture(
        const std::function<bool(const std::vector<TPacket>&)>& complete) {
        WaitUntil([&] { return complete(ReadCapture()); }, 10s);
        capture->Signal(SIGINT);
        capture->WaitForExit(10s);
        return ReadCapture();
    }
    // The account of the driver: user 201 (password pw201) unless told otherwise.
    void WriteConfig(int expires, const std::string& user = "201",
                     const std::string& password = "pw201") {
        const auto ha1 =
            Output("printf '%s' '" + user + ":sonivert:" + password + "' | md5sum | cut -d' ' -f1");
        ASSERT_TRUE(ha1);
        std::ofstream out(dir + "/config/VIDIV_config.ini");
        out << "[Account]\nserver_ip=" << kPbxAddress << "\nserver_port=5060\n"
            << "login_expire_time=" << expires << "\nusername=" << user
            << "\npassword=" << ha1->substr(0, 32) << "\nextension=" << user
            << "\ndomain=" << kPbxAddress << "\n\n[SystemSettings]\nverbosity=4\n";
    }
    void StartDriver(bool login = true) {
        std::vector<std::string> arguments = {
            "ip", "netns", "exec", Ns("ua"), VIDIV_UA_DRIVER, dir + "/config", dir + "/state"};
        if (!login) arguments.push_back("--no-login");
        driver = std::make_unique<TChildProcess>(arguments, dir + "/driver.out");
        ASSERT_TRUE(driver->Started());
        ASSERT_TRUE(driver->WaitForLine("READY ", 10s)) << driver->Text();
    }
    std::string DriverLine(const std::string& prefix, std::chrono::milliseconds limit) {
        auto line = driver->WaitForLine(prefix, limit);
        return line ? *line : "(no " + prefix + "line) " + driver->Text();
    }

    std::string name, dir;
    bool lanUp = false;
    std::unique_ptr<TChildProcess> kamailio, capture, driver;
};

TEST_F(RegistrationE2ETest, RegistersRefreshesKeepsAliveAndUnregisters) {
    StartKamailio();
    StartCapture();
    // kamailio grants at most 10 s: the refresh must follow its expiry, not the 60 s asked.
    WriteConfig(60);
    StartDriver();
    ASSERT_EQ(DriverLine("LOGIN ", 10s), "LOGIN success=1 code=0 reason=unknown");
    const std::string ready = DriverLine("READY ", 1s);
    const std::string contact = ready.substr(ready.find('=') + 1);
    const int port = std::atoi(contact.substr(contact.find(':') + 1).c_str());
    EXPECT_EQ(contact.substr(0, contact.find(':')), kUaAddress);
    EXPECT_EQ(port % 2, 0) << contact;
    EXPECT_GE(port, 6000);
    const auto table = Output(Kamcmd("ul.dump"));
    ASSERT_TRUE(table);
    EXPECT_NE(table->find("sip:201@" + contact), std::string::npos) << *table;

    // Two refreshes answered (three 200s to REGISTER), then log out.
    EXPECT_TRUE(WaitUntil(
        [&] {
            int answered = 0;
            for (const TPacket& packet : ReadCapture())
                if (packet.Status == "200" && packet.CSeqMethod == "REGISTER") ++answered;
            return answered >= 3;
        },
        30s));
    driver->Signal(SIGTERM);
    EXPECT_EQ(DriverLine("LOGOUT_CALL ", 5s), "LOGOUT_CALL result=1 error=");
    EXPECT_EQ(DriverLine("SESSION_ENDED ", 10s), "SESSION_ENDED status=terminated");
    EXPECT_TRUE(driver->WaitForExit(10s));
    const auto after = Output(Kamcmd("ul.dump"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("sip:201@" + contact), std::string::npos) << *after;

    // Complete once the registrar's 200 to the unregister is in.
    const std::vector<TPacket> packets = StopCapture([](const std::vector<TPacket>& seen) {
        bool unregister = false;
        for (const TPacket& packet : seen) {
            if (packet.Method == "REGISTER" && packet.Contact == "*") unregister = true;
            if (unregister && packet.Status == "200") return true;
        }
        return false;
    });
    // Time of the last 200 to a REGISTER; negative while none is pending.
    double lastOk = -1;
    std::vector<double> refreshDelays, keepAlives;
    bool unregistered = false, unregisterAnswered = false;
    for (const TPacket& packet : packets) {
        if (packet.Source == kPbxAddress && packet.Status == "200" &&
            packet.CSeqMethod == "REGISTER") {
            if (unregistered) {
                unregisterAnswered = true;
            } else {
                lastOk = packet.Time;
            }
        }
        if (packet.Source != kUaAddress) continue;
        if (packet.Data == "KALIVE" && lastOk >= 0 && !unregistered)
            keepAlives.push_back(packet.Time);
        if (packet.Method != "REGISTER") continue;
        if (packet.Contact == "*") {
            EXPECT_EQ(packet.Expires, "0");
            unregistered = true;
            continue;
        }
        EXPECT_EQ(packet.Expires, "60");
        if (packet.Authorization.empty() && lastOk >= 0) {
            refreshDelays.push_back(packet.Time - lastOk);
            lastOk = -1;
        }
    }
    std::string trace;
    for (const TPacket& packet : packets)
        trace += std::to_string(packet.Time) + " " + packet.Source + " " + packet.Method + " " +
                 packet.Status + " " + packet.CSeqMethod + " " + packet.Contact + " " +
                 packet.Expires + " " + packet.Data + "\n";
    SCOPED_TRACE(trace);
    ASSERT_GE(refreshDelays.size(), 2U);
    for (double delay : refreshDelays) {
        EXPECT_GE(delay, 7.9);
        EXPECT_LE(delay, 8.6);
    }
    EXPECT_TRUE(unregistered);
    EXPECT_TRUE(unregisterAnswered);
    ASSERT_GE(keepAlives.size(), 3U);
    for (size_t i = 1; i < keepAlives.size(); ++i) {
        EXPECT_GE(keepAlives[i] - keepAlives[i - 1], 3.8);
        EXPECT_LE(keepAlives[i] - keepAlives[i - 1], 4.4);
    }
}

TEST(RegistrationLan, KamailioAnswersADigestRegisterFromSipp) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!Output("command -v sipp >/dev/null 2>&1")) GTEST_SKIP() << "sipp is not installed";
    const auto text = Output(std::string(VIDIV_LAN_SCRIPT) + " selftest 2>&1");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("kamailio registered the sipp contact"), std::string::npos) << *text;
}

// kamailio answers rejected credentials with a new challenge: the user agent gives up
// after one authenticated REGISTER instead of repeating it until the registrar (or the
// fail2ban in front of it) bans the desk.
TEST_F(RegistrationE2ETest, WrongPasswordEndsTheLoginAfterOneAuthenticatedRegister) {
    StartKamailio();
    StartCapture();
    WriteConfig(60, "202", "not-the-password");
    StartDriver();
    EXPECT_EQ(DriverLine("LOGIN ", 10s), "LOGIN success=0 code=6 reason=authentication failed");
    const auto table = Output(Kamcmd("ul.dump"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->find("sip:202@"), std::string::npos);
    const std::vector<TPacket> packets = StopCapture([](const std::vector<TPacket>& seen) {
        int challenges = 0;
        for (const TPacket& packet : seen)
            if (packet.Status == "401") ++challenges;
        return challenges >= 2;
    });
    int registers = 0, authenticated = 0;
    for (const TPacket& packet : packets) {
        if (packet.Source != kUaAddress || packet.Method != "REGISTER") continue;
        ++registers;
        if (!packet.Authorization.empty()) ++authenticated;
    }
    EXPECT_EQ(registers, 2);
    EXPECT_EQ(authenticated, 1);
}

TEST_F(RegistrationE2ETest, SilentRegistrarTimesOut) {
    // No kamailio: nothing answers on the PBX address.
    WriteConfig(60);
    const auto start = std::chrono::steady_clock::now();
    StartDriver();
    EXPECT_EQ(DriverLine("LOGIN ", 40s), "LOGIN success=0 code=4 reason=timeout");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 25.0);
    EXPECT_LE(seconds, 30.0);
}

TEST_F(RegistrationE2ETest, LoginAfterTheAddressChangedFailsWithNetworkError) {
    WriteConfig(60);
    StartDriver(false);
    const std::string ua = "ip -n " + Ns("ua") + " ";
    // Deleting the primary address first: a secondary one would go with it.
    ASSERT_TRUE(Output(ua + "addr del 10.77.0.10/24 dev vd-ua && " + ua +
                       "addr add 10.77.0.20/24 dev vd-ua && " + ua + "route replace default via " +
                       kPbxAddress));
    driver->Signal(SIGUSR1);
    EXPECT_EQ(DriverLine("LOGIN_CALL ", 10s),
              "LOGIN_CALL result=0 error=Network error local=10.77.0.20");
}

}  // namespace
