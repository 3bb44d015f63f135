// A stand-in for the desktop's file manager on a (private) session bus: owns org.freedesktop.FileManager1 and
// answers ShowItems(as uris, s startupId).
// Usage: fakefilemanager ok|error|hang <record file>
//   ok     appends each call to the record file ("<uri>\n" per item, then "startup:<id>\n") and answers;
//   error  answers every call with an error;
//   hang   answers only after 10 s.
// Prints "ready" on standard output once the name is owned; runs until killed.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QTimer>
#include <cstdio>

#if defined(__SANITIZE_THREAD__)
// Qt's bus and X event threads synchronise through locks that are not instrumented in the ThreadSanitizer build.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

class FileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    FileManager(QString mode, QString record) : m_mode(std::move(mode)), m_record(std::move(record)) {}

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        if (m_mode == "error") {
            sendErrorReply(QDBusError::Failed, "refused");
            return;
        }
        if (m_mode == "hang") {
            setDelayedReply(true);
            const QDBusMessage call = message();
            QTimer::singleShot(10000, this, [call] { QDBusConnection::sessionBus().send(call.createReply()); });
            return;
        }
        QFile f(m_record);
        if (!f.open(QIODevice::Append)) return;
        for (const QString& u : uris) f.write(u.toUtf8() + "\n");
        f.write("startup:" + startupId.toUtf8() + "\n");
    }

private:
    QString m_mode, m_record;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    FileManager fm(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots)) return 3;
    if (!bus.registerService("org.freedesktop.FileManager1")) return 4;
    printf("ready\n");
    fflush(stdout);
    return app.exec();
}

#include "fakefilemanager.moc"
