// The REGISTER session: the user agent's one registration (login) with the PBX,
// kept refreshed, with a "KALIVE" datagram to the registrar every 4 s while
// registered; it also answers a peer's REGISTER in the registrar role.
#pragma once

#include "C_SIPExpireSession.h"

class CSIPRegisterSession : public CSIPExpireSession {
public:
    static constexpr int32_t kKeepAliveMs = 4000;
    static constexpr const char* kKeepAliveText = "KALIVE";

    explicit CSIPRegisterSession(int32_t id);
    ~CSIPRegisterSession() override;

    std::string GetDefaultName() const override { return "SipRegisterSession"; }
    uint8_t GetSessionType() override;
    uint8_t GetEventType() override { return 2; }
    int32_t GetKeepAliveCountdown() const { return KeepAliveCountdown; }

protected:
    bool CheckTransactions(uint32_t elapsed) override;

    int32_t KeepAliveCountdown = 0;  // ms until the next keep-alive (or its log line)
};
