// Datagrams through the receive path of a running SIP interface: decode, classification,
// session creation, assignment to sessions and transactions, and the answers they send.
// The input is split at NUL bytes into up to eight datagrams of one exchange, with clock
// ticks between them; nothing may crash, leak or raise past ReceiveProtocolMessage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_SIPInterface.h"
#include "C_SIPSession.h"
#include "C_SIPTransaction.h"
#include "DateTime.h"
#include "FuzzSipFactory.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"

namespace {

// A session that answers what it receives and turns responses into events, so that
// every path of the dialog code is reachable.
class TFuzzSession : public CSIPSession {
public:
    TFuzzSession(int32_t id, uint8_t type, uint8_t method) : CSIPSession(id), FType(type) {
        SessionMethod = method;
    }
    ~TFuzzSession() override { DestroySession(); }
    uint8_t GetSessionType() override { return FType; }

protected:
    bool ProcessIncomingRequest(CMessage& message, CTransaction* transaction) override {
        auto& request = static_cast<CSipMessage&>(message);
        if (request.Method == METHOD_BYE) {
            SendResponse("200", "OK", transaction);
            return DoRemoteDisconnect();
        }
        return ProcessConnectRequest(request, dynamic_cast<CSIPTransaction*>(transaction));
    }
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) override {
        return DispatchResponseClass(response);
    }

private:
    uint8_t FType;
};

class TFuzzInterface : public CSIPInterface {
public:
    explicit TFuzzInterface(int32_t id) : CSIPInterface(id) {}
    bool ProcessIncomingSession(CSession* session) override {
        session->OnServerConnection = [](CSession* offered, int32_t code, CSystemMessage*) {
            if (code == 1) offered->Accept(nullptr);
        };
        session->SetConnectionEvent();
        return true;
    }

protected:
    std::unique_ptr<CSession> CreateInviteSession() override {
        return std::make_unique<TFuzzSession>(0, 1, METHOD_INVITE);
    }
    std::unique_ptr<CSession> CreateRegisterSession() override {
        return std::make_unique<TFuzzSession>(0, 2, METHOD_REGISTER);
    }
    std::unique_ptr<CSession> CreateBLFSubscribeSession() override {
        return std::make_unique<TFuzzSession>(0, 3, METHOD_SUBSCRIBE);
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
    TFuzzInterface sip(factory.NewId());
    sip.InitSessionLists();
    sip.Start();
    for (size_t i = 0; i < datagrams.size() && i < 8; ++i) {
        auto message = std::make_unique<CSipMessage>();
        message->RawText = datagrams[i];
        message->RemoteAddress = "10.0.0.1";
        message->RemotePort = 5060;
        message->AnswerOptions = static_cast<uint8_t>(i & 1);
        sip.ReceiveProtocolMessage(std::move(message));
        for (int tick = 0; tick < 10; ++tick) {
            time.Advance(20);
            factory.GetSystemClock()->DoClock();
        }
    }
    sip.Stop();
    return 0;
}
