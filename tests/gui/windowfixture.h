// Shared pieces of the window tests: a scripted seam for boxes, menus and program starts, a scripted shell for the
// clipboard and the file manager, a service double, and a test base that makes a window over them.
#pragma once

#include "common/documents/memeryshare.h"
#include "common/iservicecontrol.h"
#include "common/settings/configdb.h"
#include "gui/shell/shell.h"
#include "gui/window/krgui.h"
#include "gui/window/uiseam.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "gui/widgetapp.h"
#include "search/searchfixture.h"

namespace kr::test {

// The process of a window test: its application folder in `root` (config.db, log) and runtime folder, the
// QApplication, and texts that echo their ids ("<id>|<arg1>|<arg2>"). Once per test program.
inline void startWindowProcess(const TempDir& root) {
    qputenv("KR_APP_DIR", root.file("app").toUtf8());
    // Lock files and the window's search hand-over socket stay in the test's own runtime folder, unless the test
    // chose one there already.
    if (!qEnvironmentVariable("XDG_RUNTIME_DIR").startsWith(root.path())) {
        QDir().mkpath(root.file("run"));
        QFile::setPermissions(root.file("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", root.file("run").toUtf8());
    }
    QDir().mkpath(root.file("app"));
    widgetApp();
    useEchoTexts();
    kr::openConfigDb(root.file("app/config.db"));
}

// The process of a window test over generated drives: startWindowProcess, drives C: and D: in `root`, their indexes
// "<root>/idx/C.db" and "D.db" of `docs` (the setting IndexPath names the folder), and each document's file on its
// drive, except those whose paths end with one of `noFile`.
inline void startWindowOverDrives(const TempDir& root, const QList<GenDoc>& docs, const QStringList& noFile = {}) {
    startWindowProcess(root);
    mapDrives(root, QStringLiteral("CD"));
    QDir().mkpath(root.file("idx"));
    kr::setSetting(QStringLiteral("IndexPath"), root.file("idx"));
    CIndexWriter c(root.file("idx/C.db"));
    CIndexWriter d(root.file("idx/D.db"));
    for (const GenDoc& doc : docs) {
        (doc.path.startsWith(u'C') ? c : d).add(doc);
        if (std::any_of(noFile.begin(), noFile.end(), [&](const QString& end) { return doc.path.endsWith(end); }))
            continue;
        const QString native = root.file(QStringLiteral("drive_") + doc.path.at(0)) + u'/' +
                               QString(doc.path.mid(3)).replace(u'\\', u'/');
        writeFile(native, doc.text.toUtf8());
    }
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
    // Choosers answer from their queues ("" when empty) and record their captions.
    QString chooseFolder(QWidget*, const QString& caption, const QString&) override {
        folderCaptions.append(caption);
        return folderAnswers.isEmpty() ? QString() : folderAnswers.takeFirst();
    }
    QString chooseFile(QWidget*, const QString& caption, const QString&, const QString&) override {
        fileCaptions.append(caption);
        return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
    }
    // Dialogs run through `dialog` when set (which drives them and returns their result), else are rejected
    // without being shown.
    int execDialog(QDialog& d) override {
        dialogs.append(QString::fromLatin1(d.metaObject()->className()));
        return dialog ? dialog(d) : 0;
    }

    QList<Box> boxes;
    QList<QStringList> menus;
    QList<QStringList> started;
    QList<QStringList> ran;
    std::function<QAbstractButton*(QMessageBox&)> answer;
    std::function<int(QDialog&)> dialog;
    QStringList folderAnswers, folderCaptions, fileAnswers, fileCaptions, dialogs;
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

// The service as the window's tests script it: installed or not, running or not; starts succeed only when
// `startRuns` is set; stops end the service unless `ignoreStop` is set; commands reach only a running service.
// Every call is recorded. Any thread may use it.
class CServiceDouble : public IServiceControl {
public:
    bool isInstalled() override { return installed.load(); }
    bool isRunning() override { return running.load(); }
    bool start() override {
        ++starts;
        if (startRuns.load()) running = true;
        return startRuns.load();
    }
    bool stop() override {
        ++stops;
        if (!ignoreStop.load()) running = false;
        return !running.load();
    }
    bool sendCommand(int command) override {
        if (!running.load()) return false;
        std::lock_guard lock(m_lock);
        m_commands.append(command);
        return true;
    }
    QList<int> commands() {
        std::lock_guard lock(m_lock);
        return m_commands;
    }
    std::atomic<bool> installed{true};
    std::atomic<bool> running{false};
    std::atomic<bool> startRuns{false};
    std::atomic<bool> ignoreStop{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    std::mutex m_lock;
    QList<int> m_commands;  // guarded by m_lock
};

// A test of one window: the scripted seam and shell are the process's while it runs, the window gets the service
// double and a status block of its own, and runs offscreen with short loading pauses.
class CWindowTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        setUiSeam(&m_seam);
        setShell(&m_shell);
        static std::atomic<int> blocks{0};
        m_block = QStringLiteral("Global\\KR_SMT_INDEX_window_%1_%2").arg(QCoreApplication::applicationPid()).arg(++blocks);
        m_status = std::make_unique<CMemeryShare>(CMemeryShare::StatusBlock, m_block);
    }
    void TearDown() override {
        m_window.reset();
        setUiSeam(nullptr);
        setShell(nullptr);
    }
    // A new window (the earlier one goes first), shown; waits for its indexes when `waitLoaded`.
    CKRGUI& window(bool waitLoaded = true) {
        m_window.reset();
        CKRGUI::Options options;
        options.service = &m_service;
        options.statusBlockName = m_block;
        options.loadTiming = {10, 40, 600000};
        options.cpuUsage = [](const QString&) { return 0; };
        m_window = std::make_unique<CKRGUI>(options);
        m_window->show();
        if (waitLoaded) {
            EXPECT_TRUE(waitFor([&] { return m_window->indexLoaded(); }));
        }
        return *m_window;
    }

    CScriptedSeam m_seam;
    CRecordingShell m_shell;
    CServiceDouble m_service;
    QString m_block;
    std::unique_ptr<CMemeryShare> m_status;
    std::unique_ptr<CKRGUI> m_window;
};

}  // namespace kr::test
