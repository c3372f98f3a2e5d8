/*
 * Runs a managed entity's life cycle on the system clock. Init registers it as a disabled listener
 * and loads its working data, Start enables the listener and Stop disables it. RequestUpdate only
 * marks the status. The entity's own tick later checks CanUpdate and, if allowed, Execute runs
 * DoUpdate, which stops, frees, reloads and restarts the entity. Status is atomic and every change
 * goes through SetStatus, which also stamps StatusTime.
 */
#include "C_CRUD.h"

#include "C_Clock.h"
#include "C_Factory.h"

CCRUD::CCRUD(int32_t id, bool hasThread) : CClocked(id, hasThread), StatusTime(Now()) {}

CCRUD::~CCRUD() {
    // The working data was freed by the subclass (ShutdownEntity): its free step cannot
    // be reached from here any more.
    RemoveFromClock();
}

// Uses ExistingSystemClock so teardown never creates a clock, and removes the listener only when
// ClockID matches that clock; clearing ClockID makes a second call do nothing.
void CCRUD::RemoveFromClock() {
    CFactory* factory = Factory();
    CClock* clock = factory ? factory->ExistingSystemClock() : nullptr;
    if (clock && ClockID != 0 && ClockID == clock->GetClockID()) clock->RemoveClockListener(this);
    ClockID = 0;
}

// Unregisters before freeing so no tick can reach the entity during FreeWorkData. FShutDown makes
// repeated calls return at once, and exceptions from the free step are swallowed.
void CCRUD::ShutdownEntity() {
    if (FShutDown) return;
    FShutDown = true;
    RemoveFromClock();
    try {
        FreeWorkData();
    } catch (...) {
    }
}

void CCRUD::SetStatus(uint8_t status) {
    Status = status;
    StatusTime = Now();
}

bool CCRUD::Init() {
    CFactory* factory = Factory();
    CClock* clock = factory ? factory->GetSystemClock() : nullptr;
    // GetSystemClock creates the clock if needed. The listener joins disabled with GetClockPeriod
    // (500 ms by default) and only gets ticks once Start enables it.
    if (!clock || !clock->AddClockListener(this, GetClockPeriod())) {
        SetLastError("AddClockListener failed: " +
                     (clock ? clock->TakeLastError() : std::string("no system clock")));
        return false;
    }
    SetClockID(clock->GetClockID());
    if (!LoadWorkData()) {
        // Without its data the entity is not usable, as after a failed update.
        SetStatus(CRUD_STATUS_UPDATE_FAILED);
        return false;
    }
    if (GetVerbosity() > 2) Log(ID, GetDescription() + " work data loading done");
    return true;
}

bool CCRUD::RequestUpdate() {
    // Of the defined codes only CRUD_STATUS_UPDATE_FAILED (6) is rejected; a request during
    // WORKING, UPDATE_REQUESTED or UPDATING is accepted.
    if (Status.load() > CRUD_STATUS_UPDATING) {
        SetLastError("invalid status");
        return false;
    }
    SetStatus(CRUD_STATUS_UPDATE_REQUESTED);
    Log(ID, "Update request for " + GetDescription());
    return true;
}

bool CCRUD::Start() {
    const bool result = CClocked::Start();
    CFactory* factory = Factory();
    if (CClock* clock = factory ? factory->GetSystemClock() : nullptr)
        clock->EnableClockListener(this);
    return result;
}

bool CCRUD::Stop() {
    CFactory* factory = Factory();
    if (CClock* clock = factory ? factory->ExistingSystemClock() : nullptr)
        clock->DisableClockListener(this);
    return CClocked::Stop();
}

bool CCRUD::ProcessClockEvent(int32_t clockId, int32_t period) {
    if (clockId != ClockID) return CClocked::ProcessClockEvent(clockId, period);
    if (Status.load() == CRUD_STATUS_UPDATE_REQUESTED) {
        std::string reason;
        // A refusal keeps the status at UPDATE_REQUESTED and stores the reason, so the check is
        // repeated on every later tick until it passes.
        if (CanUpdate(reason)) {
            PendingReason.clear();
            SetStatus(CRUD_STATUS_UPDATING);
            Execute();
        } else {
            PendingReason = reason;
        }
    }
    MonitorTick(period);
    return true;
}

bool CCRUD::Execute() {
    if (Status.load() != CRUD_STATUS_UPDATING) {
        SetStatus(CRUD_STATUS_WORKING);
        return false;
    }
    const bool ok = DoUpdate();
    SetStatus(ok ? CRUD_STATUS_WORKING : CRUD_STATUS_UPDATE_FAILED);
    return ok;
}

// With the default 500 ms period the countdown goes 2000, 1500, 1000, 500, 0 and is reset to 2000
// on the fourth tick.
void CCRUD::MonitorTick(int32_t elapsed) {
    MonitorCountdown -= elapsed;
    if (MonitorCountdown <= 0) MonitorCountdown = 2000;
}

bool CCRUD::CanUpdate(std::string& reason) {
    reason.clear();
    return true;
}

bool CCRUD::CanDelete(std::string& reason) {
    reason.clear();
    return true;
}

bool CCRUD::DoUpdate() {
    // Read before Stop, which changes it. Any failure below returns with the entity stopped, and
    // Execute then records UPDATE_FAILED.
    const bool wasRunning = IsRunning();
    Log(ID, GetDescription() + " updating ....");
    if (!Stop()) {
        Log(ID, GetDescription() + " update failed -> Stop instance failed");
        return false;
    }
    if (GetVerbosity() > 1) Log(ID, GetDescription() + " stopped");
    if (!FreeWorkData()) {
        Log(ID, "update failed -> free work data failed");
        return false;
    }
    if (GetVerbosity() > 1) Log(ID, "free work data done");
    if (!LoadWorkData()) {
        Log(ID, GetDescription() + " work data loading failed");
        return false;
    }
    if (GetVerbosity() > 2)
        Log(ID, GetDescription() + " work data loading done ...\r\n" + GetWorkDataDescription());
    Log(ID, GetDescription() + " successfully updated");
    if (wasRunning) return Start();
    return true;
}

bool CCRUD::DoDelete() {
    Log(ID, GetName() + " -> DoDelete");
    return true;
}
