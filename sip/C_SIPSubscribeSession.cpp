/*
 * Runs one SIP subscription dialog on either side: as notifier it takes SUBSCRIBE requests, grants
 * an expiry and sends NOTIFY requests; as subscriber it sends, refreshes and ends SUBSCRIBE
 * requests and answers the NOTIFYs that arrive. Notify commands are checked for type, kept in
 * FDeferredNotify while the subscription is not connected, and replayed by CheckTransactions once
 * it is. A notify that SendNotifyNow holds back sets NotifyPending, and each later
 * CheckTransactions call sends it with a chance of one in kNotifyDrawRange. A SUBSCRIBE granted
 * expiry 0 is a fetch: at most one NOTIFY, carrying a terminated state, then a one-tick status
 * time-out.
 */
#include "C_SIPSubscribeSession.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <random>

#include "C_Factory.h"
#include "C_SIPTransaction.h"
#include "Definitions.h"

namespace {

// Lower-cases byte by byte through unsigned char, so bytes above 127 are not passed to tolower as
// negative values.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips only spaces and tabs; text made only of those gives an empty string.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The text before the first '@', or empty when there is none; "alice@host" gives "alice".
std::string UserPart(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(0, at);
}

// The text after the first '@', or the whole text when there is none.
std::string HostPart(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? address : address.substr(at + 1);
}

// One generator per thread, seeded once; returns a value in 0 to kNotifyDrawRange - 1.
int32_t RandomDraw() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int32_t>(
        0, CSIPSubscribeSession::kNotifyDrawRange - 1)(generator);
}

// The only two command codes this session treats as notify commands.
bool IsNotifyCode(int32_t code) {
    return code == CSIPSubscribeSession::kNotifyExtension ||
           code == CSIPSubscribeSession::kNotifyParkLine;
}

}  // namespace

CSIPSubscribeSession::CSIPSubscribeSession(int32_t id) : CSIPExpireSession(id) {
    SessionMethod = METHOD_SUBSCRIBE;
}

CSIPSubscribeSession::~CSIPSubscribeSession() {
    DestroySession();
}

uint8_t CSIPSubscribeSession::GetSessionType() {
    return static_cast<uint8_t>(TSessionType::Subscribe);
}

// Returns false only for a value that is present but not all digits (so "-5" or "abc"); a missing
// value leaves expires at -1 and returns true. The Contact is searched lower-cased, so
// "Expires=3600;q=1" reads as "3600". Digits past INT32_MAX saturate: "99999999999" gives
// 2147483647.
bool CSIPSubscribeSession::ReadRequestedExpires(const CSipMessage& request, int32_t& expires) {
    expires = -1;
    const std::string contact = Lower(request.GetHeader(HDR_CONTACT));
    std::string text;
    const size_t at = contact.find("expires=");
    if (at != std::string::npos) {
        text = contact.substr(at + 8);
        text = text.substr(0, text.find(';'));
    } else if (!request.GetHeader(HDR_EXPIRES).empty()) {
        text = request.GetHeader(HDR_EXPIRES);
    } else {
        return true;
    }
    text = Trim(text);
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    // A huge value is only a long wish; the grant caps it anyway.
    int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            value = INT32_MAX;
            break;
        }
    }
    expires = static_cast<int32_t>(value);
    return true;
}

// ---------------------------------------------------------------- setting up

bool CSIPSubscribeSession::DoInitProtocol(CMessage* first) {
    // A first message that is not a SIP message skips the expiry check and the grant below.
    auto* request = dynamic_cast<CSipMessage*>(first);
    int32_t requested = -1;
    // The check runs before the flags are reset and before the base init, so a refused first
    // request changes no state.
    if (request && !ReadRequestedExpires(*request, requested)) {
        SetLastError("invalid expires value");
        return false;
    }
    // Clears all subscription state, including a deferred notify, so a reused session starts
    // fresh.
    NotifyPending = false;
    Fetch = false;
    FetchNotified = false;
    Subscriber = false;
    FDeferredNotify.reset();
    if (!CSIPExpireSession::DoInitProtocol(first)) return false;
    if (request) {
        // Read again: a value too large for a number must be a long wish, not a 0.
        Expires = GrantExpires(requested);
        SubscribedEntity = UserPart(RemoteUri);
        // A granted expiry of 0 makes this a fetch: one NOTIFY and no lasting subscription.
        Fetch = Expires == 0;
    }
    return true;
}

