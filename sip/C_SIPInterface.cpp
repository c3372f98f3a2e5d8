/*
 * Decodes received SIP messages, sorts each into a session type and builds the session object for
 * it. DecodeProtocolMessage parses the raw text and classifies by method. ProcessProtocolMessage
 * then screens requests that would open a session, and answers some refused ones at once through
 * RejectRequest so that the peer stops retransmitting. GetSessionInstance enforces a cap for each
 * type, then picks the session class by method, Event package and Accept subtype. OPTIONS requests
 * are handled entirely here. The factory may be absent; each use then falls back to id 0, an empty
 * contact, tag "0" or no send at all.
 */
#include "C_SIPInterface.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include "C_BLFSubscribeSession.h"
#include "C_Factory.h"
#include "C_SIPCTDSession.h"
#include "C_SIPRegisterSession.h"
#include "C_SIPSubscribeSession.h"
#include "C_SipUserImageSession.h"
#include "C_SonivertSubscribeSession.h"
#include "C_SummarySubscribeSession.h"
#include "Definitions.h"
#include "I_MessageTransport.h"
#include "NumberText.h"
#include "SipMessageCopy.h"

namespace {

// Session types as bytes, because the base interface passes types as uint8_t and switch labels
// need constants.
constexpr uint8_t kUnknown = static_cast<uint8_t>(TSessionType::Unknown);
constexpr uint8_t kCall = static_cast<uint8_t>(TSessionType::Call);
constexpr uint8_t kLogin = static_cast<uint8_t>(TSessionType::Login);
constexpr uint8_t kSubscribe = static_cast<uint8_t>(TSessionType::Subscribe);
constexpr uint8_t kTransfer = static_cast<uint8_t>(TSessionType::Transfer);
constexpr uint8_t kUserImage = static_cast<uint8_t>(TSessionType::UserImage);

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs at both ends, and gives empty for an empty or all-blank text. Example: "
// 3600 " has first 1 and last 4, so substr(1, 4) gives "3600".
std::string TrimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The expiry a REGISTER asks for, 60 when it gives none that reads as a number.
int32_t RegisterExpiry(const CSipMessage& message) {
    const std::string contact = Lower(message.GetHeader(HDR_CONTACT));
    std::string text;
    // The Contact is searched lowercased, so "Expires=" matches too, and its parameter wins over
    // the Expires header. Example: "<sip:a@b>;expires=0;q=1" gives "0", so 0.
    const size_t at = contact.find("expires=");
    if (at != std::string::npos) {
        // 8 is the length of "expires=".
        text = contact.substr(at + 8);
        text = text.substr(0, text.find(';'));
    } else {
        text = message.GetHeader(HDR_EXPIRES);
    }
    int32_t value = 60;
    // Reset after a failed parse, so the result is 60 whatever TryParseInt32 left in value.
    if (!TryParseInt32(TrimBlanks(text), value)) value = 60;
    return value;
}

}  // namespace

CSIPInterface::CSIPInterface(int32_t id) : CProtocolInterface(id) {}

CSIPInterface::~CSIPInterface() = default;

// 0 for every type other than call, login, user image and subscribe; SubscribeExpiryAcceptable
// reads a positive subscribe increment as this interface keeping subscriptions.
int32_t CSIPInterface::GetSessionListIncrement(uint8_t type) {
    switch (type) {
        case kCall:
        case kLogin:
        case kUserImage:
            return 20;
        case kSubscribe:
            return 100;
        default:
            return 0;
    }
}

// Only the media type counts: image gives a user image session and application gives a call. A
// missing Content-Type or any other media type gives Unknown.
uint8_t CSIPInterface::InviteSessionType(const CSipMessage& message) {
    const std::string& contentType = message.GetHeader(HDR_CONTENT_TYPE);
    if (contentType.empty()) return kUnknown;
    switch (ParseContentType(contentType).MediaType) {
        case MEDIA_TYPE_IMAGE:
            return kUserImage;
        case MEDIA_TYPE_APPLICATION:
            return kCall;
        default:
            return kUnknown;
    }
}

std::unique_ptr<CMessage> CSIPInterface::CopyMessage(CMessage& message) {
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    if (!sip) return nullptr;
    return DuplicateSipMessage(*sip);
}

