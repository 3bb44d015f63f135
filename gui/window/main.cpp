// KRGUI: the search window. Opens its log and settings, chooses the language, acts on the command line (some
// switches end the process here), then shows the window; a search given with /s runs once the indexes are loaded.
#include "common/log.h"
#include "common/settings/configdb.h"
#include "gui/window/krgui.h"
#include "gui/window/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QThread>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kr::gui::initLog();
    kr::openConfigDb();
    kr::gui::loadLanguage(&app);

    const QStringList args = QCoreApplication::arguments();
    int exitCode = 0;
    if (kr::gui::handleCommandLine(args, &exitCode)) {
        kr::flushProcessLog();
        return exitCode;
    }
    kr::gui::initAppIdentity(&app);

    CKRGUI window;
    bool closed = false;
    QObject::connect(&window, &CKRGUI::msgClosed, &window, [&closed] { closed = true; });
    window.show();
    QCoreApplication::processEvents();

    QString text;
    QString scope = QStringLiteral("*");
    QString type = QStringLiteral("*.*");
    if (kr::gui::parseSearchArgs(args, text, scope, type)) {
        // Wait for the indexes, or for the window to close (a window without indexes never loads them).
        QEventLoop loop;
        QObject::connect(&window, &CKRGUI::msgLoadIndexInish, &loop, &QEventLoop::quit);
        QObject::connect(&window, &CKRGUI::msgClosed, &loop, &QEventLoop::quit);
        if (!window.indexLoaded() && !closed) loop.exec();
        if (!closed) {
            QThread::msleep(1000);
            window.searchFromCommand(text, scope, type);
        }
    }
    const int code = closed ? 0 : app.exec();
    kr::flushProcessLog();
    return code;
}
