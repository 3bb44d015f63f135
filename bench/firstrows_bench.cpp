// First rows of a search in the real window, offscreen: the time from Return (the search slot that the Return key
// runs, queued as the key's shortcut queues it) to the first paint of the result list that shows rows, on an index
// of a folder mapped as drive C: (the one pipeline_bench leaves with --folder DIR --index DIR).
//
// Each word is searched --runs times after one warm-up; between two runs the search text is emptied, which clears
// the list as the user's editing does. Reported per word: the documents found, and the median, lowest and highest
// time to the first painted rows; the time to the final status text (every drive done) beside it.
//
// Usage: firstrows_bench --index DIR --folder DIR [--words "the,quux"] [--runs N]
#include "common/documents/memeryshare.h"
#include "common/iservicecontrol.h"
#include "common/settings/configdb.h"
#include "gui/window/krgui.h"
#include "gui/window/treewidget.h"
#include "gui/window/uiseam.h"
#include "platform/drivetable.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

// The service is not part of what is measured: stopped, and never started.
class CStoppedService : public IServiceControl {
public:
    bool isInstalled() override { return true; }
    bool isRunning() override { return false; }
    bool start() override { return false; }
    bool stop() override { return true; }
    bool sendCommand(int) override { return false; }
};

// Boxes (the question whether to start the service) are answered with no button at once.
class CQuietSeam : public CUiSeam {
public:
    QAbstractButton* execBox(QMessageBox&) override { return nullptr; }
};

// Notes the first paint of the list's viewport while it shows rows.
class CPaintWatch : public QObject {
public:
    explicit CPaintWatch(CTreeWidget* tree) : m_tree(tree) { tree->viewport()->installEventFilter(this); }
    void arm() {
        m_clock.start();
        m_paintedMs = -1;
    }
    qint64 paintedMs() const { return m_paintedMs; }
    qint64 elapsed() const { return m_clock.elapsed(); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_paintedMs < 0 && m_tree->topLevelItemCount() > 0)
            m_paintedMs = m_clock.elapsed();
        return false;
    }

private:
    CTreeWidget* m_tree;
    QElapsedTimer m_clock;
    qint64 m_paintedMs = -1;
};

bool waitUntil(const std::function<bool()>& done, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

double median(std::vector<qint64> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? double(v[n / 2]) : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString index, folder, words = QStringLiteral("the,quux");
    int runs = 10;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == "--index") index = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--folder") folder = QFileInfo(next).absoluteFilePath(), ++i;
        else if (a == "--words") words = next, ++i;
        else if (a == "--runs") runs = std::max(1, next.toInt()), ++i;
        else index.clear(), i = int(args.size());
    }
    if (index.isEmpty() || folder.isEmpty()) {
        std::fprintf(stderr, "usage: firstrows_bench --index DIR --folder DIR [--words \"the,quux\"] [--runs N]\n");
        return 2;
    }

    QTemporaryDir work(QDir::tempPath() + "/kr-firstrows-bench-XXXXXX");
    qputenv("KR_APP_DIR", work.path().toUtf8());
    platform::CDriveTable::setInstance({{QChar('C'), folder, platform::DriveType::Fixed, "ext4", true}});
    kr::openConfigDb(work.path() + "/config.db");
    kr::setSetting(kr::kSettingIndexPath, index);
    CQuietSeam seam;
    setUiSeam(&seam);
    CStoppedService service;
    const QString block = QStringLiteral("Global\\KR_SMT_INDEX_firstrows_%1").arg(QCoreApplication::applicationPid());
    CMemeryShare status(CMemeryShare::StatusBlock, block);

    CKRGUI::Options options;
    options.service = &service;
    options.statusBlockName = block;
    options.loadTiming = {10, 40, 600000};
    options.cpuUsage = [](const QString&) { return 0; };
    CKRGUI window(options);
    window.show();
    QElapsedTimer loading;
    loading.start();
    if (!waitUntil([&] { return window.indexLoaded(); }, 600000)) {
        std::fprintf(stderr, "the indexes did not load\n");
        return 1;
    }
    std::printf("index loaded in %lld ms; %d runs per word after one warm-up; times in ms from Return\n",
                static_cast<long long>(loading.elapsed()), runs);
    std::printf("%-12s %9s %14s %8s %8s %14s\n", "word", "found", "first rows", "lowest", "highest", "search done");

    CPaintWatch watch(window.tree());
    QLineEdit* edit = window.searchBox()->lineEdit();
    for (const QString& word : words.split(u',', Qt::SkipEmptyParts)) {
        std::vector<qint64> painted, done;
        QString found;
        for (int run = -1; run < runs; ++run) {
            edit->setText(QString());  // the user's editing clears the list
            if (!waitUntil([&] { return window.tree()->topLevelItemCount() == 0; }, 60000)) return 1;
            edit->setText(word);
            QCoreApplication::processEvents();
            QString finalText;
            QMetaObject::Connection seen = QObject::connect(window.statusBar(), &QStatusBar::messageChanged,
                                                            [&](const QString& text) {
                                                                if (text.contains(" found in ") && !text.contains("loading"))
                                                                    finalText = text;
                                                            });
            watch.arm();
            QMetaObject::invokeMethod(&window, &CKRGUI::onSearch, Qt::QueuedConnection);
            qint64 doneMs = -1;
            const bool ended = waitUntil(
                [&] {
                    if (doneMs < 0 && !finalText.isEmpty()) doneMs = watch.elapsed();
                    return doneMs >= 0 && (watch.paintedMs() >= 0 || finalText.startsWith("0 "));
                },
                60000);
            QObject::disconnect(seen);
            if (!ended) {
                std::fprintf(stderr, "%s: no end within 60 s\n", qPrintable(word));
                return 1;
            }
            found = finalText.section(u' ', 0, 0);
            if (run < 0) continue;  // warm-up
            if (watch.paintedMs() >= 0) painted.push_back(watch.paintedMs());
            done.push_back(doneMs);
        }
        const auto [lo, hi] = std::minmax_element(painted.begin(), painted.end());
        std::printf("%-12s %9s %14.1f %8lld %8lld %14.1f\n", qPrintable(word), qPrintable(found), median(painted),
                    painted.empty() ? -1LL : static_cast<long long>(*lo),
                    painted.empty() ? -1LL : static_cast<long long>(*hi), median(done));
    }
    setUiSeam(nullptr);
    return 0;
}
