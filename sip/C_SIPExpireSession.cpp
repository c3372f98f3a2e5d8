/*
 * Keeps a binding that has an expiry, from both sides. As client it asks an expiry and reads back
 * what the registrar granted for its own Contact. It schedules the refresh at 80 % of the smaller
 * of the two, and unregisters with Contact "*" and Expires 0. As registrar it grants a capped and
 * possibly spread expiry and treats expiry 0 or Contact "*" as removal. It echoes the grant in
 * Expires and in the Contact, and keeps the session 1.2 times the expiry. Expires holds the asked
 * or granted seconds, Granted the registrar's answer (-1 when unknown), and Remaining the
 * registrar's countdown in ms.
 */
#include "C_SIPExpireSession.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "C_SIPTransaction.h"
#include "C_SystemMessage.h"
#include "NumberText.h"

namespace {

std::string Lower(std::string text) {
    // The cast through unsigned char is needed because std::tolower is undefined for negative char
    // values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // Only spaces and tabs are removed, e.g. " 3600 " gives "3600"; an all-blank string gives
    // empty.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// `contact` with its "expires=" parameter (any letter case) set to `expires`,
// or
// ";expires=" appended when it has none.
std::string ContactWithExpires(const std::string& contact, int32_t expires) {
    const std::string value = "expires=" + std::to_string(expires);
    // Lowercasing keeps the length, so the position found in the lowered copy indexes the
    // original. E.g. "<sip:a@h>;Expires=60;q=1" with 3600 gives "<sip:a@h>;expires=3600;q=1".
    const size_t at = Lower(contact).find("expires=");
    if (at == std::string::npos) return contact + ";" + value;
    const size_t end = contact.find(';', at);
    return contact.substr(0, at) + value +
           (end == std::string::npos ? std::string() : contact.substr(end));
}

// The values of a Contact header (its lines and the comma-separated values within them),
// commas inside quotes or angle brackets left alone.
std::vector<std::string> ContactValues(const std::string& header) {
    // Starts with one empty value so the text before any separator has a place; an empty header
    // yields one empty value.
    std::vector<std::string> values(1);
    bool quoted = false;
    bool bracketed = false;
    for (size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        // The line separator splits values even inside quotes or brackets, and it is tested before
        // any character rule.
        if (header.compare(i, SIP_VALUE_SEPARATOR.size(), SIP_VALUE_SEPARATOR) == 0) {
            values.emplace_back();
            i += SIP_VALUE_SEPARATOR.size() - 1;
            continue;
        }
        // Brackets are tracked only outside quotes, so a '<' or ',' inside a quoted display name
        // neither opens a bracket nor splits.
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '<') bracketed = true;
        if (!quoted && c == '>') bracketed = false;
        if (c == ',' && !quoted && !bracketed) {
            values.emplace_back();
            continue;
        }
        values.back() += c;
    }
    return values;
}

// The address of a Contact value without scheme and URI parameters, lower-cased.
std::string ContactAddress(const std::string& value) {
    const std::string uri = ExtractUri(value);
    // Everything from the first ';' on is dropped, so URI parameters do not spoil the match
    // against LocalContact.
    return Lower(Trim(uri.substr(0, uri.find(';'))));
}

int32_t RandomBelow(int32_t limit) {
    // One generator per thread, seeded once, so calls from different threads share no state.
    thread_local std::mt19937 generator{std::random_device{}()};
    // A limit of 0 or 1 leaves only 0, which also keeps the distribution's range from being empty.
    if (limit <= 1) return 0;
    return std::uniform_int_distribution<int32_t>(0, limit - 1)(generator);
}

}  // namespace

CSIPExpireSession::CSIPExpireSession(int32_t id) : CSIPSession(id) {}

CSIPExpireSession::~CSIPExpireSession() {
    DestroySession();
}

int32_t CSIPExpireSession::GrantExpires(int32_t requested) {
    // -1 stands for no expiry asked and becomes kDefaultExpires. After the cap, a value above
    // kRandomisedAbove gains 0 to granted-1. E.g. 3600 becomes 3600 to 7199, so the result may
    // exceed kMaxGrantedExpires.
    int32_t granted = requested == -1 ? kDefaultExpires : requested;
    if (granted > kMaxGrantedExpires) granted = kMaxGrantedExpires;
    // Spread the refreshes of many peers that ask for the same long expiry.
    if (granted > kRandomisedAbove) granted += RandomBelow(granted);
    return granted;
}

bool CSIPExpireSession::DoInitProtocol(CMessage* first) {
    if (!CSIPSession::DoInitProtocol(first)) return false;
    // A first message that is not SIP leaves the base's Expires as it is.
    if (auto* request = dynamic_cast<CSipMessage*>(first))
        Expires = GrantExpires(CSIPSession::GetExpires(*request));
    return true;
}

// ---------------------------------------------------------------- client side

