// A notifier built on the SIP stack, for the end-to-end subscription tests: a SIP
// interface with the user agent's transport on 127.0.0.1 that accepts every
// subscription and reports line states it is told on stdin. One output line per event:
//   listening <address:port>
//   offered <call-id> <session name>       a SUBSCRIBE made a session
//   status <call-id> <status text>         a session changed status
//   version <call-id> <n>                  a NOTIFY body was built (n-th of the session)
//   notify <call-id> ok | failed <error>   the answer to a notify command
//   ended <call-id> <outcome>              the subscription ended (OnDisconnected)
// Commands, one a line: "notify <extension> <state>" reports the line state of an
// extension to every subscription of it; "send" lets pending NOTIFYs go out on the next
// tick when started with --manual-send (without it they go out after the random delay);
// "quit" ends the program, as does the end of stdin.
// Arguments: [--port N] [--manual-send] [--log-dir DIR]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "C_BLFSubscribeSession.h"
#include "C_SIPInterface.h"
#include "C_SystemMessage.h"
#include "TransportTestSupport.h"

namespace {

std::mutex OutputLock;

void Print(const std::string& line) {
    std::lock_guard guard(OutputLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string CallIdOf(CSession* session) {
    auto* sip = dynamic_cast<CSIPSession*>(session);
    return sip ? sip->GetCallId() : std::string("?");
}

// Accepts every subscription and tells the driver about it.
class TNotifierInterface : public CSIPInterface {
public:
    explicit TNotifierInterface(int32_t id) : CSIPInterface(id) {}

    bool ProcessIncomingSession(CSession* session) override {
        Print("offered " + CallIdOf(session) + " " + session->GetName());
        if (auto* subscription = dynamic_cast<CSIPSubscribeSession*>(session);
            subscription && ManualSend)
            subscription->SetNotifyDraw([this] { return SendReleased.exchange(false) ? 0 : 1; });
        session->OnServerConnection = [](CSession* offered, int32_t code, CSystemMessage*) {
            if (code == OUTCOME_OK) offered->Accept(nullptr);
        };
        session->OnDisconnected = [](CSession* ended, int32_t reason, CObject*) {
            Print("ended " + CallIdOf(ended) + " " + OutcomeText(static_cast<uint8_t>(reason)));
        };
        session->SetConnectionEvent();
        return true;
    }

    bool ManualSend = false;
    std::atomic<bool> SendReleased{false};
};

class TNotifierFactory : public TTransportFactory {
public:
    TNotifierFactory() : TTransportFactory(3, true) {
        Notifier = std::make_unique<TNotifierInterface>(NewId());
        AttachLogger(Notifier.get());
        Notifier->InitSessionLists();
        Notifier->Start();
    }
    ~TNotifierFactory() override {
        Transport.reset();
        Notifier.reset();
    }
    CProtocolInterface* GetProtocolInterface(int type) override {
        return type == 1 ? Notifier.get() : nullptr;
    }
    std::string GetContactAddress(int, const std::string&) override {
        return "127.0.0.1:" + std::to_string(Transport ? Transport->GetBoundPort() : 0);
    }

    std::unique_ptr<TNotifierInterface> Notifier;
};

// Reports status and version changes of the subscriptions, checked every 20 ms.
class TWatcher {
public:
    explicit TWatcher(TNotifierFactory& factory) : FFactory(factory) {
        FThread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                Look();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

private:
    void Look() {
        std::lock_guard guard(FFactory.GetSystemLock());
        CSIPInterface& sip = *FFactory.Notifier;
        const uint8_t type = static_cast<uint8_t>(TSessionType::Subscribe);
        for (int32_t i = 0; i < sip.GetSessionListLength(type); ++i) {
            auto* session = dynamic_cast<CSIPSubscribeSession*>(sip.GetSessionAt(type, i));
            if (!session) continue;
            TSeen& seen = FSeen[session];
            const std::string callId = session->GetCallId();
            if (session->GetStatusText() != seen.Status) {
                seen.Status = session->GetStatusText();
                Print("status " + callId + " " + seen.Status);
            }
            auto* blf = dynamic_cast<CBLFSubscribeSession*>(session);
            if (blf && blf->GetVersion() != seen.Version) {
                seen.Version = blf->GetVersion();
                Print("version " + callId + " " + std::to_string(seen.Version));
            }
        }
    }

    struct TSeen {
        std::string Status;
        uint32_t Version = 0;
    };
    TNotifierFactory& FFactory;
    std::map<CSession*, TSeen> FSeen;
    std::jthread FThread;  // last: stopped before the rest goes
};

void NotifyLine(TNotifierFactory& factory, const std::string& extension, const std::string& state) {
    std::lock_guard guard(factory.GetSystemLock());
    CSIPInterface& sip = *factory.Notifier;
    const uint8_t type = static_cast<uint8_t>(TSessionType::Subscribe);
    for (int32_t i = 0; i < sip.GetSessionListLength(type); ++i) {
        auto* session = dynamic_cast<CBLFSubscribeSession*>(sip.GetSessionAt(type, i));
        if (!session || session->GetLocalUser() != extension) continue;
        CSystemMessage params;
        params.Code = CSIPSubscribeSession::kNotifyExtension;
        params.SetParam("phone_number", extension);
        params.SetParam("audio_video_status", state);
        const bool ok = session->Notify(&params);
        Print("notify " + session->GetCallId() +
              (ok ? " ok" : " failed " + session->GetLastError()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    bool manualSend = false;
    std::string logDir;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(std::stoi(argv[++i]));
        } else if (argument == "--manual-send") {
            manualSend = true;
        } else if (argument == "--log-dir" && i + 1 < argc) {
            logDir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--manual-send] [--log-dir DIR]\n", argv[0]);
            return 2;
        }
    }
    TNotifierFactory factory;
    factory.Notifier->ManualSend = manualSend;
    TLoopbackTransport* transport = factory.MakeTransport(port);
    if (transport->GetTransportStatus() != TRANSPORT_STATUS_OK || !transport->Start()) {
        std::fprintf(stderr, "transport failed: %s\n", transport->GetLastError().c_str());
        return 1;
    }
    Print("listening 127.0.0.1:" + std::to_string(transport->GetBoundPort()));
    {
        TWatcher watcher(factory);
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command, extension, state;
            words >> command >> extension >> state;
            if (command == "quit") break;
            if (command == "send") {
                factory.Notifier->SendReleased = true;
            } else if (command == "notify" && !state.empty()) {
                NotifyLine(factory, extension, state);
            } else if (!command.empty()) {
                Print("unknown command " + command);
            }
        }
    }
    if (!logDir.empty()) {
        // The stack's own log, for a test to read after the run.
        std::string text = factory.LogText();
        std::FILE* out = std::fopen((logDir + "/notifier.log").c_str(), "w");
        if (out) {
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
    }
    transport->Stop();
    return 0;
}
