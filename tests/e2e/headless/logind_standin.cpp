// A stand-in for systemd-logind on a private bus, for the power tests: it owns
// org.freedesktop.login1, hands out inhibitor descriptors (the write end of a pipe, whose
// closing it notices and reports) and emits PrepareForSleep or PrepareForShutdown when a
// test calls its EmitForTest method. It prints one line per event on standard output.
//
// usage: logind_standin BUS_ADDRESS
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSocketNotifier>
#include <cstdio>

class TLogindStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    explicit TLogindStandIn(QDBusConnection bus) : FBus(bus) {}

public slots:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who,
                                                 const QString& why, const QString& mode) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        std::printf("inhibit taken: %s %s (%s: %s)\n", qPrintable(what), qPrintable(mode),
                    qPrintable(who), qPrintable(why));
        std::fflush(stdout);
        // The caller gets the write end; once every copy of it is closed, the read end
        // sees the end of the pipe.
        auto* watch = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(watch, &QSocketNotifier::activated, this, [watch, fd = ends[0]] {
            char byte;
            if (::read(fd, &byte, 1) > 0) return;
            std::printf("inhibit released\n");
            std::fflush(stdout);
            watch->setEnabled(false);
            ::close(fd);
            watch->deleteLater();
        });
        QDBusUnixFileDescriptor handed(ends[1]);  // Qt keeps a copy of its own
        ::close(ends[1]);
        return handed;
    }

    // signal: "PrepareForSleep" or "PrepareForShutdown".
    Q_SCRIPTABLE void EmitForTest(const QString& signal, bool starting) {
        QDBusMessage message =
            QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), signal);
        message << starting;
        FBus.send(message);
        std::printf("emitted %s(%s)\n", qPrintable(signal), starting ? "true" : "false");
        std::fflush(stdout);
    }

private:
    QDBusConnection FBus;
};

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: logind_standin BUS_ADDRESS\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(argv[1]), "standin");
    TLogindStandIn standIn(bus);
    if (!bus.isConnected() ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &standIn,
                            QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "logind_standin: cannot serve on %s\n", argv[1]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "logind_standin.moc"
