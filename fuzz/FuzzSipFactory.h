// The factory the SIP fuzz targets run the stack on: a manual clock, SIP transactions,
// and a transport that encodes what the stack sends and throws it away.
#pragma once

#include <cstdint>
#include <string>

#include "C_Factory.h"
#include "I_MessageTransport.h"
#include "SipTransactionFactory.h"

class TNullTransport : public IMessageTransport {
public:
    bool SendProtocolMessage(int32_t, CMessage* message) override {
        return message != nullptr && !message->GetText().empty();
    }
    bool SendKeepAlive(const std::string&, uint16_t) override { return true; }
    std::string GetTransportError() override { return {}; }
};

class TFuzzFactory : public CFactory {
public:
    TFuzzFactory() { SetManualClock(true); }
    ~TFuzzFactory() override { DestroyAll(); }
    IMessageTransport* GetMessageTransport(int type) override {
        return type == 1 ? &Transport : nullptr;
    }
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override {
        if (protocol != 1) return nullptr;
        std::string error;
        return NewSipTransaction(diagId, request, direction, error);
    }
    std::string GetContactAddress(int, const std::string&) override { return "10.0.0.5:6002"; }
    TNullTransport Transport;
};
