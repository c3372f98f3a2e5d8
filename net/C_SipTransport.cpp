/*
 * Turns each received datagram into a SIP message, hands it to the transport's ReceiveMessage and
 * logs how long that took; DoSend takes the raw text of a SIP message, resolves its remote host
 * and passes the bytes to SendRaw. Host names are looked up only in the resolver's cache, so
 * sending to a name not yet cached fails at once rather than waiting. Packet and byte counters
 * from the base transport are updated on both paths. BindingLock guards the binding fields that
 * GetLocalHost reads.
 */
#include "C_SipTransport.h"

#include <chrono>

#include "C_DNSthread.h"
#include "C_Factory.h"
#include "C_SipMessage.h"
#include "Utilities.h"

namespace {

// Integer division truncates: 12,345 µs gives 123, that is 12.3 ms.
int64_t TenthsOfMs(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count() / 100;
}

}  // namespace

CSipTransport::CSipTransport(int32_t id) : CUdpTransport(id) {}

// ShutdownTransport stops the endpoint while this class's overrides are still dispatched; its flag
// makes the calls from the base destructors return at once.
CSipTransport::~CSipTransport() {
    ShutdownTransport();
}

void CSipTransport::GetLocalHost(std::string& text) {
    std::lock_guard guard(BindingLock);
    text = BindAddress == "0.0.0.0" ? AdvertisedHost : BindAddress;
}

std::string CSipTransport::ResolveDestination(const std::string& host) {
    // Any exception from the factory or the resolver yields an empty string, which DoSend treats
    // as an unresolved host.
    try {
        if (IsIPv4Address(host)) return host;
        CFactory* factory = Factory();
        CDNSthread* resolver = factory ? factory->GetDnsResolver() : nullptr;
        return resolver ? resolver->GetResolvedHostFromCache(host) : std::string();
    } catch (...) {
        return {};
    }
}

void CSipTransport::OnSocketError(int32_t socketId, const std::string& address, int32_t errorCode,
                                  uint16_t port) {
    if (GetVerbosity() > 0)
        Log(ID, "Socket error #" + std::to_string(errorCode) + " - socket_id: " +
                    std::to_string(socketId) + " - src: " + address + ":" + std::to_string(port));
}

// A negative length adds 0 to BytesReceived rather than wrapping the unsigned counter: -1 adds 0,
// 512 adds 512.
void CSipTransport::HandleUdpPacket(int32_t, const std::string& address, int32_t length,
                                    const uint8_t* bytes, uint16_t port) {
    try {
        ++PacketsReceived;
        BytesReceived += static_cast<uint64_t>(length > 0 ? length : 0);
        const auto start = std::chrono::steady_clock::now();
        // The verbose log below reads RawText before the message is moved into ReceiveMessage,
        // after which this pointer is empty.
        auto message = std::make_unique<CSipMessage>();
        message->RemoteAddress = address;
        message->RemotePort = port;
        message->AnswerOptions = AdvertisedFlag;
        GetLocalHost(message->LocalAddress);
        // A null or empty payload leaves RawText empty; the message is still handed on.
        if (bytes && length > 0)
            message->RawText.assign(reinterpret_cast<const char*>(bytes),
                                    static_cast<size_t>(length));
        if (GetVerbosity() > 2)
            Log(ID, "SIP message received from " + address + ":" + std::to_string(port) +
                        "\r\n\r\n<<<<<<<<<<< INCOMING SIP MESSAGE <<<<<<<<<<<\r\n" +
                        message->RawText + "\r\n");
        // Format time runs from start to here; processing time runs from start to after
        // ReceiveMessage. This timing line is logged at any verbosity.
        const auto formatted = std::chrono::steady_clock::now();
        if (!ReceiveMessage(std::move(message)))
            Log(ID, "SIP Message processing failure -> " + GetLastError());
        const auto done = std::chrono::steady_clock::now();
        Log(ID, "#### SIP processing time: " + std::to_string(TenthsOfMs(done - start)) +
                    " - format time: " + std::to_string(TenthsOfMs(formatted - start)));
    } catch (...) {
        Log(ID, "Exception on \"HandleUdpPacket\" from " + address + ":" + std::to_string(port));
    }
}

// restartNeeded is never set to true here, so a failed SIP send never leads SendProtocolMessage to
// rebuild the transport.
bool CSipTransport::DoSend(int32_t callerId, CMessage& message, bool& restartNeeded) {
    restartNeeded = false;
    // step records the last stage reached, so the catch log says how far the send got: 2 means
    // resolution finished but the empty check did not complete.
    int step = 0;
    try {
        auto* sip = dynamic_cast<CSipMessage*>(&message);
        if (!sip) {
            SetLastError("not a SIP message");
            return false;
        }
        step = 1;
        const std::string& text = sip->RawText;
        const std::string destination = ResolveDestination(sip->RemoteAddress);
        step = 2;
        if (destination.empty()) {
            const std::string error = "SIP message sending failure -> destination host " +
                                      sip->RemoteAddress + " not resolved";
            Log(callerId, error);
            SetLastError(error);
            return false;
        }
        step = 3;
        // The cast keeps only the low 16 bits of RemotePort.
        const uint16_t port = static_cast<uint16_t>(sip->RemotePort);
        const std::string size = std::to_string(text.size());
        Log(callerId,
            "Trying to send to IP:" + destination + ":" + std::to_string(port) + " - size " + size);
        step = 4;
        if (!SendRaw(destination, port, static_cast<int32_t>(text.size()),
                     reinterpret_cast<const uint8_t*>(text.data()))) {
            Log(callerId, "SIP message sending failure -> " + GetLastError());
            return false;
        }
        step = 5;
        ++PacketsSent;
        BytesSent += text.size();
        // Outgoing text containing "image/jpg" is never dumped, even at high verbosity.
        if (GetVerbosity() > 2 && text.find("image/jpg") == std::string::npos)
            Log(callerId, "UDP packet sent to " + destination + ":" + std::to_string(port) +
                              " - size " + size +
                              "\r\n\r\n>>>>>>>>>>>> OUTGOING SIP MESSAGE >>>>>>>>>>>>\r\n" + text +
                              "\r\n");
        return true;
    } catch (...) {
        Log(callerId, "CSIPTransport.DoSend Failure. Var: -> " + std::to_string(step));
        return false;
    }
}
