// A small SIP session and SIP interface for the tests: the session answers in-dialog
// requests itself and turns responses into session events; the interface creates it for
// calls and registrations and accepts incoming calls at once.
#pragma once

#include <memory>

#include "C_Factory.h"
#include "C_SIPInterface.h"
#include "C_SIPSession.h"
#include "C_SIPTransaction.h"
#include "C_SystemMessage.h"

class TTestSipSession : public CSIPSession {
public:
    TTestSipSession(int32_t id, uint8_t type, uint8_t method) : CSIPSession(id), FType(type) {
        SessionMethod = method;
    }
    ~TTestSipSession() override { DestroySession(); }

    uint8_t GetSessionType() override { return FType; }
    void SetSessionMethod(uint8_t method) { SessionMethod = method; }
    using CSIPSession::DispatchResponseClass;
    using CSIPSession::ProcessConnectRequest;
    using CSIPSession::SetDialogRequestParams;

    bool VerifyRequests = false;  // incoming requests go through the digest check
    int Requests = 0;

protected:
    bool ProcessIncomingRequest(CMessage& message, CTransaction* transaction) override {
        ++Requests;
        auto& request = static_cast<CSipMessage&>(message);
        if (request.Method == METHOD_BYE) {
            SendResponse("200", "OK", transaction);
            return DoRemoteDisconnect();
        }
        if (VerifyRequests)
            return ProcessConnectRequest(request, dynamic_cast<CSIPTransaction*>(transaction));
        return SendResponse("200", "OK", transaction);
    }
    bool ProcessSessionResponse(CSipMessage& response, CSIPTransaction*) override {
        return DispatchResponseClass(response);
    }

private:
    uint8_t FType;
};

class TTestSipInterface : public CSIPInterface {
public:
    explicit TTestSipInterface(int32_t id) : CSIPInterface(id) {}
    // The contact an accepted call answers with.
    std::string AcceptContact = "200@127.0.0.1:5060";
    // Makes no call session, as an interface without a call session class does.
    bool RefuseCalls = false;

    bool ProcessIncomingSession(CSession* session) override {
        session->OnServerConnection = [this](CSession* offered, int32_t code, CSystemMessage*) {
            if (code != 1) return;
            CSystemMessage params;
            params.SetParam("contact", AcceptContact);
            offered->Accept(&params);
        };
        session->SetConnectionEvent();
        return CSIPInterface::ProcessIncomingSession(session);
    }

protected:
    std::unique_ptr<CSession> CreateInviteSession() override {
        if (RefuseCalls) return nullptr;
        return std::make_unique<TTestSipSession>(NewId(), 1, METHOD_INVITE);
    }
    std::unique_ptr<CSession> CreateRegisterSession() override {
        return std::make_unique<TTestSipSession>(NewId(), 2, METHOD_REGISTER);
    }

private:
    static int32_t NewId() { return Factory() ? Factory()->NewId() : 0; }
};
