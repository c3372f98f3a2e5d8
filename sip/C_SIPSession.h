// The SIP dialog session, base of every SIP session class: it holds one dialog (Call-ID,
// tags, CSeq counters, URIs, contacts, route set, where to send), turns the session
// commands into requests and responses, turns responses into session events, answers
// digest challenges and can challenge and verify an incoming request itself.
#pragma once

#include <memory>
#include <string>

#include "C_SipMessage.h"
#include "C_TransactionsSession.h"

class CSIPTransaction;

class CSIPSession : public CTransactionsSession {
public:
    explicit CSIPSession(int32_t id);
    ~CSIPSession() override;

    std::string GetDefaultName() const override { return "SIP Session"; }
    std::unique_ptr<CObjectQueue> CreateQueue() override;
    bool CheckInMessage(CMessage& message) override;
    uint8_t GetProtocol() override { return SIP_PROTOCOL_ID; }
    std::string GetRemoteUser() override;
    std::string GetLocalUser() override;
    std::string GetRemoteDomain() override;
    std::string GetLocalDomain() override;
    bool GetSessionInfo(CSystemMessage* params) override;

    virtual std::string GetDisplayName();
    virtual void SetSessionParamsFromRequest(CSipMessage& request);
    virtual uint8_t GetSessionMethod() { return SessionMethod; }
    bool SendResponse(const std::string& code, const std::string& reason,
                      CTransaction* transaction);
    virtual bool SendResponse(const std::string& code, const std::string& reason,
                              CTransaction* transaction, const std::string& retryAfter);

    // The expiry a request asks for: "expires=" in its Contact, else its Expires header;
    // 0 for text that is not a number, -1 when neither exists.
    static int32_t GetExpires(const CSipMessage& message);
    // Every "%" followed by two hexadecimal digits becomes the character of that code.
    static std::string DecodePercentEscapes(const std::string& text);
    // "a b - c" from "a|b|c" (the " - c" only when c is not empty); other text unchanged.
    static std::string FormatIdentity(const std::string& identity);

    // ---- the dialog (read by owners and subclasses)
    const std::string& GetCallId() const { return CallId; }
    const std::string& GetLocalTag() const { return LocalTag; }
    const std::string& GetRemoteTag() const { return RemoteTag; }
    const std::string& GetRouteSet() const { return RouteSet; }
    const std::string& GetLocalCSeq() const { return LocalCSeq; }
    const std::string& GetRemoteAddress() const { return RemoteAddress; }
    int32_t GetRemotePort() const { return RemotePort; }
    const std::string& GetIdentity() const { return Identity; }
    const std::string& GetIssuedNonce() const { return IssuedNonce; }
    const std::string& GetRemoteBody() const { return RemoteBody; }
    const TSipUri& GetRequestUri() const { return RequestUri; }

protected:
    std::unique_ptr<CMessage> CopyMessage(CMessage& message) override;
    bool DoInitProtocol(CMessage* first) override;
    bool DoClientConnect(CSystemMessage* params) override;
    bool DoClientDisconnect() override;
    bool DoServerConnection() override;
    bool DoServerAuthentication() override;
    bool DoServerAccept(CSystemMessage* params) override;
    bool DoServerReject(int32_t code) override;
    bool DoServerDisconnected() override;
    bool SetUpdateConnectionParams(CSystemMessage* params) override;
    bool ProcessResponse(CMessage& response, CTransaction* transaction) override;
    virtual bool DoTransactionStarted(CTransaction*) { return true; }

    virtual bool ProcessSessionResponse(CSipMessage&, CSIPTransaction*) { return true; }
    virtual bool SetClientConnectSessionParams(CSystemMessage* params);
    virtual bool SetClientConnectRequestParams(CSipMessage& message);
    virtual bool DoPrepareRequest(CSipMessage&) { return true; }
    virtual bool SetDialogRequestParams(CSipMessage& message);
    virtual bool SetServerAcceptSessionParams(CSystemMessage* params);
    virtual bool SetResponseMessageParams(CSipMessage& response, CSIPTransaction* transaction);
    virtual bool ProcessConnectRequest(CSipMessage& request, CSIPTransaction* transaction);
    virtual bool DoRemoteDisconnect();
    virtual bool ProcessProgressResponse(CSipMessage& response);
    virtual bool ProcessSuccessResponse(CSipMessage& response);
    virtual bool ProcessClientErrorResponse(CSipMessage& response);
    virtual bool ProcessServerErrorResponse(CSipMessage& response);
    virtual bool ProcessGlobalFailureResponse(CSipMessage& response);
    virtual bool ProcessRedirectResponse(CSipMessage& response);
    virtual void SetRequestDestination(CSipMessage& message);
    virtual void SetConnectRequestUri(TSipUri& uri);
    virtual void SetRemoteTargetUri(TSipUri&) {}
    virtual void SetDialogRequestUri(TSipUri& uri);

    // The response-class dispatch the subclasses' ProcessSessionResponse uses.
    bool DispatchResponseClass(CSipMessage& response);
    // Route set, remote tag, body, content type, contact and agent from a response.
    void TakeDialogValues(CSipMessage& response);
    // The Route header of the route set.
    std::string BuildRouteHeader() const;
    // Local CSeq + 1 (a random start below 1000 when it is no number).
    std::string IncrementLocalCSeq();
    bool AnswerChallenge(CSipMessage& response, CSIPTransaction* transaction, int answerHeader,
                         const std::string& challenge);
    // Ends the session with authentication failed when the peer challenges credentials it
    // was already given.
    bool EndOnRefusedCredentials(CSipMessage& response, const std::string& challenge);
    bool VerifyDigest(CSipMessage& request, CSIPTransaction* transaction);
    CSIPTransaction* CurrentSipTransaction();

    std::string Identity;
    std::string IssuedNonce;
    std::string Realm;
    std::string CallId;
    uint8_t SessionMethod = 0;
    TSipUri RequestUri;
    std::string RouteSet;  // entries joined by ","
    std::string LocalTag;
    std::string LocalUri;      // user@host, no scheme
    std::string LocalContact;  // user@host:port
    std::string LocalCSeq;
    std::string Content;
    std::string ContentType;
    std::string Agent;
    TViaHeader Via;
    std::string RemoteCSeq;
    std::string RemoteContact;
    std::string RemoteUri;
    std::string RemoteTag;
    std::string RemoteBody;
    std::string RemoteContentType;
    std::string RemoteAgent;
    std::string Domain;
    std::string RemoteAddress;
    int32_t RemotePort = 0;
    std::string ChallengedCSeq;
};
