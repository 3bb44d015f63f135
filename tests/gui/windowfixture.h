// Shared pieces of the window tests: a scripted seam for boxes, menus and program starts, a scripted shell for the
// clipboard and the file manager, and a service double.
#pragma once

#include "common/configdb.h"
#include "gui/servicecontrol.h"
#include "gui/shell.h"
#include "gui/uiseam.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <atomic>
#include <functional>

#include "searchfixture.h"
#include "widgetapp.h"

namespace kr::test {

// The process of a window test: its application folder in `root` (config.db, log), the QApplication, and texts
// that echo their ids ("<id>|<arg1>|<arg2>"). Once per test program.
inline void startWindowProcess(const TempDir& root) {
    qputenv("KR_APP_DIR", root.file("app").toUtf8());
    QDir().mkpath(root.file("app"));
    widgetApp();
    useEchoTexts();
    kr::openConfigDb(root.file("app/config.db"));
}

// Records every box and menu; answers boxes with the first button (or what `answer` picks) and menus with the
// action whose data is `menuChoice` (none when it is 0).
class CScriptedSeam : public CUiSeam {
public:
    struct Box {
        QString title, text;
        QStringList buttons;
        bool hasCheckBox = false;
    };
    QAbstractButton* execBox(QMessageBox& box) override {
        Box b{box.windowTitle(), box.text(), {}, box.checkBox() != nullptr};
        for (QAbstractButton* button : box.buttons()) b.buttons.append(button->text());
        boxes.append(b);
        if (box.checkBox() && tickCheckBox) box.checkBox()->setChecked(true);
        if (answer) return answer(box);
        return box.buttons().value(0);
    }
    QAction* execMenu(QMenu& menu, const QPoint&) override {
        menus.append(QStringList());
        for (QAction* action : menu.actions()) menus.last().append(action->isSeparator() ? "-" : action->text());
        for (QAction* action : menu.actions())
            if (menuChoice && action->data().toInt() == menuChoice) return action;
        return nullptr;
    }
    bool startDetached(const QString& program, const QStringList& args) override {
        started.append(QStringList{program} + args);
        return true;
    }
    int runAndWait(const QString& program, const QStringList& args, int) override {
        ran.append(QStringList{program} + args);
        return 0;
    }

    QList<Box> boxes;
    QList<QStringList> menus;
    QList<QStringList> started;
    QList<QStringList> ran;
    std::function<QAbstractButton*(QMessageBox&)> answer;
    int menuChoice = 0;
    bool tickCheckBox = false;
};

// The clipboard, the file manager and opened URLs, recorded.
class CRecordingShell : public CShell {
public:
    bool setClipboard(QMimeData* data) override {
        clipboardText = data->text();
        clipboardUrls = data->urls();
        clipboardFormats = data->formats();
        delete data;
        return true;
    }
    bool showItems(const QStringList& fileUrls, int) override {
        shown += fileUrls;
        return true;
    }
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    bool ask(const QString& text) override {
        asked.append(text);
        return askThroughSeam ? CShell::ask(text) : askAnswer;
    }
    bool moveToTrash(const QString& path) override {
        trashed.append(path);
        return true;
    }
    qint64 findProcess(const QString& name) override { return runningProcesses.contains(name) ? 4242 : -1; }
    bool isServiceRunning() override { return runningProcesses.contains("KRService.exe"); }

    QString clipboardText;
    QList<QUrl> clipboardUrls;
    QStringList clipboardFormats;
    QStringList shown;
    QList<QUrl> opened;
    QStringList asked;
    QStringList trashed;
    QStringList runningProcesses;
    bool askAnswer = true;
    bool askThroughSeam = false;  // the real question box, through the seam
};

class CServiceDouble : public IServiceControl {
public:
    bool isInstalled() override { return installed.load(); }
    bool isRunning() override { return running.load(); }
    bool start() override {
        ++starts;
        return false;
    }
    bool stop() override { return true; }
    bool sendCommand(int) override { return false; }
    std::atomic<bool> installed{true};
    std::atomic<bool> running{false};
    std::atomic<int> starts{0};
};

}  // namespace kr::test
