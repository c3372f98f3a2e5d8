// A long-lived service that loads its working data from the configuration, registers
// with the system clock and can rebuild itself (stop, free, load, start) in the clock
// thread when an update is requested.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "C_Clocked.h"
#include "DateTime.h"

enum : uint8_t {
    CRUD_STATUS_WORKING = 0,
    CRUD_STATUS_UPDATE_REQUESTED = 1,
    CRUD_STATUS_UPDATING = 2,
    CRUD_STATUS_UPDATE_FAILED = 6,
};

class CCRUD : public CClocked {
public:
    CCRUD(int32_t id, bool hasThread);
    ~CCRUD() override;

    // Registers with the system clock and loads the working data; does not start.
    bool Init();
    bool RequestUpdate();
    bool Start() override;
    bool Stop() override;
    bool IsWorking() const { return Status.load() < CRUD_STATUS_UPDATING; }
    uint8_t GetStatus() const { return Status.load(); }

    bool ProcessMessage(CMessage&) override { return true; }
    int32_t GetQueueTimeThreshold() override { return 2 * GetClockPeriod(); }
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;

    virtual void MonitorTick(int32_t elapsed);
    virtual bool IsCrudMonitored() { return true; }
    virtual bool MonitorEnabled() { return true; }
    virtual std::string GetWorkDataDescription() { return {}; }
    virtual bool LoadWorkData() = 0;
    virtual bool FreeWorkData() = 0;
    virtual bool CanUpdate(std::string& reason);
    virtual bool CanDelete(std::string& reason);
    virtual bool DoUpdate();
    virtual bool DoDelete();
    virtual bool DeleteRequest() { return false; }
    virtual uint8_t GetEntityType() { return 0; }
    virtual int32_t GetClockPeriod() { return 500; }
    virtual bool NotifyEnabled() { return false; }
    virtual std::string GetDescription() { return GetName(); }

protected:
    // A subclass calls this first in its destructor, so that neither the clock nor the
    // free step reaches a half-destroyed object.
    void ShutdownEntity();

    std::atomic<uint8_t> Status{CRUD_STATUS_WORKING};
    int32_t MonitorCountdown = 2000;
    std::atomic<TDateTime> StatusTime;  // RequestUpdate may set it from any thread
    std::string PendingReason;

private:
    bool Execute();
    void RemoveFromClock();
    void SetStatus(uint8_t status);
    bool FShutDown = false;
};
