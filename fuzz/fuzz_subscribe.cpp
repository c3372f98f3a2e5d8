// SUBSCRIBE exchanges through a running SIP interface with the real subscription
// sessions: session creation by event package and Accept, the granted expiry, refresh
// and end, the NOTIFY built from the subscriber's own To and Contact, and the answers to
// it. The input is split at NUL bytes into up to eight datagrams; after each one every
// subscription is told a line state taken from the input, and the clock runs so that
// pending NOTIFYs go out. Nothing may crash, leak or raise past ReceiveProtocolMessage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_SIPInterface.h"
#include "C_SIPSubscribeSession.h"
#include "C_SystemMessage.h"
#include "DateTime.h"
#include "FuzzSipFactory.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"

namespace {

// Accepts every subscription; pending NOTIFYs go out on the next tick.
class TFuzzNotifier : public CSIPInterface {
public:
    explicit TFuzzNotifier(int32_t id) : CSIPInterface(id) {}
    bool ProcessIncomingSession(CSession* session) override {
        if (auto* subscription = dynamic_cast<CSIPSubscribeSession*>(session))
            subscription->SetNotifyDraw([] { return 0; });
        session->OnServerConnection = [](CSession* offered, int32_t code, CSystemMessage*) {
            if (code == 1) offered->Accept(nullptr);
        };
        session->SetConnectionEvent();
        return true;
    }
    // Reports `state` for each subscription's own line.
    void NotifyAll(uint8_t state) {
        std::lock_guard guard(GetLock());
        const uint8_t type = static_cast<uint8_t>(TSessionType::Subscribe);
        for (int32_t i = 0; i < GetSessionListLength(type); ++i) {
            CSession* session = GetSessionAt(type, i);
            if (!session) continue;
            CSystemMessage params;
            params.Code = (state & 1) ? CSIPSubscribeSession::kNotifyExtension
                                      : CSIPSubscribeSession::kNotifyParkLine;
            params.SetParam("phone_number", session->GetLocalUser());
            params.SetParam("audio_video_status", std::to_string(state));
            params.SetParam("park_line_code", session->GetLocalUser());
            params.SetParam("park_line_status", std::to_string(state >> 1));
            session->Notify(&params);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TManualTimeSource time;
    static TFuzzFactory factory;
    SetTimeSource(&time);
    std::vector<std::string> datagrams(1);
    for (size_t i = 0; i < size && datagrams.size() <= 8; ++i) {
        if (data[i] == 0) {
            datagrams.emplace_back();
        } else {
            datagrams.back() += static_cast<char>(data[i]);
        }
    }
    TFuzzNotifier sip(factory.NewId());
    sip.InitSessionLists();
    sip.Start();
    for (size_t i = 0; i < datagrams.size() && i < 8; ++i) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = datagrams[i];
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        sip.ReceiveProtocolMessage(std::move(message));
        const auto state = static_cast<uint8_t>(datagrams[i].empty() ? 0 : datagrams[i].back());
        for (int tick = 0; tick < 30; ++tick) {
            if (tick == 5) sip.NotifyAll(state);
            time.Advance(20);
            factory.GetSystemClock()->DoClock();
        }
    }
    sip.Stop();
    return 0;
}
