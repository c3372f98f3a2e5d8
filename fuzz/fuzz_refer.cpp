// REFER requests through the user agent's running SIP interface: admission, the
// click-to-dial session with its target check, its answers, retransmissions and later
// requests in the same dialog. The first byte chooses the sender (registrar or not) and
// whether the phone is logged in; the rest is split at NUL bytes into up to eight
// datagrams. A datagram that starts "REFER " or "SIP/2.0 " is sent as it is; any other is
// the Refer-To value of a REFER from the chosen sender to our extension, in one of two
// dialogs. Nothing may crash or raise, and a number handed to the dialler must be
// non-empty, at most 32 characters of 0-9 A-Z a-z + * # . _ -.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "C_Clock.h"
#include "C_Factory.h"
#include "C_SIPTransaction.h"
#include "C_UASIPInterface.h"
#include "DateTime.h"
#include "FuzzSipFactory.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"

namespace {

bool Dialable(const std::string& number) {
    return !number.empty() && number.size() <= 32 &&
           std::all_of(number.begin(), number.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '+' || c == '*' || c == '#' || c == '.' || c == '_' || c == '-';
           });
}

std::string Refer(const std::string& referTo, size_t index) {
    const std::string dialog = std::to_string(index & 1);
    return "REFER sip:201@10.0.0.5:6002 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKfz" +
           std::to_string(index / 3) +
           "\r\n"
           "From: <sip:pbx@10.0.0.1>;tag=p1\r\n"
           "To: <sip:201@10.0.0.5>\r\n"
           "Call-ID: fuzz-ctd-" +
           dialog + "\r\nCSeq: " + std::to_string(1 + index / 3) +
           " REFER\r\nRefer-To: " + referTo + "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TManualTimeSource time;
    static TFuzzFactory factory;
    SetTimeSource(&time);
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<std::string> datagrams(1);
    for (size_t i = 1; i < size && datagrams.size() <= 8; ++i) {
        if (data[i] == 0) {
            datagrams.emplace_back();
        } else {
            datagrams.back() += static_cast<char>(data[i]);
        }
    }
    CUASIPInterface sip(factory.NewId());
    sip.Account.Extension = "201";
    sip.Account.ServerAddress = "10.0.0.1";
    sip.Account.ServerPort = 5060;
    sip.Account.LocalAddress = "10.0.0.5";
    sip.Account.LocalPort = 6002;
    sip.Logged = (mode & 1) != 0;
    sip.OnClickToDial = [](const std::string& number) {
        if (!Dialable(number)) std::abort();
    };
    sip.InitSessionLists();
    sip.Start();
    const std::string sender = (mode & 2) != 0 ? "10.0.0.99" : "10.0.0.1";
    for (size_t i = 0; i < datagrams.size() && i < 8; ++i) {
        const std::string& text = datagrams[i];
        auto message = std::make_unique<CSipMessage>();
        const bool raw = text.rfind("REFER ", 0) == 0 || text.rfind("SIP/2.0 ", 0) == 0;
        message->RawText = raw ? text : Refer(text, i);
        message->RemoteAddress = sender;
        message->RemotePort = 5060;
        sip.ReceiveProtocolMessage(std::move(message));
        for (int tick = 0; tick < 10; ++tick) {
            time.Advance(20);
            factory.GetSystemClock()->DoClock();
        }
    }
    sip.Stop();
    return 0;
}
