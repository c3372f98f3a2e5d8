// The user agent's SIP interface: one registration (login) session, at most one
// call session and at most one click-to-dial session at a time. The main window
// logs in and out and drives calls through it; the SIP stack reports login
// results, incoming calls, click-to-dial requests and call progress back
// through its handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "C_SIPInterface.h"
#include "C_UADataLayer.h"
#include "I_CallSignalling.h"

class CSystemMessage;

class CUASIPInterface : public CSIPInterface, public ICallSignalling {
public:
    // (session, caller number, out refuse, auto answer, remote SDP, caller
    // display name)
    using TIncomingCallHandler = std::function<void(CSession*, const std::string&, bool&, bool,
                                                    const std::string&, const std::string&)>;
    using TClickToDialHandler = std::function<void(const std::string&)>;
    // Whether a click-to-dial request could be carried out now.
    using TClickToDialCheck = std::function<bool()>;
    using TCallSdpHandler = std::function<void(CSession*, const std::string&)>;
    using TCallRejectedHandler = std::function<void(CSession*, uint8_t)>;
    using TCallHandler = std::function<void(CSession*)>;
    // (success, reason text, reason code)
    using TLoginHandler = std::function<void(bool, const std::string&, uint8_t)>;
    using TLogoutHandler = std::function<void(uint8_t)>;

    explicit CUASIPInterface(int32_t id);
    ~CUASIPInterface() override;

    bool ProcessMessage(CMessage& message) override;
    // Admits a REFER outside any dialog as a click-to-dial request only from our PBX:
    // see AdmitsClickToDial. Every other request goes to the SIP dispatch's rules.
    bool ProcessProtocolMessage(CMessage& message, uint8_t& type) override;
    bool ProcessIncomingSession(CSession* session) override;
    int32_t GetSessionListIncrement(uint8_t type) override;

    // Every command holds the interface's lock (SystemLock) while it drives a session.
    bool Login();
    bool Logout();
    CSession* SendCall(const std::string& number, const std::string& sdpOffer) override;
    bool AcceptCall(int32_t callId, const std::string& sdpAnswer) override;
    bool SendRinging(int32_t callId) override;
    bool RejectCall(int32_t callId, uint8_t reason) override;
    bool CloseCall(int32_t callId) override;
    bool AcceptMediaChange(int32_t callId, const std::string& sdpAnswer) override;
    std::string SignallingError() const override { return GetLastError(); }

    // The text the interface gives a login reason code ("unknown" ...
    // "authentication failed").
    static std::string ReasonText(uint8_t code);

    TIncomingCallHandler OnIncomingCall;
    TClickToDialHandler OnClickToDial;
    // Asked before a click-to-dial request is accepted; absent means it can.
    TClickToDialCheck CanClickToDial;
    TCallSdpHandler OnCallProgress;
    TCallRejectedHandler OnCallRejected;
    TCallSdpHandler OnCallAccepted;
    TCallHandler OnCallDisconnected;
    TCallSdpHandler OnCallMediaChange;
    TLoginHandler OnLoginEvent;
    TLogoutHandler OnLogoutEvent;

    CSession* LoginSession = nullptr;
    CSession* ClickToDialSession = nullptr;
    CSession* CallSession = nullptr;
    bool Logged = false;
    TUAAccount Account;

protected:
    std::unique_ptr<CSession> CreateRegisterSession() override;
    // A call session that honours auto-answer only from the registrar's address.
    std::unique_ptr<CSession> CreateInviteSession() override;
    // A REFER that matches no session may start one only when its datagram came from the
    // registrar's address, its To has no tag, and its request URI or To names our
    // extension; false with the reason otherwise.
    bool AdmitsClickToDial(const CSipMessage& request, std::string& why) const;
    // Clears the login, call or click-to-dial reference to a session about to be freed.
    void SessionFreeing(CSession* session) override;
    // The local address the system would use toward `destination`, with the
    // adapter's description; a test may answer another one.
    virtual std::string GetBestAddress(const std::string& destination, std::string& description);

    void ProcessLoginSessionConnected(uint8_t reason);
    void ProcessLoginSessionDisconnected(uint8_t reason);
    void ProcessLoginSessionRejected(uint8_t reason);
    void InstallCallHandlers(CSession* session);
    void ProcessIncomingCallOffered(CSession* session, int32_t code);
    void ProcessClickToDialOffered(CSession* session, int32_t code);
    void ProcessClickToDialDisconnected(CSession* session);

private:
    // False with the given last error when there is no current call or it has another id.
    bool CheckCallSession(int32_t callId, const char* missingText, const char* mismatchText);
    // Parameters common to the requests this side sends.
    std::string LocalContact() const;
    std::string UserAgentText() const;
    // The handler texts: "<what> dropped: call session not set" and the like;
    // true when `session` is the current call session.
    bool IsCurrentCall(CSession* session, const std::string& what);
    static std::string SdpOf(CObject* object);
};