bool CSIPExpireSession::SetClientConnectSessionParams(CSystemMessage* params) {
    if (!CSIPSession::SetClientConnectSessionParams(params)) return false;
    int32_t expires = kDefaultExpires;
    params->GetParamIntDef("expires", expires, kDefaultExpires);
    Expires = expires;
    // Cleared so that a previous registrar's grant cannot shorten the refresh of the new binding.
    Granted = -1;
    return true;
}

void CSIPExpireSession::SetConnectRequestUri(TSipUri& uri) {
    // The registrar is addressed by the domain, not by its address.
    CSIPSession::SetConnectRequestUri(uri);
    uri.Host = Domain;
}

bool CSIPExpireSession::SetClientConnectRequestParams(CSipMessage& message) {
    if (!CSIPSession::SetClientConnectRequestParams(message)) return false;
    message.SetHeader(HDR_EXPIRES, std::to_string(Expires));
    return true;
}

bool CSIPExpireSession::SetDialogRequestParams(CSipMessage& message) {
    // The only in-dialog request of this session ends the binding.
    if (!CSIPSession::SetDialogRequestParams(message)) return false;
    // A REGISTER never belongs to a dialog: a registrar that treats a To tag as one
    // refuses the unregister and keeps the binding.
    if (message.Method == METHOD_REGISTER) message.SetHeader(HDR_TO, "<sip:" + RemoteUri + ">");
    // Contact "*" with Expires 0 asks the registrar to remove every binding of the address.
    message.SetHeader(HDR_CONTACT, "*");
    message.SetHeader(HDR_EXPIRES, "0");
    return true;
}

bool CSIPExpireSession::DoPrepareRequest(CSipMessage& message) {
    // An authenticated retry of the unregister must still end the binding; with
    // the session's own Contact and expiry it would register again instead.
    if (Status == SS_CLIENT_DISCONNECTING) {
        message.SetHeader(HDR_CONTACT, "*");
        message.SetHeader(HDR_EXPIRES, "0");
        return true;
    }
    // Every other prepared request carries the session's own expiry.
    message.SetHeader(HDR_EXPIRES, std::to_string(Expires));
    return true;
}

int32_t CSIPExpireSession::GetGrantedExpires(const CSipMessage& response) const {
    const std::string own = Lower(LocalContact);
    // Only the value whose address equals LocalContact, case-insensitively, counts; a registrar
    // may list other bindings in the same header.
    for (const std::string& value : ContactValues(response.GetHeader(HDR_CONTACT))) {
        if (ContactAddress(value) != own) continue;
        // The parameters after the address; those inside "<...>" belong to the URI.
        const size_t close = value.find('>');
        const std::string params = Lower(close == std::string::npos ? value : value.substr(close));
        const size_t at = params.find("expires=");
        // The own Contact without an expires parameter falls back to the Expires header.
        if (at == std::string::npos) break;
        // Skips "expires=", e.g. ";expires=1800;q=0.5" gives "1800". Text that does not parse
        // gives -1 rather than the header's value.
        std::string text = params.substr(at + 8);
        int32_t granted = -1;
        return TryParseInt32(Trim(text.substr(0, text.find(';'))), granted) ? granted : -1;
    }
    int32_t granted = -1;
    // With neither source usable, -1 tells GetRefreshExpires that nothing was granted.
    if (!TryParseInt32(Trim(response.GetHeader(HDR_EXPIRES)), granted)) return -1;
    return granted;
}

int32_t CSIPExpireSession::GetRefreshExpires() const {
    // A grant of 0 or less is ignored. E.g. asked 3600 and granted 1800 gives 1800.
    return Granted > 0 ? std::min(Expires, Granted) : Expires;
}

bool CSIPExpireSession::DoClientConnected() {
    // 80 % of what both sides agree on, in 64 bits so that no expiry overflows it.
    const int64_t ms = std::llround(GetRefreshExpires() * 0.8 * 1000.0);
    SetStatusTimeout(SS_CLIENT_CONNECTED, static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
    return true;
}

bool CSIPExpireSession::DoClientRefresh() {
    CSipMessage message;
    SetClientConnectRequestParams(message);
    message.Direction = DIRECTION_OUTGOING;
    message.EventType = GetEventType();
    message.Owner = Owner;
    // Each refresh rebuilds the connect request in a new client transaction. When none can be
    // added, nothing is sent and false is returned.
    CTransaction* transaction = AddTransaction(GetProtocol(), TR_CLIENT, &message);
    if (!transaction) return false;
    transaction->DumpEnabled = false;  // refreshes are not dumped
    transaction->Start();
    return true;
}

bool CSIPExpireSession::ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) {
    if (response.Method != GetSessionMethod()) {
        SetLastError("invalid response method " + std::string(MethodName(response.Method)));
        return false;
    }
    const uint8_t responseClass = response.GetResponseClass();
    // While unregistering, success ends with OK and any other final response ends as rejected. A
    // 1xx only waits, and every case returns true.
    if (Status == SS_CLIENT_DISCONNECTING) {
        if (responseClass == STATUS_SUCCESS) {
            DoTerminate();
            EventTerminated(OUTCOME_OK);
        } else if (responseClass != STATUS_PROVISIONAL) {
            // Refused: nothing more will come, so waiting for the time-out gains nothing.
            Log(DiagId,
                "Unregister refused -> " + response.StatusCode + " " + response.ReasonPhrase);
            DoTerminate();
            EventTerminated(OUTCOME_REJECTED);
        }
        return true;
    }
    // A registrar may grant less than asked; the refresh must come before its expiry.
    if (responseClass == STATUS_SUCCESS) Granted = GetGrantedExpires(response);
    // Granted is stored before dispatching, so a connected handler reached from here already sees
    // the registrar's grant.
    return DispatchResponseClass(response);
}

