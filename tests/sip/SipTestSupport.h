// Fixtures of the SIP stack tests: a transport that records what the stack sends instead
// of sending it, a test factory that hands it out and creates SIP transactions, and
// builders of SIP message texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "C_SipMessage.h"
#include "C_Transaction.h"
#include "DateTime.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"
#include "support/TestSupport.h"

// One message the stack handed to the transport.
struct TSentMessage {
    std::string Text;
    std::string Address;
    int32_t Port = 0;
    bool DumpEnabled = true;
};

class TFakeTransport : public IMessageTransport {
public:
    bool SendProtocolMessage(int32_t, CMessage* message) override {
        std::lock_guard guard(FLock);
        if (Fail) {
            FError = "send refused";
            return false;
        }
        auto* sip = dynamic_cast<CSipMessage*>(message);
        if (!sip) return false;
        Sent.push_back({sip->RawText, sip->RemoteAddress, sip->RemotePort, sip->DumpEnabled});
        return true;
    }
    bool SendKeepAlive(const std::string&, uint16_t) override { return true; }
    std::string GetTransportError() override {
        std::lock_guard guard(FLock);
        return FError;
    }
    size_t Count() {
        std::lock_guard guard(FLock);
        return Sent.size();
    }
    // Sent messages whose first line starts with `start`.
    std::vector<TSentMessage> Starting(const std::string& start) {
        std::lock_guard guard(FLock);
        std::vector<TSentMessage> found;
        for (const auto& sent : Sent)
            if (sent.Text.rfind(start, 0) == 0) found.push_back(sent);
        return found;
    }
    void Clear() {
        std::lock_guard guard(FLock);
        Sent.clear();
    }

    std::vector<TSentMessage> Sent;
    bool Fail = false;

private:
    std::mutex FLock;
    std::string FError;
};

// Installs a hand-moved time source for the life of the object.
class TManualTime {
public:
    TManualTime() { SetTimeSource(&Source); }
    ~TManualTime() { SetTimeSource(nullptr); }
    TManualTime(const TManualTime&) = delete;
    TManualTime& operator=(const TManualTime&) = delete;
    TManualTimeSource Source;
};

class TSipTestFactory : public TTestFactory {
public:
    TSipTestFactory() : TTestFactory(true) {}
    IMessageTransport* GetMessageTransport(int type) override {
        return type == 1 ? &Transport : nullptr;
    }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        if (protocol != 1) return nullptr;
        std::string error;
        CTransaction* transaction = NewSipTransaction(diagId, request, direction, error);
        if (!transaction) SetLastError(error);
        return transaction;
    }
    std::string GetContactAddress(int, const std::string&) override { return ContactAddress; }
    // One tick of the 200 ms transaction clock (ten ticks of the 20 ms system clock).
    void TransactionTick(int count = 1) { Tick(10 * count); }
    // Moves `time` and the system clock forward together, 20 ms per clock tick.
    void Run(TManualTime& time, int milliseconds) {
        for (int done = 0; done < milliseconds; done += 20) {
            time.Source.Advance(20);
            Tick();
        }
    }

    TFakeTransport Transport;
    std::string ContactAddress = "10.0.0.5:6002";
};

// A request text; `extra` holds further header lines, each ending in CR LF.
inline std::string SipRequest(const std::string& method, const std::string& branch,
                              const std::string& callId = "call-1", int cseq = 1,
                              const std::string& extra = "", const std::string& body = "") {
    return method + " sip:200@10.0.0.1 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=" + branch + "\r\n" +
           "From: <sip:100@10.0.0.9>;tag=abc\r\n" + "To: <sip:200@10.0.0.1>\r\n" +
           "Call-ID: " + callId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " +
           (method == "ACK" ? std::string("ACK") : method) + "\r\n" +
           "Contact: <sip:100@10.0.0.9:5060>\r\n" + "Max-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string SipResponse(const std::string& status, const std::string& method,
                               const std::string& branch, const std::string& callId = "call-1",
                               const std::string& cseq = "1", const std::string& extra = "",
                               const std::string& body = "") {
    return "SIP/2.0 " + status + "\r\n" + "Via: SIP/2.0/UDP 10.0.0.5:6002;rport;branch=" + branch +
           "\r\n" + "From: <sip:100@10.0.0.5>;tag=loc\r\n" + "To: <sip:200@10.0.0.1>;tag=rem\r\n" +
           "Call-ID: " + callId + "\r\n" + "CSeq: " + cseq + " " + method + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A decoded message from a text, as the transport would hand it over.
inline std::unique_ptr<CSipMessage> Decoded(const std::string& text,
                                            const std::string& from = "10.0.0.1",
                                            int32_t port = 5060) {
    auto message = std::make_unique<CSipMessage>();
    if (!message->Decode(text)) return nullptr;
    message->RemoteAddress = from;
    message->RemotePort = port;
    message->Direction = DIRECTION_INCOMING;
    return message;
}