// type is set to Unknown first, so every false return leaves it Unknown.
bool CSIPInterface::DecodeProtocolMessage(CMessage& message, uint8_t& type) {
    type = kUnknown;
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    if (!sip) {
        SetLastError("sip decoding error: not a SIP message");
        return false;
    }
    const std::string raw = sip->RawText;
    if (!sip->Decode(raw)) {
        SetLastError("sip decoding error: " + sip->GetLastError());
        return false;
    }
    if (GetVerbosity() > 3)
        Log(ID, "DecodeProtocolMessage -> decoding method " + std::string(MethodName(sip->Method)));
    // INFO and REFER count as calls. Responses and other methods return true with whatever type
    // this switch gives. An OPTIONS request is answered here and returns false, so it reaches no
    // session; an OPTIONS response passes as Unknown.
    switch (sip->Method) {
        case METHOD_INVITE:
            type = InviteSessionType(*sip);
            break;
        case METHOD_REGISTER:
            type = kLogin;
            break;
        case METHOD_INFO:
        case METHOD_REFER:
            type = kCall;
            break;
        case METHOD_SUBSCRIBE:
            type = kSubscribe;
            break;
        case METHOD_OPTIONS:
            if (sip->MessageType == SIP_REQUEST) {
                ProcessOptions(*sip);
                return false;
            }
            break;
        default:
            break;
    }
    return true;
}

// Every OPTIONS request is logged as dropped, but it is answered only when AnswerOptions is
// nonzero. The 200 starts as a duplicate of the request, gets this side's contact for the
// request's remote address, and gets a To tag.
void CSIPInterface::ProcessOptions(CSipMessage& request) {
    Log(ID, "OPTIONS method not supported, request dropped");
    if (request.AnswerOptions == 0) return;
    try {
        std::unique_ptr<CSipMessage> response = DuplicateSipMessage(request);
        response->MessageType = SIP_RESPONSE;
        response->StatusCode = "200";
        response->ReasonPhrase = "Ok";
        CFactory* factory = Factory();
        const std::string contact =
            factory ? factory->GetContactAddress(SIP_PROTOCOL_ID, request.RemoteAddress)
                    : std::string();
        response->SetHeader(HDR_CONTACT, "<sip:" + contact + ">");
        // Function-local statics: one generator, seeded once and shared by all calls; the mutex
        // serialises draws because std::mt19937 is not safe for concurrent use.
        static std::mutex generatorLock;
        static std::mt19937 generator{std::random_device{}()};
        int32_t tag = 0;
        {
            std::lock_guard guard(generatorLock);
            tag = std::uniform_int_distribution<int32_t>(0, 9999)(generator);
        }
        response->SetHeader(HDR_TO, request.GetHeader(HDR_TO) + ";tag=" + std::to_string(tag));
        response->Encode();
        response->Direction = DIRECTION_OUTGOING;
        IMessageTransport* transport =
            factory ? factory->GetMessageTransport(SIP_PROTOCOL_ID) : nullptr;
        if (transport) transport->SendProtocolMessage(0, response.get());
    } catch (...) {
        Log(ID, "Exception on sending OPTIONS response");
    }
}

bool CSIPInterface::ProcessProtocolMessage(CMessage& message, uint8_t& type) {
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    // On this path type is left as the caller passed it; it is set to Unknown only below.
    if (!sip || sip->MessageType != SIP_REQUEST) {
        SetLastError("invalid message type");
        return false;
    }
    type = kUnknown;
    switch (sip->Method) {
        case METHOD_INVITE:
            type = InviteSessionType(*sip);
            break;
        // A REGISTER makes a login session only when its expiry is positive and its Contact is not
        // "*". Expires 0 or Contact "*" stay Unknown and are refused; a REGISTER without any
        // readable expiry counts as 60 and passes.
        case METHOD_REGISTER:
            if (RegisterExpiry(*sip) > 0 && TrimBlanks(sip->GetHeader(HDR_CONTACT)) != "*")
                type = kLogin;
            break;
        case METHOD_SUBSCRIBE:
            // SubscribeExpiryAcceptable has already answered when this interface keeps
            // subscriptions, so nothing more is sent here.
            if (!SubscribeExpiryAcceptable(*sip)) return false;
            type = kSubscribe;
            break;
        default:
            break;
    }
    if (type == kUnknown) {
        // Only an INVITE is answered, by default with RESPONSE_NOT_ACCEPTABLE_HERE; other unknown
        // requests, such as a REGISTER that ends a binding, are dropped unanswered.
        if (sip->Method == METHOD_INVITE) RejectRequest(*sip);
        SetLastError("invalid request type " + std::string(MethodName(sip->Method)));
        return false;
    }
    return true;
}

