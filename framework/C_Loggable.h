// An observable object that writes lines to the process log through its observers
// (the factory attaches the logger to every loggable object it creates).
#pragma once

#include "C_Observable.h"

// The process-wide log verbosity; 1 while no system settings exist. Call sites compare
// it with their own threshold before logging.
int32_t GetVerbosity();

class CLoggable : public CObservable {
public:
    CLoggable(int32_t id, bool hasThread);

    void Log(int32_t id, const std::string& text);
    // Writes as Log; `exceptionsOnly` marks the exception lines for a diagnostics monitor
    // that this system does not have.
    void LogEvent(bool exceptionsOnly, int32_t id, const std::string& text);
    void OnQueueAlarm(CMessage* message, const std::string& text) override;
    void OnProcessingAlarm(CMessage* message, const std::string& text) override;

    virtual int32_t GetMonitorId() { return 0; }
    virtual int32_t GetMonitorType() { return 0; }
};
