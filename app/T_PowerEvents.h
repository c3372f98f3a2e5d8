// Sleep and shutdown of the machine, as systemd-logind announces them on the system bus:
// PrepareForSleep(true/false) and PrepareForShutdown(true/false). A "delay" inhibitor is
// held while the program runs, so that logind waits (at most its own delay limit) for
// the program to log out before the machine sleeps; it is released once the program has
// gone down, or after 4 s, and taken again on waking. Without a bus the program simply
// runs without power events.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

#include "T_FileDescriptor.h"

class TPowerEvents : public QObject {
    Q_OBJECT

public:
    static constexpr int kReleaseAfterMilliseconds = 4000;

    // `busAddress`: a bus to use instead of the system bus (tests); empty for the system
    // bus, whose address DBUS_SYSTEM_BUS_ADDRESS may also set.
    explicit TPowerEvents(const QString& busAddress = {}, QObject* parent = nullptr);
    ~TPowerEvents() override;

    // Connects, subscribes and asks for the inhibitor; false without a bus.
    bool Start();
    bool IsConnected() const { return FConnected; }
    bool HoldsInhibitor() const { return FInhibitor.IsValid(); }
    // The program has gone down for the sleep: logind may go on.
    void ReleaseInhibitor();

    // true: about to sleep (or shut down); false: woke up (or the shutdown was cancelled).
    std::function<void(bool starting)> OnPrepareForSleep;
    std::function<void(bool starting)> OnPrepareForShutdown;
    std::function<void(const std::string&)> OnLog;

private slots:
    void PrepareForSleep(bool starting);
    void PrepareForShutdown(bool starting);

private:
    void TakeInhibitor();
    void Log(const std::string& line);

    QString FBusAddress;
    QString FConnectionName;
    bool FConnected = false;
    bool FWantInhibitor = false;  // a late reply to Inhibit is dropped when false
    TFileDescriptor FInhibitor;
    QTimer FReleaseTimer;
};