bool CSIPSubscribeSession::DoClientConnect(CSystemMessage* params) {
    // Set before the base connect, and stays set even if that connect fails.
    Subscriber = true;
    if (!CSIPExpireSession::DoClientConnect(params)) return false;
    // On this side the subscribed entity is the local user, where the notifier side uses the
    // remote user.
    SubscribedEntity = UserPart(LocalUri);
    return true;
}

bool CSIPSubscribeSession::DoServerConnection() {
    SubscribedEntity = UserPart(RemoteUri);
    return CSIPExpireSession::DoServerConnection();
}

bool CSIPSubscribeSession::SetServerAcceptSessionParams(CSystemMessage* params) {
    std::string contact;
    // A "contact" parameter wins; a leading '@' is dropped, so "@host:5060" becomes "host:5060".
    if (params && params->GetParam("contact", contact) && !contact.empty()) {
        if (contact.front() == '@') contact.erase(0, 1);
        LocalContact = contact;
        return true;
    }
    // The address and port the subscriber reaches this side at.
    CFactory* factory = Factory();
    // Without a factory this yields "user@" with no host.
    LocalContact =
        GetLocalUser() + "@" +
        (factory ? factory->GetContactAddress(SIP_PROTOCOL_ID, RemoteAddress) : std::string());
    return true;
}

bool CSIPSubscribeSession::DoServerAccept(CSystemMessage* params) {
    if (!CSIPExpireSession::DoServerAccept(params)) return false;
    if (Fetch) {
        // Nothing to watch: the one NOTIFY goes out with the next state reported, or
        // with what the session knows once the wait is over.
        SetStatusTimeout(SS_SERVER_CONNECTED, kFetchWaitMs);
        // Remaining is zeroed for the fetch.
        Remaining = 0;
    }
    return true;
}

bool CSIPSubscribeSession::SetResponseMessageParams(CSipMessage& response,
                                                    CSIPTransaction* transaction) {
    // Only 2xx responses get the Contact; when LocalContact is empty the header is set to empty
    // text.
    if (!CSIPExpireSession::SetResponseMessageParams(response, transaction)) return false;
    // The registrar role echoes the peer's Contact in a 2xx; a notifier names itself, so
    // that the subscriber's in-dialog requests reach this side.
    if (GetStatusClass(response.StatusCode) == STATUS_SUCCESS)
        response.SetHeader(HDR_CONTACT,
                           LocalContact.empty() ? std::string() : "<sip:" + LocalContact + ">");
    return true;
}

// ---------------------------------------------------------------- notifications

bool CSIPSubscribeSession::CheckNotifyType(CSystemMessage* params) {
    // A null params counts as an unsupported type.
    if (!params || !IsNotifyCode(params->Code)) {
        SetLastError("unsupported notify type");
        return false;
    }
    return true;
}

bool CSIPSubscribeSession::DoNotify(CSystemMessage* params) {
    if (!CheckNotifyType(params)) return false;
    // In a fetch a second notify is accepted but sends nothing once the one NOTIFY has gone.
    if (Fetch) return FetchNotified || CompleteFetch();
    // Otherwise the NOTIFY waits for the random draw in CheckTransactions.
    if (SendNotifyNow()) return SendNotify();
    NotifyPending = true;
    return true;
}

bool CSIPSubscribeSession::CompleteFetch() {
    // Marked before sending, so a failed send is not tried again by the time-out path.
    FetchNotified = true;
    NotifyPending = false;
    const bool sent = SendNotify();
    // The status time-out ends the fetch on the next tick, outside the caller's command.
    StatusTimeout = 1;
    return sent;
}