void CSIPInterface::SessionRefused(CMessage& request) {
    auto* sip = dynamic_cast<CSipMessage*>(&request);
    // Only an INVITE request gets RESPONSE_BUSY_HERE; any other refused message gets no answer.
    if (sip && sip->MessageType == SIP_REQUEST && sip->Method == METHOD_INVITE)
        RejectRequest(*sip, RESPONSE_BUSY_HERE);
}

// The response is built from scratch rather than copied. It carries only Via, AUX, From, Call-ID
// and CSeq from the request, plus a To header and an empty body.
void CSIPInterface::RejectRequest(CSipMessage& request, const TSipResponse& answer) {
    try {
        CSipMessage response;
        response.MessageType = SIP_RESPONSE;
        response.Method = request.Method;
        response.StatusCode = std::string(answer.Code);
        response.ReasonPhrase = std::string(answer.Reason);
        response.LocalAddress = request.LocalAddress;
        response.RemoteAddress = request.RemoteAddress;
        response.RemotePort = request.RemotePort;
        for (int id : {HDR_VIA, HDR_AUX, HDR_FROM, HDR_CALL_ID, HDR_CSEQ})
            response.SetHeader(id, request.GetHeader(id));
        std::string to = request.GetHeader(HDR_TO);
        CFactory* factory = Factory();
        // A tag is added only when To has none, so a request that already carries a To tag keeps
        // it.
        if (ExtractTag(to).empty()) to += ";tag=" + (factory ? factory->NewTag() : "0");
        response.SetHeader(HDR_TO, to);
        response.SetHeader(HDR_CONTENT_LENGTH, "0");
        response.Encode();
        response.Direction = DIRECTION_OUTGOING;
        Log(ID, std::string(MethodName(request.Method)) + " admitted by no session, answered " +
                    std::string(answer.Code) + " " + std::string(answer.Reason));
        IMessageTransport* transport =
            factory ? factory->GetMessageTransport(SIP_PROTOCOL_ID) : nullptr;
        if (transport) transport->SendProtocolMessage(0, &response);
    } catch (...) {
        Log(ID, "Exception on sending the " + std::string(answer.Code) + " response");
    }
}

bool CSIPInterface::SubscribeExpiryAcceptable(CSipMessage& request) {
    int32_t requested = -1;
    // Only the verdict of ReadRequestedExpires is used; the value it reads is discarded.
    if (CSIPSubscribeSession::ReadRequestedExpires(request, requested)) return true;
    SetLastError("invalid expires value");
    // An interface without room for subscriptions stays silent, as for any other
    // SUBSCRIBE.
    if (GetSessionListLength(kSubscribe) > 0 || GetSessionListIncrement(kSubscribe) > 0)
        RejectRequest(request, RESPONSE_BAD_REQUEST);
    return false;
}

int32_t CSIPInterface::GetSessionListCap(uint8_t type) {
    switch (type) {
        case kSubscribe:
            return kSubscribeSessionCap;
        case kCall:
        case kLogin:
        case kUserImage:
            return kSessionCap;
        default:
            return 0;
    }
}

