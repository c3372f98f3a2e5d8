// The test driver of the registration tests: a user agent without windows. It creates
// the factory, reads the account from VIDIV_config.ini in CONFIG_FOLDER, starts the SIP
// transport and the SIP interface, logs in and prints one line per event on standard
// output:
//   READY local=<address>:<port>
//   LOGIN_CALL result=<0|1> error=<last error> local=<account's local address>
//   LOGIN success=<0|1> code=<reason code> reason=<reason text>
//   LOGOUT code=<reason code>
//   LOGOUT_CALL result=<0|1> error=<last error>
//   SESSION_ENDED status=<state of the login session>
//   LOGIN_TIME us=<microseconds from the last Login call to the successful login event>
// SIGUSR1 calls Login again, SIGUSR2 calls Logout. SIGTERM (or SIGINT) logs out, waits
// up to 5 s for the registration to end and exits.
//
// With --calls it also takes calls (T_CallDriver.h): after the first login it opens the
// default sound devices (AUDIO_INIT), reads DIAL <number>, ACCEPT, REJECT, HANGUP,
// DTMF <digit> and REINVITE from standard input, one a line, answers each with a
// <COMMAND>_CALL result line and prints the call's events: CALL_INCOMING from= name=
// auto=, CALL_PROGRESS, CALL_ACCEPTED codec=, CALL_REJECTED code=, CALL_DISCONNECTED,
// CALL_MEDIA_CHANGE, REINVITE_RESULT code=, and CALL_STATS sent= received= lost=
// jitter_events= as a call ends. PORTS prints PORTS in_use=<RTP ports held>.
//
//   ua_driver CONFIG_FOLDER STATE_FOLDER [--no-login] [--calls]
#include <netdb.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "C_Clock.h"
#include "C_Session.h"
#include "C_SystemSettings.h"
#include "C_Transport.h"
#include "C_UADataLayer.h"
#include "C_UAFactory.h"
#include "C_UASIPInterface.h"
#include "I_TransportBinding.h"
#include "T_CallDriver.h"
#include "Utilities.h"

namespace {

std::mutex OutputLock;

void Print(const std::string& line) {
    std::lock_guard guard(OutputLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The user agent's factory with the user agent's SIP interface as protocol interface 1.
class TDriverFactory : public CUAFactory {
public:
    using CUAFactory::CUAFactory;
    ~TDriverFactory() override { DestroyAll(); }

protected:
    std::unique_ptr<CProtocolInterface> CreateProtocolInterface(int type) override {
        if (type != 1) return nullptr;
        return std::make_unique<CUASIPInterface>(NewId());
    }
};

// The PBX's dotted address; a host name is looked up once.
std::string DottedAddress(const std::string& host) {
    if (IsIPv4Address(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
    char text[64] = {};
    getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONFIG_FOLDER STATE_FOLDER [--no-login] [--calls]\n",
                     argv[0]);
        return 2;
    }
    const std::string configFolder = std::string(argv[1]) + "/";
    const std::string stateFolder = std::string(argv[2]) + "/";
    bool loginAtStart = true;
    bool calls = false;
    for (int index = 3; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "--no-login") loginAtStart = false;
        if (option == "--calls") calls = true;
    }

    // Every thread inherits the mask; the main thread takes the signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto factory =
        std::make_unique<TDriverFactory>(nullptr, configFolder, stateFolder, configFolder);
    TUAAccount account;
    factory->GetUADataLayer()->GetAccount(account);
    account.ServerAddress = DottedAddress(account.ServerAddress);

    CTransport* transport = factory->GetTransport(1);
    if (!transport || !transport->Start()) {
        Print("ERROR transport: " +
              (transport ? transport->GetLastError() : factory->GetLastError()));
        return 1;
    }
    std::string localAddress;
    uint16_t localPort = 0;
    if (auto* binding = dynamic_cast<ITransportBinding*>(transport))
        binding->GetBinding(localAddress, localPort);
    account.LocalAddress = localAddress;
    account.LocalPort = localPort;

    auto* sip = dynamic_cast<CUASIPInterface*>(factory->GetProtocolInterface(1));
    if (!sip) {
        Print("ERROR interface: " + factory->GetLastError());
        return 1;
    }
    sip->Account = account;
    // When the last Login was called, for the time to its login event.
    std::atomic<int64_t> loginCalledAt{0};
    sip->OnLoginEvent = [&loginCalledAt](bool success, const std::string& text, uint8_t code) {
        if (success) {
            const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            Print("LOGIN_TIME us=" + std::to_string(now - loginCalledAt.load()));
        }
        Print("LOGIN success=" + std::to_string(success) + " code=" + std::to_string(code) +
              " reason=" + text);
    };
    sip->OnLogoutEvent = [](uint8_t code) { Print("LOGOUT code=" + std::to_string(code)); };
    std::unique_ptr<TCallDriver> callDriver;
    if (calls) {
        TAudioSettings audio;
        factory->GetUADataLayer()->GetAudioSettings(audio);
        callDriver =
            std::make_unique<TCallDriver>(*sip, audio.PreferredCodecs, audio.UseLocalCodec, Print);
        sip->OnLoginEvent = [&callDriver, login = sip->OnLoginEvent](
                                bool success, const std::string& text, uint8_t code) {
            login(success, text, code);
            if (success) callDriver->LoggedIn();
        };
    }
    sip->Start();
    factory->GetSystemClock();  // starts ticking
    Print("READY local=" + localAddress + ":" + std::to_string(localPort));

    auto login = [&] {
        loginCalledAt = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        const bool result = sip->Login();
        std::string local;
        {
            std::lock_guard guard(sip->GetLock());
            local = sip->Account.LocalAddress;
        }
        Print("LOGIN_CALL result=" + std::to_string(result) +
              " error=" + (result ? std::string() : sip->GetLastError()) + " local=" + local);
    };
    if (loginAtStart) login();
    if (callDriver) callDriver->ReadCommands();

    for (;;) {
        int number = 0;
        if (sigwait(&signals, &number) != 0) continue;
        if (number == SIGUSR1) {
            login();
            continue;
        }
        CSession* session = nullptr;
        {
            std::lock_guard guard(sip->GetLock());
            session = sip->LoginSession;
        }
        const bool result = sip->Logout();
        Print("LOGOUT_CALL result=" + std::to_string(result) +
              " error=" + (result ? std::string() : sip->GetLastError()));
        if (number == SIGUSR2) continue;
        // The session stays in the interface's list for 10 s after it ended, so it may be
        // looked at for the 5 s waited here.
        std::string status = "none";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (session) {
            {
                std::lock_guard guard(sip->GetLock());
                status = session->GetStatusText();
            }
            if (status == "terminated" || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Print("SESSION_ENDED status=" + status);
        break;
    }
    callDriver.reset();
    sip->Stop();
    transport->Stop();
    factory.reset();
    return 0;
}