// Handled here only for a fetch still waiting in SS_SERVER_CONNECTED; after CompleteFetch has run,
// the next time-out goes to the base class.
bool CSIPSubscribeSession::DoStatusTimeout(uint8_t status, int32_t& newTimeout) {
    if (status == SS_SERVER_CONNECTED && Fetch && !FetchNotified) {
        // The application reported nothing in time: the fetch still gets its NOTIFY.
        CompleteFetch();
        return true;
    }
    return CSIPExpireSession::DoStatusTimeout(status, newTimeout);
}

bool CSIPSubscribeSession::ProcessCommandMessage(CSystemMessage& params) {
    // A notify on a connected subscription that AcceptNotify refuses is dropped and still reports
    // success.
    if (!IsNotifyCode(params.Code)) return CSIPExpireSession::ProcessCommandMessage(params);
    // A Notify that found the subscription busy (not yet accepted, or being refreshed).
    if (Status == SS_SERVER_CONNECTED || Status == SS_CLIENT_CONNECTED)
        return AcceptNotify(&params) ? DoNotify(&params) : true;
    // Only one notify is kept: a newer one replaces an older deferred one.
    auto copy = std::make_unique<CSystemMessage>();
    if (!params.CopyTo(copy.get())) {
        SetLastError("failure on keeping notify message");
        return false;
    }
    FDeferredNotify = std::move(copy);
    return true;
}

bool CSIPSubscribeSession::CheckTransactions(uint32_t elapsed) {
    const bool result = CSIPExpireSession::CheckTransactions(elapsed);
    const bool connected = Status == SS_SERVER_CONNECTED || Status == SS_CLIENT_CONNECTED;
    if (FDeferredNotify && connected) {
        // Moved out first, so the deferred notify is cleared even when it is refused or fails.
        std::unique_ptr<CSystemMessage> deferred = std::move(FDeferredNotify);
        if (AcceptNotify(deferred.get()) && !DoNotify(deferred.get()))
            Log(DiagId, "Deferred notify failed -> " + GetLastError());
    }
    if (NotifyPending && IsConnected()) {
        // FNotifyDraw, when set, replaces the random draw; a pending NOTIFY goes out only on a
        // draw of 0, so with kNotifyDrawRange 10 about one check in ten sends it.
        const int32_t draw = FNotifyDraw ? FNotifyDraw() : RandomDraw();
        if (draw == 0) {
            NotifyPending = false;
            SendNotify();
        }
    }
    return result;
}

bool CSIPSubscribeSession::SendNotify() {
    try {
        CSipMessage message;
        if (!SetNotifyRequestParams(message)) return false;
        message.Direction = DIRECTION_OUTGOING;
        message.EventType = GetEventType();
        message.Owner = Owner;
        // A client transaction owns the NOTIFY from here on; its retransmission and answer go
        // through the transaction layer.
        CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, false, &message);
        if (!transaction) return false;
        transaction->Start();
        return true;
    } catch (...) {
        SetLastError("Exception on \"SendNotify\"");
        return false;
    }
}

// The Request-URI is the peer's Contact when known, else the remote user at Domain.
void CSIPSubscribeSession::SetRemoteTargetUri(TSipUri& uri) {
    const std::string contact = ExtractUri(RemoteContact);
    uri = ParseSipUri("sip:" + (contact.empty() ? GetRemoteUser() + "@" + Domain : contact));
}