std::unique_ptr<CSession> CSIPInterface::GetSessionInstance(uint8_t type, CMessage* message) {
    // Types at or beyond kSessionTypeCount skip the cap check and reach the switch default.
    // Unknown and Transfer have cap 0, so they are refused here as full as soon as their count
    // reaches 0.
    if (type < kSessionTypeCount && GetSessionCount(type) >= GetSessionListCap(type)) {
        // A flood of requests must not grow the list without end.
        Log(ID, "Session list \"" + SessionTypeText(static_cast<TSessionType>(type)) + "\" full (" +
                    std::to_string(GetSessionListCap(type)) + " sessions), request refused");
        SetLastError("session list full");
        return nullptr;
    }
    // message may be null or not SIP. Then sip is null, a call becomes an invite session and a
    // subscription becomes a BLF one.
    auto* sip = dynamic_cast<CSipMessage*>(message);
    switch (type) {
        case kCall:
            // REFER gives click-to-dial; INFO and every other method fail here.
            if (!sip || sip->Method == METHOD_INVITE) return CreateInviteSession();
            if (sip->Method == METHOD_REFER) return CreateClickToDialSession();
            SetLastError("invalid request type " + std::string(MethodName(sip->Method)));
            return nullptr;
        case kLogin:
            return CreateRegisterSession();
        case kSubscribe: {
            if (!sip) return CreateBLFSubscribeSession();
            // Event package and the Accept subtype together pick the class. Sonivert needs the
            // presence package; SDP, PIDF XML and chat subtypes are refused; otherwise
            // message-summary gives a summary session, dialog gives BLF, and anything else fails.
            // Example: Event dialog with Accept "application/sdp" is refused.
            const uint8_t package = GetEventPackageId(TrimBlanks(sip->GetHeader(HDR_EVENT)));
            const std::string& accept = sip->GetHeader(HDR_ACCEPT);
            const size_t slash = accept.find('/');
            uint8_t subtype = CONTENT_SUBTYPE_UNKNOWN;
            // Everything after the first '/', trimmed, is looked up as it stands, parameters
            // included.
            if (slash != std::string::npos)
                subtype = GetContentSubTypeId(TrimBlanks(accept.substr(slash + 1)));
            if (subtype == CONTENT_SUBTYPE_SONIVERT) {
                if (package == EVENT_PACKAGE_PRESENCE) return CreateSonivertSubscribeSession();
                SetLastError("unrecognized package type");
                return nullptr;
            }
            if (subtype == CONTENT_SUBTYPE_SDP || subtype == CONTENT_SUBTYPE_PDIF_XML ||
                subtype == CONTENT_SUBTYPE_CHAT_MESSAGE) {
                SetLastError("unrecognized application type");
                return nullptr;
            }
            if (package == EVENT_PACKAGE_MESSAGE_SUMMARY) return CreateSummarySubscribeSession();
            if (package == EVENT_PACKAGE_DIALOG) return CreateBLFSubscribeSession();
            SetLastError("unrecognized package type");
            return nullptr;
        }
        case kUserImage:
            return CreateUserImageSession();
        case kUnknown:
        case kTransfer:
        default:
            SetLastError("invalid session type");
            return nullptr;
    }
}

int32_t CSIPInterface::NewSessionId() {
    CFactory* factory = Factory();
    return factory ? factory->NewId() : 0;
}

// Always fails: this class makes no invite session, so GetSessionInstance returns null for an
// INVITE call unless a subclass overrides this.
std::unique_ptr<CSession> CSIPInterface::CreateInviteSession() {
    SetLastError("exception on SIP invite session create");
    return nullptr;
}

// Each creator turns an exception from allocation or the constructor into null with its own last
// error.
std::unique_ptr<CSession> CSIPInterface::CreateClickToDialSession() {
    try {
        CFactory* factory = Factory();
        return std::make_unique<CSIPCTDSession>(factory ? factory->NewId() : 0);
    } catch (...) {
        SetLastError("exception on SIP Click to Dial session create");
        return nullptr;
    }
}

std::unique_ptr<CSession> CSIPInterface::CreateRegisterSession() {
    try {
        return std::make_unique<CSIPRegisterSession>(NewSessionId());
    } catch (...) {
        SetLastError("exception on SIP register session create");
        return nullptr;
    }
}

std::unique_ptr<CSession> CSIPInterface::CreateBLFSubscribeSession() {
    try {
        return std::make_unique<CBLFSubscribeSession>(NewSessionId());
    } catch (...) {
        SetLastError("exception on SIP BLF subscribe session create #2");
        return nullptr;
    }
}

std::unique_ptr<CSession> CSIPInterface::CreateSummarySubscribeSession() {
    try {
        return std::make_unique<CSummarySubscribeSession>(NewSessionId());
    } catch (...) {
        SetLastError("exception on SIP MESSAGE SUMMARY subscribe session create #2");
        return nullptr;
    }
}

std::unique_ptr<CSession> CSIPInterface::CreateSonivertSubscribeSession() {
    try {
        return std::make_unique<CSonivertSubscribeSession>(NewSessionId());
    } catch (...) {
        SetLastError("exception on SIP Sonivert subscribe session create");
        return nullptr;
    }
}

std::unique_ptr<CSession> CSIPInterface::CreateUserImageSession() {
    try {
        return std::make_unique<CSipUserImageSession>(NewSessionId());
    } catch (...) {
        SetLastError("exception on SIP user image session create");
        return nullptr;
    }
}
