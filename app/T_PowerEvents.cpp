/*
 * Follows logind's PrepareForSleep and PrepareForShutdown signals over a private D-Bus connection.
 * It holds a "delay" inhibitor, a file descriptor that postpones sleep or shutdown while open.
 * Start connects, subscribes to both signals and asks for the inhibitor. A signal with true starts
 * a single-shot timer that drops the inhibitor, and a signal with false stops that timer and asks
 * again. FWantInhibitor and FInhibitor together track whether a request is pending or a descriptor
 * is held.
 */
#include "T_PowerEvents.h"

#include <fcntl.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <atomic>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

QString NewConnectionName() {
    // The counter gives each object its own connection name, so the destructor's disconnectFromBus
    // closes only this object's connection.
    static std::atomic<int> count{0};
    return QStringLiteral("vidiv_power_%1").arg(++count);
}

}  // namespace

TPowerEvents::TPowerEvents(const QString& busAddress, QObject* parent)
    : QObject(parent), FBusAddress(busAddress) {
    FReleaseTimer.setSingleShot(true);
    FReleaseTimer.setInterval(kReleaseAfterMilliseconds);
    // The release happens even when the sleep or shutdown handler never calls ReleaseInhibitor.
    connect(&FReleaseTimer, &QTimer::timeout, this, [this] {
        if (HoldsInhibitor()) Log("Power: inhibitor released after 4 s");
        ReleaseInhibitor();
    });
}

TPowerEvents::~TPowerEvents() {
    if (!FConnectionName.isEmpty()) QDBusConnection::disconnectFromBus(FConnectionName);
}

bool TPowerEvents::Start() {
    FConnectionName = NewConnectionName();
    // An empty address means the system bus, and any other address connects to that bus instead.
    QDBusConnection bus =
        FBusAddress.isEmpty()
            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, FConnectionName)
            : QDBusConnection::connectToBus(FBusAddress, FConnectionName);
    if (!bus.isConnected()) {
        Log("Power: no system bus, running without power events");
        return false;
    }
    const bool sleep = bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"),
                                   this, SLOT(PrepareForSleep(bool)));
    const bool shutdown =
        bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForShutdown"), this,
                    SLOT(PrepareForShutdown(bool)));
    // Both subscriptions are needed: with only one, the object reports failure and takes no
    // inhibitor.
    FConnected = sleep && shutdown;
    if (!FConnected) {
        Log("Power: cannot subscribe to logind's signals");
        return false;
    }
    TakeInhibitor();
    return true;
}

void TPowerEvents::TakeInhibitor() {
    // FWantInhibitor is set while the call is pending, so a second call sends no duplicate Inhibit
    // request.
    if (!FConnected || FWantInhibitor) return;
    FWantInhibitor = true;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:shutdown") << QStringLiteral("VIDIV")
         << QStringLiteral("Logging out from the PBX") << QStringLiteral("delay");
    QDBusConnection bus(FConnectionName);
    // Asynchronous: a slow or missing logind must not hold up the start.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                if (reply.isError()) {
                    Log("Power: no inhibitor: " + reply.error().message().toStdString());
                    FWantInhibitor = false;
                    return;
                }
                // Released or a sleep began meanwhile: holding it now would only delay
                // the sleep.
                if (!FWantInhibitor || HoldsInhibitor()) return;
                const int fd = reply.value().fileDescriptor();
                // The descriptor is duplicated to the lowest free number from 3 upward, with
                // close-on-exec set. This object then owns its own copy, which child processes do
                // not inherit.
                if (fd >= 0) FInhibitor = TFileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
                if (HoldsInhibitor()) Log("Power: inhibitor taken");
            });
}

void TPowerEvents::ReleaseInhibitor() {
    FReleaseTimer.stop();
    FWantInhibitor = false;
    if (!FInhibitor.IsValid()) return;
    FInhibitor.Close();
    Log("Power: inhibitor released");
}

void TPowerEvents::PrepareForSleep(bool starting) {
    Log(starting ? "Power: PrepareForSleep(true)" : "Power: PrepareForSleep(false)");
    // The timer starts before the handler runs, so the release delay counts from the signal
    // itself.
    if (starting) FReleaseTimer.start();
    const auto handler = OnPrepareForSleep;
    if (handler) handler(starting);
    if (!starting) {
        FReleaseTimer.stop();
        // After waking or a cancelled shutdown, the inhibitor is asked for again, ready for the
        // next event.
        TakeInhibitor();
    }
}

void TPowerEvents::PrepareForShutdown(bool starting) {
    Log(starting ? "Power: PrepareForShutdown(true)" : "Power: PrepareForShutdown(false)");
    if (starting) FReleaseTimer.start();
    const auto handler = OnPrepareForShutdown;
    if (handler) handler(starting);
    if (!starting) {
        FReleaseTimer.stop();
        // This mirrors the sleep case: it stops the pending release and asks for a new inhibitor.
        TakeInhibitor();
    }
}

void TPowerEvents::Log(const std::string& line) {
    const auto handler = OnLog;
    if (handler) handler(line);
}
