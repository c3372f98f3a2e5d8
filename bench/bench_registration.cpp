// Registration against kamailio on the namespace LAN of the registration tests
// (tests/e2e/registration/lan.sh), through the test driver ua_driver:
// - the time from Login to the login event (digest challenge and answer included),
//   median, lowest and highest of 20 logins (5 with VIDIV_BENCH_QUICK=1);
// - the resident memory of the driver while registered.
// Prints its figures; needs root, kamailio and the driver built beside the benchmarks
// (or its path in VIDIV_UA_DRIVER), and says so and ends when one is missing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/registration/T_ChildProcess.h"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();

std::string LanScript() {
    return (kHere.parent_path() / "tests" / "e2e" / "registration" / "lan.sh").string();
}

std::string DriverPath() {
    if (const char* path = std::getenv("VIDIV_UA_DRIVER")) return path;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "tests" / "e2e" / "registration" / "ua_driver")
        .string();
}

// The LAN, kamailio and the driver; all removed when the object goes.
class TBench {
public:
    ~TBench() {
        Driver.reset();
        Kamailio.reset();
        if (Up) std::system((LanScript() + " down " + Name + " >/dev/null 2>&1").c_str());
        std::error_code error;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, error);
    }

    bool Start(std::string& why) {
        std::system((LanScript() + " sweep >/dev/null 2>&1").c_str());
        Name = "vdb" + std::to_string(::getpid());
        char pattern[] = "/tmp/vidiv-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return Fail(why, "no temporary folder");
        Dir = pattern;
        std::filesystem::create_directories(Dir + "/config");
        std::filesystem::create_directories(Dir + "/state");
        if (std::system((LanScript() + " up " + Name + " " + Dir + " >/dev/null 2>&1").c_str()) !=
            0)
            return Fail(why, "the LAN could not be built");
        Up = true;
        Kamailio = std::make_unique<TChildProcess>(
            std::vector<std::string>{LanScript(), "kamailio", Name, Dir}, Dir + "/kamailio.log");
        const std::string probe = "ip netns exec " + Name + "-pbx kamcmd -s unix:" + Dir +
                                  "/kamailio.ctl core.version >/dev/null 2>&1";
        if (!WaitUntil([&] { return std::system(probe.c_str()) == 0; }, 10s))
            return Fail(why, "kamailio did not start");
        // User 201, password pw201, stored as its HA1 with the realm "sonivert".
        std::ofstream(Dir + "/config/VIDIV_config.ini")
            << "[Account]\nserver_ip=10.77.0.1\nserver_port=5060\nlogin_expire_time=60\n"
            << "username=201\npassword=0d5765b0d1c01fe1e94aa10389d3d91a\nextension=201\n"
            << "domain=10.77.0.1\n\n[SystemSettings]\nverbosity=1\n";
        Driver = std::make_unique<TChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", Name + "-ua", DriverPath(),
                                     Dir + "/config", Dir + "/state", "--no-login"},
            Dir + "/driver.out");
        if (!WaitUntil([&] { return Driver->Text().find("READY ") != std::string::npos; }, 10s))
            return Fail(why, "the driver did not start: " + Driver->Text());
        return true;
    }
    // Lines of the driver's output starting with `prefix`.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream lines(Driver->Text());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    bool WaitForLines(const std::string& prefix, size_t count) const {
        return WaitUntil([&] { return Lines(prefix).size() >= count; }, 30s);
    }

    std::unique_ptr<TChildProcess> Driver;
    std::string Dir;

private:
    static bool Fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }

    std::string Name;
    bool Up = false;
    std::unique_ptr<TChildProcess> Kamailio;
};

// The resident memory in kB of a process ("ip netns exec" runs the driver in its own
// process, so the child's id is the driver's).
long ResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main() {
    const bool quick = std::getenv("VIDIV_BENCH_QUICK") != nullptr;
    const size_t rounds = quick ? 5 : 20;
    if (::geteuid() != 0) {
        std::printf("bench_registration: skipped (network namespaces need root)\n");
        return 0;
    }
    if (!std::filesystem::exists(DriverPath()) ||
        std::system("command -v kamailio >/dev/null 2>&1") != 0) {
        std::printf("bench_registration: skipped (no kamailio or no %s)\n", DriverPath().c_str());
        return 0;
    }
    TBench bench;
    std::string why;
    if (!bench.Start(why)) {
        std::printf("bench_registration: %s\n", why.c_str());
        return 1;
    }
    std::vector<double> milliseconds;
    long resident = -1;
    for (size_t round = 1; round <= rounds; ++round) {
        bench.Driver->Signal(SIGUSR1);
        if (!bench.WaitForLines("LOGIN_TIME ", round)) {
            std::printf("bench_registration: no login in round %zu: %s\n", round,
                        bench.Driver->Text().c_str());
            return 1;
        }
        const std::string line = bench.Lines("LOGIN_TIME ").back();
        milliseconds.push_back(std::atof(line.c_str() + line.find('=') + 1) / 1000.0);
        if (round == 1) resident = ResidentKilobytes(bench.Driver->Pid());
        bench.Driver->Signal(SIGUSR2);
        if (!bench.WaitForLines("LOGOUT_CALL ", round)) {
            std::printf("bench_registration: no logout in round %zu\n", round);
            return 1;
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf(
        "Login to login event (%zu logins): median %.2f ms, lowest %.2f ms, highest %.2f ms\n",
        milliseconds.size(), milliseconds[milliseconds.size() / 2], milliseconds.front(),
        milliseconds.back());
    std::printf("Resident memory of the driver while registered: %ld kB\n", resident);
    return 0;
}
