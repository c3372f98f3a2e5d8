/*
 * Turns a line of text into a log record and hands it to every attached observer; queue and
 * processing alarms take the same path, and the verbosity query reads the factory's settings on
 * each call.
 */
#include "C_Loggable.h"

#include "C_Factory.h"
#include "C_LogMessage.h"
#include "C_SystemSettings.h"

// Falls back to 1 both before the factory exists and while it holds no settings.
int32_t GetVerbosity() {
    CFactory* factory = Factory();
    if (!factory) return 1;
    CSystemSettings* settings = factory->GetSystemSettings();
    return settings ? settings->Verbosity.load() : 1;
}

CLoggable::CLoggable(int32_t id, bool hasThread) : CObservable(id, hasThread) {}

void CLoggable::Log(int32_t id, const std::string& text) {
    try {
        // Without observers no record is built, so an object with no logger attached pays only
        // this check.
        if (ObserverCount() == 0) return;
        CLogMessage message;
        message.Time = Now();
        message.ObjectID = id;
        message.SourceName = GetName();
        message.Text = text;
        message.Flag = 0;
        NotifyObservers(message);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void CLoggable::LogEvent(bool, int32_t id, const std::string& text) {
    Log(id, text);
}

// The alarm text and the message's log text are joined by CR LF into a two-line record; a null
// message leaves the second line empty.
void CLoggable::OnQueueAlarm(CMessage* message, const std::string& text) {
    Log(ID, text + "\r\n" + (message ? message->GetLogText() : std::string()));
}

void CLoggable::OnProcessingAlarm(CMessage* message, const std::string& text) {
    Log(ID, text + "\r\n" + (message ? message->GetLogText() : std::string()));
}
