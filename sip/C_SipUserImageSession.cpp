/*
 * Fills in the SIP session hooks for an image session. An incoming INVITE is handled as a connect
 * request, and a BYE from the peer ends the session. Responses to INVITE go to the generic class
 * dispatch, and a 2xx to our BYE terminates the session. Outgoing in-dialog requests become BYEs,
 * and 2xx answers carry the local Contact.
 */
#include "C_SipUserImageSession.h"

#include "C_SIPTransaction.h"
#include "Definitions.h"

CSipUserImageSession::CSipUserImageSession(int32_t id) : CSIPExpireSession(id) {
    SessionMethod = METHOD_INVITE;
}

CSipUserImageSession::~CSipUserImageSession() {
    // It runs here, while the object is still of this class, so virtual calls made during teardown
    // reach this class's overrides.
    DestroySession();
}

uint8_t CSipUserImageSession::GetSessionType() {
    return static_cast<uint8_t>(TSessionType::UserImage);
}

bool CSipUserImageSession::IsDialogRequest(CMessage& message) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    return request && (request->Method == METHOD_INVITE || request->Method == METHOD_BYE);
}

bool CSipUserImageSession::ProcessIncomingRequest(CMessage& message, CTransaction* transaction) {
    auto* request = dynamic_cast<CSipMessage*>(&message);
    if (!request) {
        SetLastError("invalid message protocol");
        return false;
    }
    switch (request->Method) {
        case METHOD_INVITE:
            // The transaction is downcast, so a transaction of another type arrives as null.
            return CSIPSession::ProcessConnectRequest(*request,
                                                      dynamic_cast<CSIPTransaction*>(transaction));
        case METHOD_BYE:
            return DoRemoteDisconnect();
        default:
            SetLastError("This class instance cannot process " +
                         std::string(MethodName(request->Method)) + " request");
            return false;
    }
}

bool CSipUserImageSession::ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) {
    if (response.Method == METHOD_INVITE) return DispatchResponseClass(response);
    if (response.Method == METHOD_BYE) {
        // A non-2xx response to a BYE is accepted without any change of state; a 2xx terminates
        // the session, first in the protocol and then through the event.
        if (response.GetResponseClass() == STATUS_SUCCESS) {
            DoTerminate();
            EventTerminated(OUTCOME_OK);
        }
        return true;
    }
    SetLastError("invalid response method " + std::string(MethodName(response.Method)));
    return false;
}

bool CSipUserImageSession::SetDialogRequestParams(CSipMessage& message) {
    if (!CSIPSession::SetDialogRequestParams(message)) return false;
    message.Method = METHOD_BYE;
    // The CSeq reuses the local sequence text; for example, LocalCSeq "2" gives "2 BYE".
    message.SetHeader(HDR_CSEQ, LocalCSeq + " " + std::string(MethodName(METHOD_BYE)));
    return true;
}

bool CSipUserImageSession::SetResponseMessageParams(CSipMessage& response,
                                                    CSIPTransaction* transaction) {
    if (!CSIPExpireSession::SetResponseMessageParams(response, transaction)) return false;
    // For a 2xx, a LocalContact of "x" gives Contact "<sip:x>", and an empty LocalContact empties
    // the Contact slot.
    if (GetStatusClass(response.StatusCode) == STATUS_SUCCESS)
        response.SetHeader(HDR_CONTACT,
                           LocalContact.empty() ? std::string() : "<sip:" + LocalContact + ">");
    return true;
}