bool CSIPSubscribeSession::SetNotifyRequestParams(CSipMessage& message) {
    message.MessageType = SIP_REQUEST;
    message.Method = METHOD_NOTIFY;
    SetRequestDestination(message);
    SetRemoteTargetUri(message.RequestUri);
    // SentBy is filled once from the host part of LocalContact and kept in the member Via for
    // later requests; the transport is always set to UDP.
    if (Via.SentBy.empty()) Via.SentBy = HostPart(LocalContact);
    Via.Transport = TRANSPORT_UDP;
    message.SetHeader(HDR_VIA, BuildVia(Via));
    message.SetHeader(HDR_CALL_ID, CallId);
    message.SetHeader(HDR_FROM, "<sip:" + LocalUri + ">;tag=" + LocalTag);
    message.SetHeader(HDR_TO,
                      "<sip:" + RemoteUri + ">" + (RemoteTag.empty() ? "" : ";tag=" + RemoteTag));
    message.SetHeader(HDR_CONTACT, "<sip:" + LocalContact + ">");
    // Each NOTIFY of the dialog takes the next number, or the subscriber drops it as old.
    message.SetHeader(HDR_CSEQ,
                      IncrementLocalCSeq() + " " + std::string(MethodName(METHOD_NOTIFY)));
    message.SetHeader(HDR_USER_AGENT, Agent);
    message.SetHeader(HDR_MAX_FORWARDS, "70");
    message.SetHeader(HDR_EVENT, std::string(EventPackageName(GetEventPackage())));
    // A fetch always reports terminated; otherwise the remaining milliseconds become seconds,
    // negatives clamped to 0: Remaining 90500 gives "active;expires=90".
    message.SetHeader(HDR_SUBSCRIPTION_STATE,
                      Fetch ? std::string("terminated;reason=timeout")
                            : "active;expires=" + std::to_string(std::max(0, Remaining) / 1000));
    message.SetHeader(HDR_CONTENT_TYPE,
                      "application/" + std::string(ContentSubTypeName(GetContentSubType())));
    message.Body = BuildNotifyBody();
    message.SetHeader(HDR_CONTENT_LENGTH, std::to_string(message.Body.size()));
    return true;
}

// ---------------------------------------------------------------- this side subscribes

void CSIPSubscribeSession::SetSubscribeHeaders(CSipMessage& message) {
    // Only SUBSCRIBE requests get the Event and Accept headers; other methods pass through
    // unchanged.
    if (message.Method != METHOD_SUBSCRIBE) return;
    message.SetHeader(HDR_EVENT, std::string(EventPackageName(GetEventPackage())));
    message.SetHeader(HDR_ACCEPT,
                      "application/" + std::string(ContentSubTypeName(GetContentSubType())));
}

void CSIPSubscribeSession::SetConnectRequestUri(TSipUri& uri) {
    // The request names the entity subscribed to.
    CSIPExpireSession::SetConnectRequestUri(uri);
    const std::string user = UserPart(RemoteUri);
    // Keeps the base URI's user when RemoteUri has no '@': "bob@host" sets the user to "bob".
    if (!user.empty()) uri.User = user;
}

bool CSIPSubscribeSession::SetClientConnectRequestParams(CSipMessage& message) {
    if (!CSIPExpireSession::SetClientConnectRequestParams(message)) return false;
    SetSubscribeHeaders(message);
    return true;
}

bool CSIPSubscribeSession::SetDialogRequestParams(CSipMessage& message) {
    // Ending a subscription keeps the dialog's To tag and this side's Contact; only the
    // expiry goes to 0.
    if (!CSIPSession::SetDialogRequestParams(message)) return false;
    // Calls CSIPSession's version directly, bypassing CSIPExpireSession's, then always sets the
    // expiry to 0.
    message.SetHeader(HDR_EXPIRES, "0");
    SetSubscribeHeaders(message);
    return true;
}

bool CSIPSubscribeSession::DoPrepareRequest(CSipMessage& message) {
    // A request sent while disconnecting asks for expiry 0; any other asks for the current
    // Expires.
    message.SetHeader(HDR_EXPIRES, std::to_string(Status == SS_CLIENT_DISCONNECTING ? 0 : Expires));
    SetSubscribeHeaders(message);
    return true;
}

// ---------------------------------------------------------------- requests and responses

bool CSIPSubscribeSession::IsDialogRequest(CMessage& message) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    // Only SUBSCRIBE counts as a dialog request; NOTIFY does not.
    return request && request->Method == METHOD_SUBSCRIBE;
}

