/*
 * Implements a SIP dialog session on top of the generic transactions session. It builds outgoing
 * requests (initial connect, in-dialog disconnect, challenged retry), builds responses sent
 * through the current server transaction, and turns incoming requests and responses into session
 * events. Dialog state lives in members: Call-ID, tags, URIs, route set, CSeq counters and remote
 * address. DoInitProtocol resets them, SetClientConnectSessionParams or
 * SetSessionParamsFromRequest fills them, and TakeDialogValues updates them from answers. Each
 * outgoing request is wrapped in a new transaction by AddTransaction and then started. Responses
 * are routed by class, with challenged 401/407 diverted to AnswerChallenge.
 */
#include "C_SIPSession.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "C_Factory.h"
#include "C_SIPTransaction.h"
#include "C_SipMessageQueue.h"
#include "C_SystemMessage.h"
#include "C_SystemSettings.h"
#include "NumberText.h"
#include "SipMessageCopy.h"
#include "T_Crypt.h"
#include "Utilities.h"

namespace {

constexpr uint8_t kRequest = SIP_REQUEST;
constexpr uint8_t kResponse = SIP_RESPONSE;

// Also true for an empty string, since all_of over no characters holds.
bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece. Callers index [0]
// relying on at least one piece.
std::vector<std::string> Split(const std::string& text, std::string_view separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// The host:port part of "user@host:port".
std::string HostPart(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

// No '@' means no user part: "pbx:5060" gives an empty string, while HostPart returns the whole
// text.
std::string UserPart(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(0, at);
}

// The "sip:" prefix lets the shared URI parser split the text, and only the parsed Host field is
// kept.
std::string HostOf(const std::string& address) {
    return ParseSipUri("sip:" + address).Host;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // Only spaces and tabs are trimmed; an all-blank string gives an empty one.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string DropLeadingAt(std::string text) {
    if (!text.empty() && text.front() == '@') text.erase(0, 1);
    return text;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether a challenge says stale=true (quoted or not): the credentials were right and
// only the nonce had run out.
bool ChallengeIsStale(const std::string& challenge) {
    const std::string text = Lower(challenge);
    // Every occurrence of "stale" is tried, so one that is not followed by '=' does not end the
    // search. Blanks may precede '=', and blanks or a quote may follow it. After lowering,
    // stale="TRUE" matches.
    for (size_t at = text.find("stale"); at != std::string::npos; at = text.find("stale", at + 1)) {
        size_t p = text.find_first_not_of(" \t", at + 5);
        if (p == std::string::npos || text[p] != '=') continue;
        p = text.find_first_not_of(" \t\"", p + 1);
        if (p != std::string::npos && text.compare(p, 4, "true") == 0) return true;
    }
    return false;
}

// Whether `request` already carried credentials for the realm `challenge` names while
// the challenge does not call them stale: the peer refused them (RFC 3261 22.2).
bool CredentialsRefused(const CSipMessage& request, int answerHeader,
                        const std::string& challenge) {
    const std::string& sent = request.GetHeader(answerHeader);
    if (sent.empty() || ChallengeIsStale(challenge)) return false;
    return ParseDigestChallenge(sent)[DIGEST_REALM] ==
           ParseDigestChallenge(challenge)[DIGEST_REALM];
}

// Uses the factory's digest crypt when one exists. Otherwise it builds an MD5 TCrypt locally, so
// digest checks still work without a factory.
std::string Md5(const std::string& text) {
    CFactory* factory = Factory();
    std::unique_ptr<TCrypt> crypt = factory ? factory->CreateDigestCrypt() : nullptr;
    if (!crypt) crypt = std::make_unique<TCrypt>(CRYPT_MODE_MD5, std::string(), true);
    return crypt->Digest(text);
}

}  // namespace

CSIPSession::CSIPSession(int32_t id) : CTransactionsSession(id) {}

CSIPSession::~CSIPSession() {
    DestroySession();
}

// Each session gets its own SIP message queue, initialised before it is returned.
std::unique_ptr<CObjectQueue> CSIPSession::CreateQueue() {
    auto queue = std::make_unique<CSipMessageQueue>();
    queue->Init();
    return queue;
}

bool CSIPSession::CheckInMessage(CMessage& message) {
    // System messages are accepted unconditionally.
    if (dynamic_cast<CSystemMessage*>(&message)) return true;
    if (auto* sip = dynamic_cast<CSipMessage*>(&message))
        return !CallId.empty() && sip->GetHeader(HDR_CALL_ID) == CallId;
    // Any other message type is refused with an error.
    SetLastError("CheckInMessage failed -> invalid message protocol");
    return false;
}

std::unique_ptr<CMessage> CSIPSession::CopyMessage(CMessage& message) {
    auto* sip = dynamic_cast<CSipMessage*>(&message);
    // Non-SIP messages yield null rather than a copy.
    if (!sip) return nullptr;
    return DuplicateSipMessage(*sip);
}

std::string CSIPSession::GetRemoteUser() {
    return UserPart(RemoteUri);
}

std::string CSIPSession::GetLocalUser() {
    return UserPart(LocalUri);
}

std::string CSIPSession::GetRemoteDomain() {
    return HostPart(RemoteUri);
}

std::string CSIPSession::GetLocalDomain() {
    return HostPart(LocalUri);
}

bool CSIPSession::GetSessionInfo(CSystemMessage* params) {
    if (!CSession::GetSessionInfo(params)) return false;
    params->SetParam("remote_ip", RemoteAddress);
    params->SetParamInt("remote_port", RemotePort);
    params->SetParam("agent", RemoteAgent);
    params->SetParam("domain", Domain);
    params->SetParam("contact", RemoteContact);
    params->SetParam("session_id", CallId);
    // The Contact URI is parsed for its host. contact_port falls back to 5060 when the URI names
    // no port.
    const TSipUri contact = ParseSipUri("sip:" + ExtractUri(RemoteContact));
    params->SetParam("contact_ip", contact.Host);
    params->SetParam("contact_port", contact.Port.empty() ? "5060" : contact.Port);
    return true;
}

// Text with '|' is split into up to three fields. "Ann|Lee|Sales" becomes "Ann Lee - Sales",
// "Ann|Lee" becomes "Ann Lee", "Ann|" becomes "Ann " with a trailing space, and fields past the
// third are dropped.
std::string CSIPSession::FormatIdentity(const std::string& identity) {
    if (identity.find('|') == std::string::npos) return identity;
    const std::vector<std::string> fields = Split(identity, "|");
    const std::string a = fields[0];
    const std::string b = fields.size() > 1 ? fields[1] : std::string();
    const std::string c = fields.size() > 2 ? fields[2] : std::string();
    std::string text = a + " " + b;
    if (!c.empty()) text += " - " + c;
    return text;
}

std::string CSIPSession::GetDisplayName() {
    // An empty or blank identity gives no display name, so From starts directly with '<'.
    if (Identity.empty() || IsBlank(Identity)) return {};
    // The local code page is UTF-8: the conversion is the identity.
    return "\"" + Identity + "\"";
}

// An expires= parameter anywhere in the lowered Contact wins over the Expires header. Contact
// "<sip:a@b>;Expires=3600;q=1" gives 3600. The result is -1 when neither is present, and 0 when
// the text is not an integer.
int32_t CSIPSession::GetExpires(const CSipMessage& message) {
    std::string contact = message.GetHeader(HDR_CONTACT);
    std::transform(contact.begin(), contact.end(), contact.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string text;
    bool found = false;
    const size_t at = contact.find("expires=");
    if (at != std::string::npos) {
        text = contact.substr(at + 8);
        text = text.substr(0, text.find(';'));
        found = true;
    } else if (!message.GetHeader(HDR_EXPIRES).empty()) {
        text = message.GetHeader(HDR_EXPIRES);
        found = true;
    }
    if (!found) return -1;
    int32_t value = 0;
    if (!TryParseInt32(Trim(text), value)) return 0;
    return value;
}

// A '%' not followed by two hex digits is copied unchanged. "a%2Fb" gives "a/b", while "100%"
// stays "100%".
std::string CSIPSession::DecodePercentEscapes(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Adds one to LocalCSeq: "41" becomes "42". A value that is not a non-negative integer, or is
// INT32_MAX, restarts from a random 0..999, so the +1 cannot overflow; "abc" becomes a value in
// 1..1000. The generator is static and shared by all sessions, hence the mutex.
std::string CSIPSession::IncrementLocalCSeq() {
    int32_t number = 0;
    if (!TryParseInt32(LocalCSeq, number) || number < 0 || number == INT32_MAX) {
        static std::mutex generatorLock;
        static std::mt19937 generator{std::random_device{}()};
        std::lock_guard guard(generatorLock);
        number = std::uniform_int_distribution<int32_t>(0, 999)(generator);
    }
    LocalCSeq = std::to_string(number + 1);
    return LocalCSeq;
}

CSIPTransaction* CSIPSession::CurrentSipTransaction() {
    return dynamic_cast<CSIPTransaction*>(GetCurrentTransaction());
}

// ---------------------------------------------------------------- init and connect

bool CSIPSession::DoInitProtocol(CMessage* first) {
    // Per-attempt values are cleared for both client and server starts. The starting CSeq comes
    // from the factory, or "1" without one.
    Via = TViaHeader{};
    LocalContact.clear();
    Content.clear();
    ContentType.clear();
    Agent.clear();
    IssuedNonce.clear();
    Identity.clear();
    Realm.clear();
    ChallengedCSeq.clear();
    CFactory* factory = Factory();
    LocalCSeq = factory ? factory->NextSequence() : "1";
    auto* request = dynamic_cast<CSipMessage*>(first);
    // Without a SIP request this side starts the dialog: it gets a new Call-ID and local tag, and
    // all peer-side state is cleared.
    if (!request) {
        CallId = factory ? factory->NewCallId() : "0";
        LocalTag = factory ? factory->NewTag() : "0";
        Domain.clear();
        LocalUri.clear();
        RemoteUri.clear();
        RemoteTag.clear();
        RemoteBody.clear();
        RemoteContentType.clear();
        RemoteCSeq.clear();
        RemoteAgent.clear();
        RemoteAddress.clear();
        RemotePort = 0;
        RouteSet.clear();
        RequestUri.User.clear();
        RequestUri.Password.clear();
        RequestUri.Headers.clear();
        for (std::string& param : RequestUri.Params)
            param.clear();
        return true;
    }
    // A received request seeds the dialog: its To becomes the local URI and its From the remote
    // one. The local tag stays empty until SetResponseMessageParams creates it for the first
    // non-100 answer.
    RequestUri = request->RequestUri;
    LocalTag.clear();
    RemoteAddress = request->RemoteAddress;
    RemotePort = request->RemotePort;
    CallId = request->GetHeader(HDR_CALL_ID);
    LocalUri = ExtractUri(request->GetHeader(HDR_TO));
    RemoteUri = ExtractUri(request->GetHeader(HDR_FROM));
    // Record-Route lines joined by SIP_VALUE_SEPARATOR become one comma list, in the order
    // received.
    RouteSet = ReplaceAll(request->GetHeader(HDR_RECORD_ROUTE), SIP_VALUE_SEPARATOR, ",");
    Domain = HostOf(RemoteUri);
    RemoteTag = ExtractTag(request->GetHeader(HDR_FROM));
    RemoteContact = request->GetHeader(HDR_CONTACT);
    RemoteAgent = request->GetHeader(HDR_USER_AGENT);
    RemoteBody = request->Body;
    RemoteContentType = request->GetHeader(HDR_CONTENT_TYPE);
    RemoteCSeq = ParseCSeq(request->GetHeader(HDR_CSEQ)).Number;
    // The request goes to a new server transaction, which is started. If the transaction cannot be
    // created, the init fails.
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_SERVER, request);
    if (!transaction) return false;
    transaction->Start();
    return true;
}

// Reads the required parameters in order and stops at the first missing or bad one, naming it in
// the last error. remote_ip must be IPv4 and remote_port must parse as an integer. Optional
// parameters default to empty, and an empty domain is taken from the host of 'to'.
bool CSIPSession::SetClientConnectSessionParams(CSystemMessage* params) {
    // A null parameter set is reported as the first required parameter missing.
    if (!params) {
        SetLastError("\"remote_ip\" not set");
        return false;
    }
    auto required = [&](const char* name, std::string& value) {
        if (params->GetParam(name, value) && !value.empty()) return true;
        SetLastError(std::string("\"") + name + "\" not set");
        return false;
    };
    std::string remoteIp, remotePort, from, to, contact;
    if (!required("remote_ip", remoteIp)) return false;
    if (!IsIPv4Address(remoteIp)) {
        SetLastError("\"remote_ip\" not set");
        return false;
    }
    if (!required("remote_port", remotePort)) return false;
    int32_t port = 0;
    if (!TryParseInt32(remotePort, port)) {
        SetLastError("\"remote_port\" not set");
        return false;
    }
    if (!required("from", from)) return false;
    if (!required("to", to)) return false;
    if (!required("contact", contact)) return false;
    RemoteAddress = remoteIp;
    RemotePort = port;
    // A leading '@' is dropped, so "@pbx:5060" becomes "pbx:5060"; the same applies to contact.
    LocalUri = DropLeadingAt(from);
    RemoteUri = to;
    LocalContact = DropLeadingAt(contact);
    params->GetParamDef("content_type", ContentType, "");
    params->GetParamDef("content", Content, "");
    params->GetParamDef("agent", Agent, "");
    std::string identity;
    params->GetParamDef("identity", identity, "");
    Identity = FormatIdentity(identity);
    params->GetParamDef("domain", Domain, "");
    if (Domain.empty()) Domain = HostOf(RemoteUri);
    params->GetParamDef("remote_contact", RemoteContact, "");
    Via.SentBy = HostPart(LocalContact);
    return true;
}

void CSIPSession::SetRequestDestination(CSipMessage& message) {
    message.RemoteAddress = RemoteAddress;
    message.RemotePort = RemotePort;
}

void CSIPSession::SetConnectRequestUri(TSipUri& uri) {
    uri.Host = RemoteAddress;
    uri.Port = RemotePort == 5060 ? std::string() : std::to_string(RemotePort);
    uri.User = std::string(SIP_URI_NO_USER);
    uri.Password.clear();
    uri.Headers.clear();
}

void CSIPSession::SetDialogRequestUri(TSipUri& uri) {
    uri.Host = RemoteAddress;
    uri.Port = RemotePort == 5060 ? std::string() : std::to_string(RemotePort);
}

// Builds the dialog-creating request. From carries the display name and the local tag. Each call
// consumes a new CSeq through IncrementLocalCSeq.
bool CSIPSession::SetClientConnectRequestParams(CSipMessage& message) {
    message.MessageType = kRequest;
    message.Method = GetSessionMethod();
    SetRequestDestination(message);
    SetConnectRequestUri(message.RequestUri);
    if (Via.SentBy.empty()) Via.SentBy = HostPart(LocalContact);
    Via.Transport = TRANSPORT_UDP;
    message.SetHeader(HDR_VIA, BuildVia(Via));
    message.SetHeader(HDR_CALL_ID, CallId);
    message.SetHeader(HDR_FROM, GetDisplayName() + "<sip:" + LocalUri + ">;tag=" + LocalTag);
    // For REGISTER the remote tag is cleared, so its To never carries one.
    if (message.Method == METHOD_REGISTER) RemoteTag.clear();
    message.SetHeader(HDR_TO,
                      "<sip:" + RemoteUri + ">" + (RemoteTag.empty() ? "" : ";tag=" + RemoteTag));
    message.SetHeader(HDR_CONTACT, "<sip:" + LocalContact + ">");
    message.SetHeader(HDR_CSEQ,
                      IncrementLocalCSeq() + " " + std::string(MethodName(message.Method)));
    message.SetHeader(HDR_USER_AGENT, Agent);
    message.SetHeader(HDR_MAX_FORWARDS, "70");
    message.Body = Content;
    message.SetHeader(HDR_CONTENT_TYPE, ContentType);
    message.SetHeader(HDR_CONTENT_LENGTH, std::to_string(Content.size()));
    return true;
}

bool CSIPSession::DoClientConnect(CSystemMessage* params) {
    if (!SetClientConnectSessionParams(params)) {
        const std::string error = GetLastError();
        Log(DiagId, "DoClientConnectFailed - SetClientConnectSessionParams failed -> " + error);
        SetLastError("DoClientConnect.SetClientConnectSessionParams failed -> " + error);
        return false;
    }
    CSipMessage message;
    SetClientConnectRequestParams(message);
    // The stored request URI is what SetDialogRequestParams later reuses for in-dialog requests.
    RequestUri = message.RequestUri;
    message.Direction = DIRECTION_OUTGOING;
    message.EventType = GetEventType();
    message.Owner = Owner;
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, &message);
    // Failing to create the client transaction fails the connect.
    if (!transaction) return false;
    transaction->Start();
    return true;
}

// Only a valid IPv4 remote_ip and a parseable remote_port replace the current values. The call
// succeeds whenever params exist.
bool CSIPSession::SetUpdateConnectionParams(CSystemMessage* params) {
    if (!params) return false;
    std::string address;
    int32_t port = 0;
    if (params->GetParam("remote_ip", address) && IsIPv4Address(address)) RemoteAddress = address;
    if (params->GetParamInt("remote_port", port)) RemotePort = port;
    return true;
}

// If the first entry contains the text "lr", the route set is used as it is. Otherwise the first
// entry is dropped and the remote contact appended: "<a>,<b>" gives "<b>," followed by
// RemoteContact, and a single entry gives just RemoteContact.
std::string CSIPSession::BuildRouteHeader() const {
    if (RouteSet.empty()) return {};
    const std::vector<std::string> entries = Split(RouteSet, ",");
    if (entries[0].find("lr") != std::string::npos) return RouteSet;
    if (entries.size() == 1) return RemoteContact;
    std::string text;
    for (size_t i = 1; i < entries.size(); ++i)
        text += entries[i] + ",";
    return text + RemoteContact;
}

// In-dialog request: it reuses the stored request URI with its params cleared and retargets it at
// the current remote address. From has no display name, a Route header is added, and the body is
// always empty.
bool CSIPSession::SetDialogRequestParams(CSipMessage& message) {
    message.MessageType = kRequest;
    message.Method = GetSessionMethod();
    SetRequestDestination(message);
    message.RequestUri = RequestUri;
    for (std::string& param : message.RequestUri.Params)
        param.clear();
    SetDialogRequestUri(message.RequestUri);
    Via.SentBy = HostPart(LocalContact);
    Via.Transport = TRANSPORT_UDP;
    message.SetHeader(HDR_VIA, BuildVia(Via));
    message.SetHeader(HDR_CALL_ID, CallId);
    message.SetHeader(HDR_FROM, "<sip:" + LocalUri + ">;tag=" + LocalTag);
    message.SetHeader(HDR_TO,
                      "<sip:" + RemoteUri + ">" + (RemoteTag.empty() ? "" : ";tag=" + RemoteTag));
    message.SetHeader(HDR_ROUTE, BuildRouteHeader());
    message.SetHeader(HDR_CONTACT, "<sip:" + LocalContact + ">");
    message.SetHeader(HDR_CSEQ,
                      IncrementLocalCSeq() + " " + std::string(MethodName(message.Method)));
    message.SetHeader(HDR_USER_AGENT, Agent);
    message.SetHeader(HDR_MAX_FORWARDS, "70");
    message.Body.clear();
    message.SetHeader(HDR_CONTENT_LENGTH, "0");
    return true;
}

// The disconnect request carries GetSessionMethod and runs in its own new client transaction.
bool CSIPSession::DoClientDisconnect() {
    CSipMessage message;
    SetDialogRequestParams(message);
    message.Direction = DIRECTION_OUTGOING;
    message.EventType = GetEventType();
    message.Owner = Owner;
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, &message);
    if (!transaction) return false;
    transaction->Start();
    return true;
}

// ---------------------------------------------------------------- responses we send

bool CSIPSession::SendResponse(const std::string& code, const std::string& reason,
                               CTransaction* transaction) {
    return SendResponse(code, reason, transaction, {});
}

bool CSIPSession::SendResponse(const std::string& code, const std::string& reason,
                               CTransaction* transaction, const std::string& retryAfter) {
    // step records progress, so the exception log shows where it stopped: 1 while building, 4
    // while sending.
    int step = 0;
    try {
        auto* sipTransaction = dynamic_cast<CSIPTransaction*>(transaction);
        if (!sipTransaction) {
            SetLastError("Transaction not found");
            return false;
        }
        step = 1;
        CSipMessage response;
        response.MessageType = kResponse;
        response.Method = GetSessionMethod();
        response.RemoteAddress = RemoteAddress;
        response.RemotePort = RemotePort;
        response.StatusCode = code;
        response.ReasonPhrase = reason;
        step = 2;
        // 180, 183 and 200 carry the session Content as body with its Content-Type; every other
        // code gets Content-Length 0. The two body branches differ only in the order the headers
        // are set.
        if (code == "180") {
            if (!Content.empty()) {
                response.Body = Content;
                response.SetHeader(HDR_CONTENT_TYPE, ContentType);
            }
            response.SetHeader(HDR_CONTENT_LENGTH, std::to_string(Content.size()));
        } else if (code == "183" || code == "200") {
            response.SetHeader(HDR_CONTENT_LENGTH, std::to_string(Content.size()));
            if (!Content.empty()) {
                response.Body = Content;
                response.SetHeader(HDR_CONTENT_TYPE, ContentType);
            }
        } else {
            response.SetHeader(HDR_CONTENT_LENGTH, "0");
        }
        step = 3;
        // Dialog headers come from the transaction's request. Retry-After is added only when
        // given.
        SetResponseMessageParams(response, sipTransaction);
        if (!retryAfter.empty()) response.SetHeader(HDR_RETRY_AFTER, retryAfter);
        step = 4;
        // The transaction adds CSeq and Via and decides by its own state whether to send. Its
        // error becomes the session's error.
        if (!sipTransaction->SendResponse(response)) {
            const std::string error = sipTransaction->GetLastError();
            Log(DiagId, "Send response \"" + code + " " + reason + "\" failed -> " + error);
            SetLastError(error);
            return false;
        }
        return true;
    } catch (...) {
        Log(DiagId, "Exception on SendResponse -> " + std::to_string(step));
        return false;
    }
}

bool CSIPSession::SetResponseMessageParams(CSipMessage& response, CSIPTransaction* transaction) {
    int step = 0;
    try {
        // With no transaction or request, From and To are left without values copied from a
        // request.
        CSipMessage* request = transaction ? transaction->GetRequest() : nullptr;
        response.SetHeader(HDR_CALL_ID, CallId);
        step = 1;
        const std::string to = request ? request->GetHeader(HDR_TO) : std::string();
        if (request) response.SetHeader(HDR_FROM, request->GetHeader(HDR_FROM));
        step = 2;
        // Every response but 100 carries this side's tag, rejections included; the first
        // one fixes it for the dialog.
        if (LocalTag.empty() && response.StatusCode != RESPONSE_TRYING.Code) {
            CFactory* factory = Factory();
            LocalTag = factory ? factory->NewTag() : "0";
        }
        // A To without a tag is wrapped in <> when it has no bracket and no leading quote; for
        // INVITE the quoted identity goes in front. To "sip:100@pbx" with tag "ab" gives
        // "<sip:100@pbx>;tag=ab". A To that already has a tag is copied unchanged.
        if (!LocalTag.empty() && ExtractTag(to).empty()) {
            std::string value = to;
            if (!value.starts_with("\"") && value.find('<') == std::string::npos &&
                value.find('>') == std::string::npos)
                value = "<" + value + ">";
            if (request && request->Method == METHOD_INVITE && !Identity.empty() &&
                !IsBlank(Identity))
                value = "\"" + Identity + "\"" + value;
            response.SetHeader(HDR_TO, value + ";tag=" + LocalTag);
        } else {
            response.SetHeader(HDR_TO, to);
        }
        step = 3;
        if (request) response.SetHeader(HDR_RECORD_ROUTE, request->GetHeader(HDR_RECORD_ROUTE));
        // Contact is added only once a local contact is known.
        if (!LocalContact.empty()) response.SetHeader(HDR_CONTACT, "<sip:" + LocalContact + ">");
        response.SetHeader(HDR_USER_AGENT, Agent);
        step = 4;
        // Each 401 issues a fresh nonce and stores it in IssuedNonce, so VerifyDigest accepts only
        // an answer to the latest challenge. The realm comes from system settings and is empty
        // without them.
        if (response.StatusCode == "401") {
            CFactory* factory = Factory();
            IssuedNonce = factory ? factory->NewNonce() : "0";
            CSystemSettings* settings = factory ? factory->GetSystemSettings() : nullptr;
            const std::string realm = settings ? settings->GetRealm() : std::string();
            response.SetHeader(HDR_WWW_AUTHENTICATE,
                               "Digest realm=\"" + realm + "\", nonce=\"" + IssuedNonce + "\"");
        }
        return true;
    } catch (...) {
        Log(DiagId, "Exception on SetResponseMessageParams -> " + std::to_string(step));
        return false;
    }
}

bool CSIPSession::DoServerConnection() {
    CSIPTransaction* transaction = CurrentSipTransaction();
    if (!transaction) {
        SetLastError("Current transaction not found");
        return false;
    }
    return SendResponse(std::string(RESPONSE_TRYING.Code), std::string(RESPONSE_TRYING.Reason),
                        transaction);
}

// The 401 sent here becomes a digest challenge in SetResponseMessageParams.
bool CSIPSession::DoServerAuthentication() {
    CSIPTransaction* transaction = CurrentSipTransaction();
    if (!transaction) {
        SetLastError("Current transaction not found");
        return false;
    }
    return SendResponse(std::string(RESPONSE_UNAUTHORIZED.Code),
                        std::string(RESPONSE_UNAUTHORIZED.Reason), transaction);
}

bool CSIPSession::SetServerAcceptSessionParams(CSystemMessage* params) {
    std::string contact;
    if (params && params->GetParam("contact", contact)) LocalContact = DropLeadingAt(contact);
    return true;
}

bool CSIPSession::DoServerAccept(CSystemMessage* params) {
    int step = 0;
    try {
        // The tag is fixed before accepting, so the 200 and later requests share it; an existing
        // tag is kept.
        if (LocalTag.empty()) {
            CFactory* factory = Factory();
            LocalTag = factory ? factory->NewTag() : "0";
        }
        step = 1;
        SetServerAcceptSessionParams(params);
        step = 2;
        CSIPTransaction* transaction = CurrentSipTransaction();
        if (!transaction) {
            SetLastError("Transaction not found");
            return false;
        }
        return SendResponse(std::string(RESPONSE_ACCEPT_OK.Code),
                            std::string(RESPONSE_ACCEPT_OK.Reason), transaction);
    } catch (...) {
        Log(DiagId, "Exception on DoServerAccept -> err: " + std::to_string(step));
        return false;
    }
}

bool CSIPSession::DoServerReject(int32_t code) {
    CSIPTransaction* transaction = CurrentSipTransaction();
    if (!transaction) {
        SetLastError("Transaction not found");
        return false;
    }
    const TSipResponse answer =
        code == OUTCOME_BUSY ? RESPONSE_BUSY_HERE : RESPONSE_NOT_ACCEPTABLE_HERE;
    return SendResponse(std::string(answer.Code), std::string(answer.Reason), transaction);
}

bool CSIPSession::DoServerDisconnected() {
    // The result is true even when no transaction is current or the send fails, so the disconnect
    // still proceeds; the failure is only logged.
    if (CSIPTransaction* transaction = CurrentSipTransaction()) {
        if (!SendResponse(std::string(RESPONSE_DISCONNECT_OK.Code),
                          std::string(RESPONSE_DISCONNECT_OK.Reason), transaction))
            Log(DiagId, "DoServerDisconnected.SendResponse failed -> " + GetLastError());
    }
    return true;
}

bool CSIPSession::DoRemoteDisconnect() {
    return EventServerDisconnected(OUTCOME_OK);
}

// ---------------------------------------------------------------- incoming requests

void CSIPSession::SetSessionParamsFromRequest(CSipMessage& request) {
    // Unlike DoInitProtocol, this leaves Call-ID, remote contact and agent as they were.
    RemoteAddress = request.RemoteAddress;
    RemotePort = request.RemotePort;
    RouteSet = ReplaceAll(request.GetHeader(HDR_RECORD_ROUTE), SIP_VALUE_SEPARATOR, ",");
    LocalUri = ExtractUri(request.GetHeader(HDR_TO));
    RemoteUri = ExtractUri(request.GetHeader(HDR_FROM));
    RemoteTag = ExtractTag(request.GetHeader(HDR_FROM));
    RemoteBody = request.Body;
    RemoteContentType = request.GetHeader(HDR_CONTENT_TYPE);
    RemoteCSeq = ParseCSeq(request.GetHeader(HDR_CSEQ)).Number;
}

bool CSIPSession::ProcessConnectRequest(CSipMessage& request, CSIPTransaction* transaction) {
    // Status is captured before the connection event, so the rejection answer reflects the state
    // the request arrived in.
    const uint8_t remembered = Status;
    SetSessionParamsFromRequest(request);
    // A request with Authorization skips the connection event and goes straight to the digest
    // check.
    if (!request.GetHeader(HDR_AUTHORIZATION).empty()) return VerifyDigest(request, transaction);
    bool rejected = false;
    EventServerConnection(rejected);
    if (rejected) {
        // A rejection while authenticating answers missing-authorization; any other rejection
        // answers internal error.
        const TSipResponse answer = remembered == SS_SERVER_AUTHENTICATING
                                        ? RESPONSE_MISSING_AUTHORIZATION
                                        : RESPONSE_INTERNAL_ERROR;
        SendResponse(std::string(answer.Code), std::string(answer.Reason), transaction);
    }
    return true;
}

bool CSIPSession::VerifyDigest(CSipMessage& request, CSIPTransaction* transaction) {
    // 100 is sent first. A nonce other than the one last issued reruns the connection event, and
    // answers unknown-nonce only if that event rejects.
    SendResponse(std::string(RESPONSE_TRYING.Code), std::string(RESPONSE_TRYING.Reason),
                 transaction);
    const TDigestFields fields = ParseDigestChallenge(request.GetHeader(HDR_AUTHORIZATION));
    if (IssuedNonce.empty() || fields[DIGEST_NONCE] != IssuedNonce) {
        bool rejected = false;
        EventServerConnection(rejected);
        if (rejected)
            SendResponse(std::string(RESPONSE_UNKNOWN_NONCE.Code),
                         std::string(RESPONSE_UNKNOWN_NONCE.Reason), transaction);
        return true;
    }
    // The expected value is MD5(Credential:nonce:MD5(method:uri)), with Credential placed where
    // the digest formula puts HA1. A mismatch answers forbidden and reports authentication
    // failure.
    const std::string ha2 = Md5(std::string(MethodName(request.Method)) + ":" + fields[DIGEST_URI]);
    const std::string expected = Md5(Credential + ":" + IssuedNonce + ":" + ha2);
    if (expected != fields[DIGEST_RESPONSE]) {
        SendResponse(std::string(RESPONSE_FORBIDDEN.Code), std::string(RESPONSE_FORBIDDEN.Reason),
                     transaction);
        EventServerAuthentication(OUTCOME_AUTHENTICATION_FAILED);
        return true;
    }
    EventServerAuthentication(OUTCOME_OK);
    return true;
}

// ---------------------------------------------------------------- responses we receive

bool CSIPSession::ProcessResponse(CMessage& message, CTransaction* transaction) {
    auto* response = dynamic_cast<CSipMessage*>(&message);
    // Non-SIP messages and unparseable status codes fail the call.
    if (!response) return false;
    auto* sipTransaction = dynamic_cast<CSIPTransaction*>(transaction);
    int32_t code = 0;
    if (!TryParseInt32(response->StatusCode, code)) {
        SetLastError("Invalid response code: " + response->StatusCode);
        return false;
    }
    // 401 and 407 count as challenges only when their challenge header is present. Without it they
    // take the normal class path.
    if (code == 401 && !response->GetHeader(HDR_WWW_AUTHENTICATE).empty())
        return AnswerChallenge(*response, sipTransaction, HDR_AUTHORIZATION,
                               response->GetHeader(HDR_WWW_AUTHENTICATE));
    if (code == 407 && !response->GetHeader(HDR_PROXY_AUTHENTICATE).empty())
        return AnswerChallenge(*response, sipTransaction, HDR_PROXY_AUTHORIZATION,
                               response->GetHeader(HDR_PROXY_AUTHENTICATE));
    return ProcessSessionResponse(*response, sipTransaction);
}

// ChallengedCSeq guards against answering one challenge twice. If request CSeq 5 is challenged,
// ChallengedCSeq becomes "5" and the retry gets 6. A repeated 401 for 5 is logged and dropped,
// while a 401 for 6 is answered again unless the credentials were refused.
bool CSIPSession::AnswerChallenge(CSipMessage& response, CSIPTransaction* transaction,
                                  int answerHeader, const std::string& challenge) {
    const std::string number = ParseCSeq(response.GetHeader(HDR_CSEQ)).Number;
    if (!ChallengedCSeq.empty() && number == ChallengedCSeq) {
        Log(DiagId, "Warning! 401/407 already processed for cseq: " + number);
        return true;
    }
    CSipMessage* original = transaction ? transaction->GetRequest() : nullptr;
    if (!original) {
        SetLastError("Transaction not found");
        return false;
    }
    if (CredentialsRefused(*original, answerHeader, challenge))
        return EndOnRefusedCredentials(response, challenge);
    // The retry reuses the original method and request URI, the response's Call-ID and From
    // (keeping the local tag), and the session body. To is sent without a tag.
    CSipMessage retry;
    retry.MessageType = kRequest;
    retry.Method = original->Method;
    retry.RemoteAddress = RemoteAddress;
    retry.RemotePort = RemotePort;
    retry.Direction = DIRECTION_OUTGOING;
    retry.EventType = GetEventType();
    retry.Owner = Owner;
    retry.RequestUri = original->RequestUri;
    const std::string method(MethodName(retry.Method));
    Via.Transport = TRANSPORT_UDP;
    retry.SetHeader(HDR_VIA, BuildVia(Via));
    retry.SetHeader(answerHeader, BuildDigestAuthorization(retry.RequestUri, method, challenge,
                                                           User, Credential, Realm));
    retry.SetHeader(HDR_CALL_ID, response.GetHeader(HDR_CALL_ID));
    retry.SetHeader(HDR_FROM, response.GetHeader(HDR_FROM));
    retry.SetHeader(HDR_TO, "<sip:" + RemoteUri + ">");
    if (!LocalContact.empty()) retry.SetHeader(HDR_CONTACT, "<sip:" + LocalContact + ">");
    ChallengedCSeq = LocalCSeq;
    retry.SetHeader(HDR_CSEQ, IncrementLocalCSeq() + " " + method);
    retry.SetHeader(HDR_USER_AGENT, Agent);
    retry.SetHeader(HDR_MAX_FORWARDS, "70");
    retry.Body = Content;
    retry.SetHeader(HDR_CONTENT_TYPE, ContentType);
    retry.SetHeader(HDR_CONTENT_LENGTH, std::to_string(Content.size()));
    DoPrepareRequest(retry);
    CTransaction* added = AddTransaction(GetProtocol(), TR_CLIENT, &retry);
    if (!added) return false;
    // Only while connected, so the first registration or subscription is still dumped.
    if (IsConnected() && (retry.Method == METHOD_REGISTER || retry.Method == METHOD_SUBSCRIBE))
        added->DumpEnabled = false;  // refreshes are not dumped
    added->Start();
    // DoTransactionStarted runs only after the retry transaction is started.
    DoTransactionStarted(added);
    return true;
}

bool CSIPSession::EndOnRefusedCredentials(CSipMessage& response, const std::string& challenge) {
    // Sending the same credentials again would only be refused again, and a registrar
    // guarded against password guessing bans the address that keeps trying.
    Log(DiagId, "Credentials refused for realm \"" + ParseDigestChallenge(challenge)[DIGEST_REALM] +
                    "\" -> " + OutcomeText(OUTCOME_AUTHENTICATION_FAILED));
    // While disconnecting, refused credentials end the session outright. Otherwise the connect is
    // reported rejected with the response's code.
    if (Status == SS_CLIENT_DISCONNECTING) {
        DoTerminate();
        return EventTerminated(OUTCOME_AUTHENTICATION_FAILED);
    }
    CSystemMessage params;
    params.SetParam("reject_code", response.StatusCode);
    return EventClientRejected(OUTCOME_AUTHENTICATION_FAILED, &params);
}

// A Record-Route present in the response replaces the route set in reverse order, so "<p1>,<p2>"
// becomes "<p2>,<p1>"; an absent one keeps the previous set. The remote tag, body, contact and
// agent are overwritten from every call, even when empty.
void CSIPSession::TakeDialogValues(CSipMessage& response) {
    const std::string& recordRoute = response.GetHeader(HDR_RECORD_ROUTE);
    if (!recordRoute.empty()) {
        // One line may hold several comma-separated entries and further lines follow, so
        // both separators end an entry.
        std::vector<std::string> entries =
            Split(ReplaceAll(recordRoute, SIP_VALUE_SEPARATOR, ","), ",");
        std::reverse(entries.begin(), entries.end());
        std::string joined;
        for (size_t i = 0; i < entries.size(); ++i)
            joined += (i ? "," : "") + entries[i];
        RouteSet = joined;
    }
    RemoteTag = ExtractTag(response.GetHeader(HDR_TO));
    RemoteBody = response.Body;
    RemoteContentType = response.GetHeader(HDR_CONTENT_TYPE);
    RemoteContact = response.GetHeader(HDR_CONTACT);
    RemoteAgent = response.GetHeader(HDR_USER_AGENT);
}

bool CSIPSession::DispatchResponseClass(CSipMessage& response) {
    switch (response.GetResponseClass()) {
        case STATUS_PROVISIONAL:
            return ProcessProgressResponse(response);
        case STATUS_SUCCESS:
            return ProcessSuccessResponse(response);
        case STATUS_REDIRECTION:
            return ProcessRedirectResponse(response);
        case STATUS_CLIENT_ERROR:
            return ProcessClientErrorResponse(response);
        case STATUS_SERVER_ERROR:
            return ProcessServerErrorResponse(response);
        case STATUS_GLOBAL_FAILURE:
            return ProcessGlobalFailureResponse(response);
        // Codes outside the six known classes are ignored, returning true.
        default:
            return true;
    }
}

bool CSIPSession::ProcessProgressResponse(CSipMessage& response) {
    int32_t code = 0;
    if (!TryParseInt32(response.StatusCode, code)) {
        SetLastError("Invalid response code: " + response.StatusCode);
        return false;
    }
    // Only 180 and 183 are acted on. A 183 without a body updates dialog values but raises no
    // event, while a 180 reports progress even with empty SDP.
    if (code != 180 && code != 183) return true;
    TakeDialogValues(response);
    if (code == 183 && RemoteBody.empty()) return true;
    CSystemMessage params;
    params.SetParam("sdp", RemoteBody);
    params.SetParam("progress_code", std::to_string(code));
    EventClientProgress(&params);
    return true;
}

bool CSIPSession::ProcessSuccessResponse(CSipMessage& response) {
    // A 2xx while disconnecting ends the session. Otherwise it completes the connect with the
    // remote SDP and agent.
    if (Status == SS_CLIENT_DISCONNECTING) {
        DoTerminate();
        EventTerminated(OUTCOME_OK);
        return true;
    }
    TakeDialogValues(response);
    CSystemMessage params;
    params.SetParam("sdp", RemoteBody);
    params.SetParam("agent", RemoteAgent);
    EventClientConnected(&params);
    return true;
}

bool CSIPSession::ProcessClientErrorResponse(CSipMessage& response) {
    CSystemMessage params;
    params.SetParam("reject_code", response.StatusCode);
    uint8_t outcome = OUTCOME_REJECTED;
    // 480 and 486 map to busy, 488 to failed, and any other 4xx to rejected. A 422 also passes the
    // Min-SE value as expires.
    if (response.StatusCode == "480" || response.StatusCode == "486") outcome = OUTCOME_BUSY;
    if (response.StatusCode == "488") outcome = OUTCOME_FAILED;
    if (response.StatusCode == "422") params.SetParam("expires", response.GetHeader(HDR_MIN_SE));
    EventClientRejected(outcome, &params);
    return true;
}

bool CSIPSession::ProcessServerErrorResponse(CSipMessage& response) {
    CSystemMessage params;
    params.SetParam("reject_code", response.StatusCode);
    // Every 5xx is reported as failed, and every 6xx below as rejected, each with its code.
    EventClientRejected(OUTCOME_FAILED, &params);
    return true;
}

bool CSIPSession::ProcessGlobalFailureResponse(CSipMessage& response) {
    CSystemMessage params;
    params.SetParam("reject_code", response.StatusCode);
    EventClientRejected(OUTCOME_REJECTED, &params);
    return true;
}

bool CSIPSession::ProcessRedirectResponse(CSipMessage& response) {
    Log(DiagId, "Warning -> mapping response from redirect to client error");
    // Redirects are not followed: the received response's code is overwritten with 499, so the
    // client error path reports it as rejected with reject_code 499.
    response.StatusCode = "499";
    return ProcessClientErrorResponse(response);
}
