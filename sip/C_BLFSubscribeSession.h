// The busy-lamp subscription (event package "dialog"): it reports the state of one
// extension's line to the subscriber as a dialog-info document.
#pragma once

#include <cstdint>
#include <string>

#include "C_SIPSubscribeSession.h"

class CBLFSubscribeSession : public CSIPSubscribeSession {
public:
    explicit CBLFSubscribeSession(int32_t id);
    ~CBLFSubscribeSession() override;

    std::string GetDefaultName() const override { return "BLFSubscribeSession"; }
    std::string GetLocalUser() override { return LineEntity; }
    uint8_t GetLineState() const { return LineState; }
    uint32_t GetVersion() const { return Version; }
    uint32_t GetDialogId() const { return DialogId; }
    // The <state> text of a line state (a presence state); empty for 7 and above.
    static std::string StateText(uint8_t lineState);

protected:
    bool CheckNotifyType(CSystemMessage* params) override;
    // Many phones watch one line: their NOTIFYs are spread over the following ticks.
    bool SendNotifyNow() override { return false; }
    std::string BuildNotifyBody() override;
    uint8_t GetEventPackage() override { return EVENT_PACKAGE_DIALOG; }
    uint8_t GetContentSubType() override { return CONTENT_SUBTYPE_DIALOG_INFO_XML; }
    bool DoInitProtocol(CMessage* first) override;
    bool DoClientConnect(CSystemMessage* params) override;
    bool DoServerConnection() override;

    std::string LineEntity;  // user part of the extension whose line state is reported
    uint8_t LineState = 0;   // the last reported state
    uint32_t Version = 0;    // NOTIFY bodies built so far
    uint32_t DialogId = 0;   // tick count at initialisation

private:
    // Takes the new line state from `stateName` once `entityName` names this line.
    bool TakeLineState(CSystemMessage& params, const std::string& entityName,
                       const std::string& stateName);
};