bool CSIPSubscribeSession::ProcessIncomingRequest(CMessage& message, CTransaction* transaction) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    if (!request) {
        SetLastError("invalid message protocol");
        return false;
    }
    switch (request->Method) {
        case METHOD_SUBSCRIBE:
            return ProcessConnectRequest(*request, dynamic_cast<CSIPTransaction*>(transaction));
        case METHOD_NOTIFY:
            // The notifier retransmits a NOTIFY until it hears an answer.
            if (Subscriber)
                return SendResponse(std::string(RESPONSE_DISCONNECT_OK.Code),
                                    std::string(RESPONSE_DISCONNECT_OK.Reason), transaction);
            return true;
        default:
            SetLastError("This class instance cannot process " +
                         std::string(MethodName(request->Method)) + " request");
            return false;
    }
}

bool CSIPSubscribeSession::ProcessConnectRequest(CSipMessage& request,
                                                 CSIPTransaction* transaction) {
    int32_t requested = -1;
    // Expires is left untouched on this path; the result is that of sending the 400.
    if (!ReadRequestedExpires(request, requested)) {
        // A negative or unreadable expiry: refused, the subscription stays as it was.
        Log(DiagId, "Refresh refused -> invalid expires value from " + RemoteUri);
        return SendResponse(std::string(RESPONSE_BAD_REQUEST.Code),
                            std::string(RESPONSE_BAD_REQUEST.Reason), transaction);
    }
    // The grant is stored before the check below, so an unsubscribe leaves Expires at its granted
    // value.
    Expires = GrantExpires(requested);
    const std::string contact = request.GetHeader(HDR_CONTACT);
    // An expiry of 0 or a Contact of "*" ends the subscription instead of refreshing it.
    if (Expires == 0 || Trim(contact) == "*") {
        if (GetVerbosity() > 1)
            Log(DiagId, "Disconnect request from " + RemoteUri + " -  expires value: " +
                            std::to_string(Expires) + " - contact value: " + contact);
        return DoRemoteDisconnect();
    }
    // A refresh goes to CSIPSession's handler directly, bypassing CSIPExpireSession's.
    return CSIPSession::ProcessConnectRequest(request, transaction);
}

bool CSIPSubscribeSession::ProcessSessionResponse(CSipMessage& response,
                                                  CSIPTransaction* transaction) {
    // Responses to this side's NOTIFYs need no action; any method other than SUBSCRIBE or NOTIFY
    // is an error.
    if (response.Method == METHOD_NOTIFY) return true;
    if (response.Method != METHOD_SUBSCRIBE) {
        SetLastError("invalid response method " + std::string(MethodName(response.Method)));
        return false;
    }
    return CSIPExpireSession::ProcessSessionResponse(response, transaction);
}

bool CSIPSubscribeSession::DoProcessTransactionError(CTransaction* transaction) {
    // Only failed client SUBSCRIBE transactions matter here; server transactions and other methods
    // are ignored, and the method always returns true.
    if (!transaction || transaction->IsServer()) return true;
    auto* sip = dynamic_cast<CSIPTransaction*>(transaction);
    CSipMessage* request = sip ? sip->GetRequest() : nullptr;
    if (!request || request->Method != METHOD_SUBSCRIBE) return true;
    switch (Status) {
        // Before the subscription is set up the failure counts as a timeout rejection.
        case SS_CLIENT_CONNECTING:
        case SS_CLIENT_CONNECT_PROGRESS:
            EventClientRejected(OUTCOME_TIMEOUT, nullptr);
            break;
        case SS_SERVER_CONNECTING:
        case SS_SERVER_AUTHENTICATING:
        case SS_SERVER_AUTHENTICATED:
        case SS_SERVER_CONNECT_PROGRESS:
        // In any server status a failed SUBSCRIBE ends the session as a timeout disconnect; other
        // statuses are left as they are.
        case SS_SERVER_CONNECTED:
            EventServerDisconnected(OUTCOME_TIMEOUT);
            break;
        default:
            break;
    }
    return true;
}
