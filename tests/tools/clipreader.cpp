// Reads the X clipboard as another program would and prints the formats a file manager's paste looks at, one a
// line: "<format> <base64 of its data>" ("-" when the format is missing).
// Usage (with DISPLAY set): clipreader
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdio>

#if defined(__SANITIZE_THREAD__)
// Qt's bus and X event threads synchronise through locks that are not instrumented in the ThreadSanitizer build.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) return 3;
    for (const char* format : {"text/uri-list", "x-special/gnome-copied-files", "application/x-kde-cutselection",
                               "text/plain"}) {
        const QString f = QString::fromLatin1(format);
        const QByteArray bytes = data->hasFormat(f) ? data->data(f).toBase64() : QByteArray("-");
        printf("%s %s\n", format, bytes.constData());
    }
    return 0;
}
