#include "C_SIPCTDSession.h"

#include <algorithm>
#include <cctype>

#include "C_Factory.h"
#include "C_SIPTransaction.h"
#include "C_SystemMessage.h"
#include "Definitions.h"

namespace {

constexpr const char* kMethodNotAllowedCode = "405";
constexpr const char* kMethodNotAllowedReason = "Method Not Allowed";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// ASCII only, whatever the locale says a letter is.
bool IsDialCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '*' || c == '#' || c == '.' || c == '_' || c == '-';
}

// The URI of a Refer-To value: what the angle brackets enclose, else the whole value.
bool ReferUri(const std::string& value, std::string& uri, std::string& why) {
    const size_t open = value.find('<');
    if (open == std::string::npos) {
        uri = value;
        return true;
    }
    const size_t close = value.find('>', open);
    if (close == std::string::npos) {
        why = "unclosed Refer-To URI";
        return false;
    }
    uri = value.substr(open + 1, close - open - 1);
    return true;
}

// Whether a "method" parameter anywhere in `text` asks for something other than INVITE.
bool AsksOtherMethod(const std::string& text) {
    size_t at = text.find(';');
    while (at != std::string::npos) {
        const size_t end = text.find_first_of(";?>", at + 1);
        const std::string param =
            text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        const size_t equals = param.find('=');
        if (equals != std::string::npos && Lower(Trim(param.substr(0, equals))) == "method" &&
            Lower(Trim(CSIPSession::DecodePercentEscapes(param.substr(equals + 1)))) != "invite")
            return true;
        at = text.find(';', at + 1);
    }
    return false;
}

std::string AfterAt(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

}  // namespace

CSIPCTDSession::CSIPCTDSession(int32_t id) : CSIPSession(id) {
    SessionMethod = METHOD_REFER;
    // The base's constructor fills the status time-outs, where an override of InitTimeouts
    // would not be reached: the accepted state's lifetime is set here instead.
    StatusTimeouts[SS_SERVER_CONNECTED] = kAcceptedLifetimeMs;
}

CSIPCTDSession::~CSIPCTDSession() {
    DestroySession();
}

uint8_t CSIPCTDSession::GetSessionType() {
    return static_cast<uint8_t>(TSessionType::Call);
}

std::string CSIPCTDSession::ParseReferTarget(const std::string& referTo, std::string& why) {
    why.clear();
    const std::string value = Trim(referTo);
    if (value.empty()) {
        why = "no Refer-To";
        return {};
    }
    if (value.find(SIP_VALUE_SEPARATOR) != std::string::npos) {
        why = "more than one Refer-To";
        return {};
    }
    std::string uri;
    if (!ReferUri(value, uri, why)) return {};
    uri = Trim(uri);
    if (Lower(uri.substr(0, 4)) != "sip:") {
        why = "Refer-To scheme is not sip";
        return {};
    }
    const size_t at = uri.find('@');
    if (at == std::string::npos || at == 4) {
        why = "no user in Refer-To";
        return {};
    }
    std::string user = uri.substr(4, at - 4);
    user = user.substr(0, user.find(':'));  // without a password
    user = DecodePercentEscapes(user);
    if (user.empty()) {
        why = "no user in Refer-To";
        return {};
    }
    if (user.size() > kMaxTargetLength) {
        why = "Refer-To user longer than " + std::to_string(kMaxTargetLength);
        return {};
    }
    if (!std::all_of(user.begin(), user.end(),
                     [](unsigned char c) { return IsDialCharacter(c); })) {
        why = "Refer-To user is not a number to dial";
        return {};
    }
    // Parameters may sit inside the brackets or after them; either way only a call is asked.
    if (AsksOtherMethod(uri.substr(at)) || AsksOtherMethod(value)) {
        why = "Refer-To asks for another method than INVITE";
        return {};
    }
    return user;
}

bool CSIPCTDSession::DoInitProtocol(CMessage* first) {
    const bool result = CSIPSession::DoInitProtocol(first);
    Target.clear();
    TargetError.clear();
    auto* request = dynamic_cast<CSipMessage*>(first);
    if (!request) return result;
    Target = ParseReferTarget(request->GetHeader(HDR_REFER_TO), TargetError);
    if (!TargetError.empty() && GetVerbosity() > 2)
        Log(DiagId, "Click to dial target refused -> " + TargetError);
    return result;
}

bool CSIPCTDSession::SetClientConnectRequestParams(CSipMessage& message) {
    if (!CSIPSession::SetClientConnectRequestParams(message)) return false;
    const std::string localHost = AfterAt(LocalUri);
    message.SetHeader(HDR_FROM, "<sip:" + localHost + ">;tag=" + LocalTag);
    message.SetHeader(HDR_TO, "<sip:" + LocalUri + ">");
    message.SetHeader(HDR_CONTACT, "<sip:" + localHost + ">");
    const std::string referTo = "<sip:" + RemoteUri + ">";
    message.SetHeader(HDR_REFER_TO, referTo);
    message.SetHeader(HDR_REFER_SUB, "false");
    Target = ParseSipUri(referTo).User;
    return true;
}

bool CSIPCTDSession::ProcessResponse(CMessage& message, CTransaction* transaction) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    if (!response) return false;
    const std::string method = ParseCSeq(response->GetHeader(HDR_CSEQ)).Method;
    if (GetMethodId(method) != METHOD_REFER) {
        SetLastError("response to " + method + " refused");
        return false;
    }
    // No credentials are offered for a REFER: a challenge ends it like any refusal.
    return ProcessSessionResponse(*response, dynamic_cast<CSIPTransaction*>(transaction));
}

bool CSIPCTDSession::ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) {
    return DispatchResponseClass(response);
}

bool CSIPCTDSession::ProcessIncomingRequest(CMessage& message, CTransaction* transaction) {
    // The session is the one REFER; anything after it gets a final answer, so that its
    // transaction ends instead of waiting for one.
    auto* request = dynamic_cast<CSipMessage*>(&message);
    const std::string method = request ? std::string(MethodName(request->Method)) : "?";
    SendResponse(kMethodNotAllowedCode, kMethodNotAllowedReason, transaction);
    SetLastError(method + " in a click to dial session refused (405)");
    return false;
}

bool CSIPCTDSession::DoServerAccept(CSystemMessage* params) {
    int step = 0;
    try {
        CSIPTransaction* transaction = CurrentSipTransaction();
        if (!transaction) {
            SetLastError("Transaction not found");
            return false;
        }
        step = 1;
        if (Target.empty()) {
            // Nothing to dial: never confirm a request that will not be carried out.
            SendResponse(std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Code),
                         std::string(RESPONSE_NOT_ACCEPTABLE_HERE.Reason), transaction);
            SetLastError("no number to call");
            return false;
        }
        step = 2;
        if (LocalTag.empty()) {
            CFactory* factory = Factory();
            LocalTag = factory ? factory->NewTag() : "0";
        }
        SetServerAcceptSessionParams(params);
        step = 3;
        return SendResponse(std::string(RESPONSE_ACCEPTED.Code),
                            std::string(RESPONSE_ACCEPTED.Reason), transaction);
    } catch (...) {
        Log(DiagId, "Exception on DoServerAccept -> err: " + std::to_string(step));
        return false;
    }
}

bool CSIPCTDSession::SkipMessage(CMessage&) {
    // A refused REFER still has its transaction: a retransmission must reach it to be
    // answered 488 again. Only a session that has let its transactions go skips.
    return Status == SS_TERMINATED || Status == SS_ERROR;
}