bool CSIPExpireSession::DoProcessTransactionError(CTransaction* transaction) {
    // A client transaction that fails while still connecting counts as a time-out rejection. Any
    // other failure, including a server transaction's, ends as a time-out disconnect. Exceptions
    // from either event are only logged, and true is returned.
    const bool connecting = Status == SS_CLIENT_CONNECTING || Status == SS_CLIENT_CONNECT_PROGRESS;
    if (transaction && !transaction->IsServer() && connecting) {
        try {
            EventClientRejected(OUTCOME_TIMEOUT, nullptr);
        } catch (...) {
            if (GetVerbosity() > 0)
                Log(DiagId, "Exception on \"DoProcessTransactionError->EventClientRejected\"");
        }
        return true;
    }
    try {
        EventServerDisconnected(OUTCOME_TIMEOUT);
    } catch (...) {
        Log(DiagId, "Exception on \"DoProcessTransactionError->EventTerminated\"");
    }
    return true;
}

// ---------------------------------------------------------------- registrar
// role

bool CSIPExpireSession::ProcessIncomingRequest(CMessage& message, CTransaction* transaction) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    if (!request) {
        SetLastError("invalid message protocol");
        return false;
    }
    // Only the session's own method is handled; any other request is refused with the last error
    // set.
    if (request->Method != GetSessionMethod()) {
        SetLastError("This class instance cannot process " +
                     std::string(MethodName(request->Method)) + " request");
        return false;
    }
    return ProcessConnectRequest(*request, dynamic_cast<CSIPTransaction*>(transaction));
}

bool CSIPExpireSession::ProcessConnectRequest(CSipMessage& request, CSIPTransaction* transaction) {
    // The grant is recomputed for every request, refreshes included, so the response and the
    // time-out use the new value.
    Expires = GrantExpires(CSIPSession::GetExpires(request));
    const std::string contact = request.GetHeader(HDR_CONTACT);
    // Either "Expires: 0" or a Contact of "*" removes the binding instead of accepting it.
    if (Expires == 0 || Trim(contact) == "*") {
        if (GetVerbosity() > 1)
            Log(DiagId, "Disconnect request from " + RemoteUri + " -  expires value: " +
                            std::to_string(Expires) + " - contact value: " + contact);
        return DoRemoteDisconnect();
    }
    return CSIPSession::ProcessConnectRequest(request, transaction);
}

bool CSIPExpireSession::SetResponseMessageParams(CSipMessage& response,
                                                 CSIPTransaction* transaction) {
    if (!CSIPSession::SetResponseMessageParams(response, transaction)) return false;
    // Every response carries the grant in Expires. A success also echoes the request's Contact
    // with its expires parameter set to the grant.
    response.SetHeader(HDR_EXPIRES, std::to_string(Expires));
    if (GetStatusClass(response.StatusCode) == STATUS_SUCCESS) {
        CSipMessage* request = transaction ? transaction->GetRequest() : nullptr;
        if (request)
            response.SetHeader(HDR_CONTACT,
                               ContactWithExpires(request->GetHeader(HDR_CONTACT), Expires));
        // Dumped only while IsConnected is false, so responses to refreshes of a connected binding
        // are not dumped.
        if (transaction) transaction->DumpEnabled = !IsConnected();
    }
    return true;
}

bool CSIPExpireSession::DoServerAccept(CSystemMessage* params) {
    if (!CSIPSession::DoServerAccept(params)) return false;
    // The session outlives the expiry by 20 %, e.g. 3600 s gives 4,320,000 ms.
    SetStatusTimeout(SS_SERVER_CONNECTED,
                     static_cast<int32_t>(std::lround(Expires * 1.2 * 1000.0)));
    // The countdown in ms, e.g. 3600 s gives 3,600,000.
    Remaining = Expires * 1000;
    return true;
}

bool CSIPExpireSession::CheckTransactions(uint32_t elapsed) {
    // The countdown stops at zero instead of going negative.
    if (Remaining > 0) Remaining = std::max(0, Remaining - static_cast<int32_t>(elapsed));
    return CSIPSession::CheckTransactions(elapsed);
}
