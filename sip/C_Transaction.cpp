/*
 * Ties a transaction to the clock of its transport: Init registers it as a listener, Start and
 * Stop enable and disable it, and each tick runs CheckStatus. Shutdown does its work once, because
 * FShutDown turns later calls into no-ops. It stops the transaction and removes it from the clock
 * only when Init had registered it, and the destructor calls it.
 */
#include "C_Transaction.h"

#include "C_Clock.h"
#include "C_Factory.h"

CTransaction::CTransaction(int32_t id) : CClocked(id, false) {}

CTransaction::~CTransaction() {
    Shutdown();
}

CClock* CTransaction::GetClock() {
    CFactory* factory = Factory();
    // Null without a factory; every caller here checks for that.
    return factory ? factory->GetClock(TransportId) : nullptr;
}

void CTransaction::Shutdown() {
    if (FShutDown) return;
    FShutDown = true;
    try {
        if (IsRunning()) Stop();
        // FListening is set only by a successful Init, so a transaction that never registered does
        // not ask the clock to remove it.
        if (!FListening) return;
        FListening = false;
        CClock* clock = GetClock();
        if (clock && clock->RemoveClockListener(this)) {
            if (GetVerbosity() > 3) Log(SessionId, "\"Free\" -> Remove listener OK");
        } else {
            Log(SessionId, "\"Free\" -> Remove listener failed -> " +
                               (clock ? clock->TakeLastError() : std::string("no clock")));
        }
    } catch (...) {
    }
}

bool CTransaction::Start() {
    const bool result = CClocked::Start();
    if (CClock* clock = GetClock()) clock->EnableClockListener(this);
    return result;
}

bool CTransaction::Stop() {
    if (CClock* clock = GetClock()) clock->DisableClockListener(this);
    return CClocked::Stop();
}

bool CTransaction::ProcessClockEvent(int32_t, int32_t) {
    try {
        // An exception from CheckStatus is reported to the clock as false rather than escaping the
        // tick.
        return CheckStatus();
    } catch (...) {
        if (GetVerbosity() > 3)
            Log(SessionId, "Exception on \"ProcessClockEvent\" - tr_id: " + std::to_string(ID));
        return false;
    }
}

std::string CTransaction::GetTransactionId() {
    return std::to_string(ID);
}

bool CTransaction::Init() {
    if (GetVerbosity() > 3)
        Log(SessionId, "Init -> \"" + GetName() + "\" - transaction_id: " + GetTransactionId());
    CClock* clock = GetClock();
    if (clock && clock->AddClockListener(this, GetClockInterval())) {
        FListening = true;
        SetClockID(clock->GetClockID());
        if (GetVerbosity() > 3) Log(SessionId, "Add clock listener OK");
    } else {
        const std::string error = clock ? clock->TakeLastError() : std::string("no clock");
        if (GetVerbosity() > 3) Log(SessionId, "Init failed: " + error);
        SetLastError("Init failed: " + error);
        return false;
    }
    return InitTransaction();
}
