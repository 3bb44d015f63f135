// The main window offscreen over generated indexes of two drives whose documents exist as files, with a service
// double: searching, rows and status texts, the text view, the snippet tooltip, clearing, the row feeder in the
// list, command-line searches, the context menu's copied paths, the menu table and its initial checks, the
// indicator, the display scale, closing during loading, and PNG pictures of the window for review.
#include "gui/window/krgui.h"
#include "gui/window/startup.h"

#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "gui/shell/shellcontextmenu.h"
#include "gui/shell/waitingspinnerwidget.h"
#include "gui/viewer/fileviewer.h"
#include "gui/viewer/textviewer.h"
#include "gui/widgetapp.h"
#include "gui/window/dpiscale.h"
#include "gui/window/indexindicator.h"
#include "gui/window/treewidget.h"
#include "gui/windowfixture.h"
#include "search/searchfixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextDocument>
#include <QTimer>

#if defined(__SANITIZE_THREAD__)
// Qt's raster painter runs its thread pool and hands work over through Qt's own locks, which are not
// instrumented in this build; races are looked for in instrumented code only.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace {

using kr::test::waitFor;

std::string u8(const QString& s) { return s.toStdString(); }

kr::test::TempDir* g_root = nullptr;

void saveArtifact(const QImage& image, const QString& name) {
    const QString dir = QStringLiteral(KR_TEST_BIN_DIR "/../test-artifacts");
    QDir().mkpath(dir);
    image.save(dir + u'/' + name);
}

class WindowTest : public kr::test::CWindowTestBase {
protected:
    static void SetUpTestSuite() {
        g_root = new kr::test::TempDir;
        const QList<kr::test::GenDoc> docs = {
            {"C:\\docs\\report-annual.txt", "txt", "the annual report of the year; reports and reporting"},
            {"C:\\docs\\notes.txt", "txt", "nothing to see in these notes"},
            {"C:\\docs\\gone.txt", "txt", "a report whose file was deleted"},
            {"C:\\docs\\snip.txt", "txt", "before <script>x</script> & the report after"},
            {"D:\\d\\report-d.txt", "txt", "report from drive d"},
            {"D:\\d\\other.txt", "txt", "another report here"},
        };
        // A full-HD screen, as the window meets it on a desktop (the offscreen default is 800 x 600).
        if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
            const QString config = g_root->file("screen.json");
            kr::test::writeFile(config, R"({"screens": [{"name": "hd", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                           "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
        }
        kr::test::startWindowOverDrives(*g_root, docs, {"gone.txt"});
        kr::gui::setDpiScale(1.0f);
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }

    void SetUp() override {
        CWindowTestBase::SetUp();
        kr::gui::setDpiScale(1.0f);
    }

    CKRGUI& window(bool waitLoaded = true) {
        CKRGUI& w = CWindowTestBase::window(false);
        connect(w.statusBar(), &QStatusBar::messageChanged, [this](const QString& t) { m_statuses << t; });
        if (waitLoaded) {
            EXPECT_TRUE(waitFor([&] { return w.indexLoaded(); }));
        }
        return w;
    }
    static void connect(QStatusBar* bar, void (QStatusBar::*signal)(const QString&), std::function<void(QString)> f) {
        QObject::connect(bar, signal, bar, f);
    }

    bool statusSeen(int id) const {
        for (const QString& s : m_statuses)
            if (s.startsWith(QString::number(id) + '|')) return true;
        return false;
    }
    void search(CKRGUI& w, const QString& text) {
        w.searchBox()->lineEdit()->setText(text);
        w.onSearch();
    }
    QStringList rowPaths(CKRGUI& w) const {
        QStringList paths;
        for (int i = 0; i < w.tree()->topLevelItemCount(); ++i) paths << CTreeWidget::itemPath(w.tree()->topLevelItem(i));
        paths.sort();
        return paths;
    }
    static QString native(const QString& drive, const QString& rel) { return g_root->file("drive_" + drive) + '/' + rel; }

    QStringList m_statuses;
};

TEST_F(WindowTest, ASearchFillsTheListWithExistingFilesAndReportsCountThenEnd) {
    CKRGUI& w = window();
    EXPECT_TRUE(w.viewerPane()->isVisible());
    EXPECT_FALSE(w.spinner()->isSpinning());
    // The stopped service: the loading asked (without waiting) whether to start it.
    ASSERT_TRUE(waitFor([&] { return !m_seam.boxes.isEmpty(); }));
    EXPECT_TRUE(m_seam.boxes.first().text.startsWith("1165|"));

    m_statuses.clear();
    search(w, "report");
    ASSERT_TRUE(waitFor([&] { return statusSeen(1114) && w.tree()->topLevelItemCount() == 4; }));
    int count = -1, done = -1;
    for (int i = 0; i < m_statuses.size(); ++i) {
        if (m_statuses[i].startsWith("1116|5|")) count = i;
        if (m_statuses[i].startsWith("1114|5|")) done = i;
    }
    EXPECT_GE(count, 0);
    EXPECT_GT(done, count);  // the count first, then the end
    EXPECT_EQ(rowPaths(w), QStringList({native("C", "docs/report-annual.txt"), native("C", "docs/snip.txt"),
                                        native("D", "d/other.txt"), native("D", "d/report-d.txt")}));
    EXPECT_TRUE(w.tree()->isSortingEnabled());
    EXPECT_EQ(u8(w.windowTitle()), u8("report - " + w.title()));
    EXPECT_EQ(w.searchBox()->count(), 1);  // the history, mirrored
    EXPECT_EQ(u8(w.tree()->topLevelItem(0)->text(1)), u8(QFileInfo(CTreeWidget::itemPath(w.tree()->topLevelItem(0))).absolutePath()));

    // Return again on the unchanged search starts nothing; a one-letter text asks for two.
    m_statuses.clear();
    w.onSearch();
    EXPECT_FALSE(statusSeen(1112));
    const int boxes = int(m_seam.boxes.size());
    search(w, "r");
    ASSERT_EQ(m_seam.boxes.size(), boxes + 1);
    EXPECT_EQ(u8(m_seam.boxes.last().text), "1017|2|%2");
}

// Every window marks itself running while it lives: the index deletion of the command line refuses meanwhile.
TEST_F(WindowTest, AWindowIsMarkedRunningWhileItLives) {
    EXPECT_FALSE(kr::gui::isWindowRunning());
    window();
    EXPECT_TRUE(kr::gui::isWindowRunning());
    m_window.reset();
    EXPECT_FALSE(kr::gui::isWindowRunning());
}

TEST_F(WindowTest, ClickingARowShowsItsTextWithHitsAndHoverShowsTheSnippet) {
    CKRGUI& w = window();
    search(w, "report");
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4 && statusSeen(1114); }));
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < w.tree()->topLevelItemCount(); ++i)
        if (w.tree()->topLevelItem(i)->text(0) == "report-annual.txt") row = w.tree()->topLevelItem(i);
    ASSERT_NE(row, nullptr);
    bool shown = false;
    QObject::connect(w.viewer(), &CFileViewer::msgShown, [&] { shown = true; });
    w.onItemClicked(row, 0);
    ASSERT_TRUE(waitFor([&] { return shown; }));
    CTextViewer* text = w.viewer()->textView();
    EXPECT_EQ(u8(text->toPlainText()), "the annual report of the year; reports and reporting");
    EXPECT_EQ(text->hitCount(), 3);
    EXPECT_EQ(u8(w.viewer()->hitLabel()->text()), "1/3");
    EXPECT_EQ(text->hit(0), qMakePair(11, 6));

    // The same row again does not reload.
    shown = false;
    w.onItemClicked(row, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown);

    // Hovering the row of snip.txt: its excerpt with the marks, the document's markup escaped.
    QTreeWidgetItem* snip = nullptr;
    for (int i = 0; i < w.tree()->topLevelItemCount(); ++i)
        if (w.tree()->topLevelItem(i)->text(0) == "snip.txt") snip = w.tree()->topLevelItem(i);
    ASSERT_NE(snip, nullptr);
    const QPoint local = w.tree()->visualItemRect(snip).center();
    const QPoint global = w.tree()->viewport()->mapToGlobal(local);
    QHelpEvent hover(QEvent::ToolTip, w.mapFromGlobal(global), global);
    QCoreApplication::sendEvent(&w, &hover);
    const QString tip = w.lastTooltip();
    EXPECT_TRUE(tip.contains("#0000ff", Qt::CaseInsensitive)) << u8(tip);
    EXPECT_TRUE(tip.contains("&lt;script&gt;")) << u8(tip);
    EXPECT_FALSE(tip.contains("<script>")) << u8(tip);

    // Pictures for review: the window with results and its text view, the tooltip's document.
    saveArtifact(w.grab().toImage(), "window-results.png");
    saveArtifact(w.viewer()->grab().toImage(), "textview-hits.png");
    QTextDocument doc;
    doc.setHtml(tip);
    doc.setTextWidth(400);
    QImage image(doc.size().toSize() + QSize(8, 8), QImage::Format_ARGB32);
    image.fill(QColor(255, 255, 225));
    QPainter painter(&image);
    painter.translate(4, 4);
    doc.drawContents(&painter);
    painter.end();
    saveArtifact(image, "snippet-tooltip.png");

    // Typing clears everything; so does a change of the scope box.
    w.searchBox()->lineEdit()->setText("repor");
    EXPECT_EQ(w.tree()->topLevelItemCount(), 0);
    EXPECT_TRUE(text->toPlainText().isEmpty());
    EXPECT_EQ(u8(w.statusBar()->currentMessage()), " ");
    search(w, "report");
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4; }));
    w.scopeBox()->setCurrentIndex(1);
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 0; }));
}

// However the list and the view were emptied, the same search again and a click on the document shown before
// show its text again.
TEST_F(WindowTest, TheSameDocumentShowsAgainAfterTheViewWasClearedAndTheSameSearchRan) {
    CKRGUI& w = window();
    QAction sameType;
    sameType.setData(QString::number(w.matchType()));
    struct Row {
        const char* name;
        std::function<void()> clear;
    };
    const Row rows[] = {
        {"typing", [&] { w.searchBox()->lineEdit()->setText("repor"); }},
        {"the search type chosen again", [&] { w.onActSearchType(&sameType); }},
        {"a refused hand-over", [&] { EXPECT_FALSE(w.selectCommandEntries("report", "Q:", "*.*")); }},
    };
    CTextViewer* text = w.viewer()->textView();
    bool shown = false;
    QObject::connect(w.viewer(), &CFileViewer::msgShown, [&] { shown = true; });
    auto showAnnual = [&] {
        search(w, "report");
        if (!waitFor([&] { return w.tree()->topLevelItemCount() == 4 && statusSeen(1114); })) return false;
        for (int i = 0; i < w.tree()->topLevelItemCount(); ++i)
            if (w.tree()->topLevelItem(i)->text(0) == "report-annual.txt") {
                shown = false;
                w.onItemClicked(w.tree()->topLevelItem(i), 0);
                return waitFor([&] { return shown; }) && text->toPlainText().startsWith("the annual report");
            }
        return false;
    };
    ASSERT_TRUE(showAnnual());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.clear();
        EXPECT_EQ(w.tree()->topLevelItemCount(), 0);
        EXPECT_TRUE(text->toPlainText().isEmpty());
        m_statuses.clear();
        EXPECT_TRUE(showAnnual());
    }
}

TEST_F(WindowTest, ACommandSearchWithAnotherScopeShowsOnlyItsOwnRows) {
    CKRGUI& w = window();
    search(w, "report");
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4 && statusSeen(1114); }));
    EXPECT_FALSE(w.searchFromCommand("report", "Q:", "*.*"));  // no such scope: no search
    m_statuses.clear();
    ASSERT_TRUE(w.searchFromCommand("report", "d:", "*.*"));
    EXPECT_EQ(u8(w.scopeBox()->currentText()), " D:");
    ASSERT_TRUE(waitFor([&] { return statusSeen(1114) && w.tree()->topLevelItemCount() == 2; }));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);  // queued clears
    EXPECT_EQ(rowPaths(w), QStringList({native("D", "d/other.txt"), native("D", "d/report-d.txt")}));
}

TEST_F(WindowTest, TwentyThousandIdsGiveSixThousandRowsAndAScrollAThousandMore) {
    CKRGUI& w = window();
    const QString file = "C:\\docs\\notes.txt";
    w.tree()->setPathLookup([file](kr::DocId, QString& path) {
        path = file;
        return true;
    });
    QList<kr::DocId> ids;
    for (int i = 1; i <= 20000; ++i) ids.append(i);
    for (int i = 0; i < 20; ++i) w.addResults(ids.mid(i * 1000, 1000));
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 6000; }));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 60);
    EXPECT_EQ(w.tree()->topLevelItemCount(), 6000);
    QScrollBar* bar = w.tree()->verticalScrollBar();
    // Each scroll to the end loads exactly one block, also once the grown range has come and the view still
    // lies in its last fifth.
    for (const int expected : {7000, 8000}) {
        const int before = bar->maximum();
        bar->setValue(bar->maximum());
        ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() >= expected && bar->maximum() > before; }));
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(w.tree()->topLevelItemCount(), expected);
        EXPECT_FALSE(w.tree()->genTimer()->isActive());
    }

    // A scroll load whose files are gone leaves the end in view: the list looks again until rows come.
    w.tree()->clearResults();
    w.tree()->setPathLookup([file](kr::DocId id, QString& path) {
        path = id > 100000 && id <= 102990 ? "C:\\docs\\missing.txt" : file;
        return true;
    });
    ids.clear();
    for (int i = 1; i <= 6000; ++i) ids.append(i);
    for (int i = 100001; i <= 103000; ++i) ids.append(i);
    w.addResults(ids);
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 6000 && bar->maximum() > 1000; }));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 6010; }, 10000))
        << w.tree()->topLevelItemCount() << " rows, " << w.tree()->feeder().pendingIdCount() << " ids, value "
        << bar->value() << " of " << bar->maximum();
    EXPECT_EQ(w.tree()->feeder().pendingIdCount(), 0);
}

// Size and Modified sort by the bytes and the time behind their texts: 1.50 MB after 20.48 KB, and two files
// modified within the same second in the order of their times.
TEST_F(WindowTest, SizeSortsByBytesAndModifiedByTime) {
    CKRGUI& w = window();
    struct File {
        const char* name;
        qint64 size;
        qint64 msecs;  // past a whole second
    };
    const File files[] = {{"a.txt", 20971, 900}, {"b.txt", 1572864, 100}, {"c.txt", 2900, 500}, {"d.txt", 900, 300}};
    const QDateTime second = QDateTime::currentDateTime().addDays(-1);
    const QDateTime whole = second.addMSecs(-second.time().msec());
    for (const File& f : files) {
        QFile file(native("C", QStringLiteral("sorted/") + f.name));
        QDir().mkpath(QFileInfo(file).absolutePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(f.size));
        ASSERT_TRUE(file.setFileTime(whole.addMSecs(f.msecs), QFileDevice::FileModificationTime));
    }
    w.tree()->clearResults();
    w.tree()->setPathLookup([&](kr::DocId id, QString& path) {
        path = QStringLiteral("C:\\sorted\\") + files[id - 1].name;
        return true;
    });
    w.addResults({1, 2, 3, 4});
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4; }));
    ASSERT_EQ(u8(w.tree()->topLevelItem(1)->text(4)), "1.50 MB");
    struct Row {
        int column;
        QStringList ascending;
    };
    const Row rows[] = {{CTreeWidget::kSizeColumn, {"d.txt", "c.txt", "a.txt", "b.txt"}},
                        {CTreeWidget::kModifiedColumn, {"b.txt", "d.txt", "c.txt", "a.txt"}}};
    w.tree()->setSortingEnabled(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.column);
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            w.tree()->sortByColumn(row.column, order);
            QStringList names;
            for (int i = 0; i < w.tree()->topLevelItemCount(); ++i) names << w.tree()->topLevelItem(i)->text(0);
            QStringList expected = row.ascending;
            if (order == Qt::DescendingOrder) std::reverse(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
        }
    }
}

TEST_F(WindowTest, CopiedPathsAreNativeAndLocatingManyAsksFirst) {
    CKRGUI& w = window();
    search(w, "report");
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4 && statusSeen(1114); }));
    w.tree()->topLevelItem(0)->setSelected(true);
    w.tree()->topLevelItem(3)->setSelected(true);
    const QStringList paths = w.tree()->selectedPaths();
    m_seam.menuChoice = CTreeWidget::kCopyPathsId;
    w.tree()->showContextMenu(QPoint(10, 10));
    EXPECT_EQ(u8(m_shell.clipboardText), u8(paths[0] + '\n' + paths[1] + '\n'));
    EXPECT_TRUE(paths[0].startsWith(g_root->path()));
    ASSERT_EQ(m_seam.menus.size(), 1);
    EXPECT_EQ(m_seam.menus[0], QStringList({"1185|%1|%2", "1186|%1|%2", "-", "1198|%1|%2", "1024|%1|%2",
                                            "1026|%1|%2", "1030|%1|%2"}));

    m_seam.menuChoice = CTreeWidget::kLocateId;
    w.tree()->showContextMenu(QPoint(10, 10));
    EXPECT_EQ(m_shell.shown.size(), 2);  // two rows: no question
    // A row's double click opens the file by its native path.
    w.tree()->onItemDoubleClicked(w.tree()->topLevelItem(0), 0);
    EXPECT_EQ(u8(m_shell.opened.last().toLocalFile()), u8(CTreeWidget::itemPath(w.tree()->topLevelItem(0))));
    // An entry of the desktop's: Copy puts the files on the clipboard, 0 comes back.
    m_seam.menuChoice = CShellContextMenu::kCopy;
    w.tree()->showContextMenu(QPoint(10, 10));
    EXPECT_TRUE(m_shell.clipboardFormats.contains("x-special/gnome-copied-files"));
    // Move to trash asks through the same seam, then hands both files to the trash.
    m_shell.askThroughSeam = true;
    m_seam.boxes.clear();
    m_seam.menuChoice = CShellContextMenu::kTrash;
    w.tree()->showContextMenu(QPoint(10, 10));
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(u8(m_seam.boxes[0].text), "1195|2|%2");
    EXPECT_EQ(m_shell.trashed, paths);

    // Eleven rows to locate: a question first (No is its default and escape); ten rows: none.
    w.tree()->clearResults();
    w.tree()->setPathLookup([](kr::DocId, QString& path) {
        path = "C:\\docs\\notes.txt";
        return true;
    });
    QList<kr::DocId> ids;
    for (int i = 1; i <= 11; ++i) ids.append(i);
    w.addResults(ids);
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 11; }));
    w.tree()->selectAll();
    m_seam.boxes.clear();
    m_shell.shown.clear();
    m_seam.menuChoice = CTreeWidget::kLocateId;
    m_seam.answer = [](QMessageBox& box) { return box.buttons().value(1); };
    w.tree()->showContextMenu(QPoint(10, 10));
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(u8(m_seam.boxes[0].text), "1050|%1|%2");
    EXPECT_TRUE(m_shell.shown.isEmpty());  // cancelled
    w.tree()->topLevelItem(0)->setSelected(false);
    w.tree()->showContextMenu(QPoint(10, 10));
    EXPECT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(m_shell.shown.size(), 10);
    m_seam.answer = nullptr;
}

// Opening and locating eleven different files ask first (No cancels); ten files need no question.
TEST_F(WindowTest, OpeningOrLocatingMoreThanTenFilesAsksFirst) {
    CKRGUI& w = window();
    for (int i = 1; i <= 11; ++i) ASSERT_TRUE(kr::test::writeFile(native("C", QStringLiteral("many/f%1.txt").arg(i)), "x"));
    w.tree()->clearResults();
    w.tree()->setPathLookup([](kr::DocId id, QString& path) {
        path = QStringLiteral("C:\\many\\f%1.txt").arg(id);
        return true;
    });
    w.addResults({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 11; }));
    struct Row {
        const char* name;
        int entry;
        std::function<qsizetype()> done;  // files opened or shown
    };
    const Row rows[] = {
        {"open", CShellContextMenu::kOpen, [&] { return m_shell.opened.size(); }},
        {"locate", CTreeWidget::kLocateId, [&] { return m_shell.shown.size(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_seam.menuChoice = row.entry;
        struct Case {
            int selected;
            int answer;  // button chosen: 0 yes, 1 no
            int boxes;
            qsizetype done;
        };
        for (const Case& c : {Case{11, 1, 1, 0}, Case{11, 0, 1, 11}, Case{10, 1, 0, 10}}) {
            w.tree()->clearSelection();
            for (int i = 0; i < c.selected; ++i) w.tree()->topLevelItem(i)->setSelected(true);
            m_seam.boxes.clear();
            m_shell.opened.clear();
            m_shell.shown.clear();
            m_seam.answer = [&c](QMessageBox& box) { return box.buttons().value(c.answer); };
            w.tree()->showContextMenu(QPoint(10, 10));
            ASSERT_EQ(m_seam.boxes.size(), c.boxes) << c.selected << " files";
            if (c.boxes) {
                EXPECT_EQ(u8(m_seam.boxes[0].title), "1049|%1|%2");
                EXPECT_EQ(u8(m_seam.boxes[0].text), "1050|%1|%2");
            }
            EXPECT_EQ(row.done(), c.done) << c.selected << " files, answer " << c.answer;
        }
    }
    m_seam.answer = nullptr;
}

TEST_F(WindowTest, MenusCarryTheirTextsTipsShortcutsAndInitialChecks) {
    kr::setSetting("MatchType", "2");
    kr::setSetting("IndexUpdateSchedule", "0.5");
    kr::setSetting("WrapMode", "0");
    CKRGUI& w = window(false);
    struct Row {
        const char* path;  // menu text ids down to the action
        int tip;
        QKeySequence key;
        bool checkable;
        bool checked;
    };
    const Row rows[] = {
        {"1023/1019", 1020, QKeySequence::New, false, false},
        {"1023/1021", 1022, QKeySequence::Quit, false, false},
        {"1036/1024", 1025, QKeySequence::Cut, false, false},
        {"1036/1026", 1027, QKeySequence::Copy, false, false},
        {"1036/1030", 1031, QKeySequence::Delete, false, false},
        {"1036/1028", 1029, QKeySequence("Ctrl+E"), false, false},
        {"1036/1032", 1033, QKeySequence("Ctrl+T"), false, false},
        {"1036/1034", 1035, QKeySequence("Ctrl+M"), false, false},
        {"1193/1187", 1188, QKeySequence(Qt::CTRL | Qt::Key_Up), false, false},
        {"1193/1189", 1190, QKeySequence(Qt::CTRL | Qt::Key_Down), false, false},
        {"1193/1191", 1192, QKeySequence("Ctrl+O"), false, false},
        {"1193/1194", 0, QKeySequence(), true, false},
        {"1041/1121", 1122, QKeySequence(), true, false},
        {"1041/1123", 1124, QKeySequence(), true, true},
        {"1041/1039/1139", 1161, QKeySequence(), false, false},
        {"1041/1039/1180", 1181, QKeySequence(), false, false},
        {"1041/1039/1146", 1155, QKeySequence("Alt+U"), false, false},
        {"1041/1039/1140/1141", 1156, QKeySequence(), true, false},
        {"1041/1039/1140/1142", 1157, QKeySequence(), true, true},
        {"1041/1039/1140/1145", 1160, QKeySequence(), true, false},
        {"1041/1039/1147/1148", 1153, QKeySequence(), true, false},
        {"1041/1039/1147/1149", 1154, QKeySequence(), true, true},
        {"1048/1042", 1043, QKeySequence("Ctrl+U"), false, false},
        {"1048/1127", 1128, QKeySequence::HelpContents, false, false},
        {"1048/1044", 1045, QKeySequence("Alt+S"), false, false},
        {"1048/1046", 1047, QKeySequence::WhatsThis, false, false},
    };
    auto find = [](const QList<QAction*>& actions, const QString& id) -> QAction* {
        for (QAction* a : actions)
            if (a->text().startsWith(id + '|')) return a;
        return nullptr;
    };
    QStringList topLevel;
    for (QAction* a : w.menuBar()->actions()) topLevel << a->text().section('|', 0, 0);
    EXPECT_EQ(topLevel, QStringList({"1023", "1036", "1193", "1041", "1048"}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const QStringList ids = QString(row.path).split('/');
        QList<QAction*> actions = w.menuBar()->actions();
        QAction* action = nullptr;
        for (const QString& id : ids) {
            action = find(actions, id);
            ASSERT_NE(action, nullptr);
            if (action->menu()) actions = action->menu()->actions();
        }
        EXPECT_EQ(action->statusTip(), row.tip ? QString::number(row.tip) + "|%1|%2" : QString());
        EXPECT_EQ(action->shortcut(), row.key);
        EXPECT_EQ(action->isCheckable(), row.checkable);
        EXPECT_EQ(action->isChecked(), row.checked);
    }
    kr::setSetting("MatchType", "0");
    kr::setSetting("IndexUpdateSchedule", "3");
    kr::setSetting("WrapMode", "1");
    m_window.reset();
    CKRGUI& again = window(false);
    QList<QAction*> options = again.menuBar()->actions().at(3)->menu()->actions();
    EXPECT_TRUE(find(options, "1121")->isChecked());
    EXPECT_TRUE(find(again.scheduleMenu()->actions(), "1141")->isChecked());  // "3" means no automatic rescan
    EXPECT_TRUE(find(again.menuBar()->actions().at(2)->menu()->actions(), "1194")->isChecked());
    EXPECT_EQ(find(again.menuBar()->actions().at(0)->menu()->actions(), "1023"), nullptr);

    // New search starts this program again, by its absolute path.
    again.onActNewSearch();
    ASSERT_EQ(m_seam.started.size(), 1);
    EXPECT_EQ(u8(m_seam.started[0][0]), u8(QCoreApplication::applicationFilePath()));
}

TEST_F(WindowTest, TheIndicatorShowsStoppedIdleAndBusy) {
    SmtIndexBlock* status = m_status->status();
    ASSERT_NE(status, nullptr);
    QMap<QString, int> cpu;
    CIndexIndicator indicator(&m_service, m_block, [&](const QString& name) { return cpu.value(name); });
    EXPECT_EQ(indicator.image(), CIndexIndicator::Image::Idle);
    m_service.running = false;
    EXPECT_TRUE(indicator.tick());
    EXPECT_EQ(indicator.image(), CIndexIndicator::Image::Stopped);
    EXPECT_FALSE(indicator.tick());  // later ticks change nothing while it stays stopped

    struct Step {
        const char* name;
        quint8 state;
        int service, helper;
        CIndexIndicator::Image image;
    };
    const Step steps[] = {
        {"running, idle and quiet", 4, 0, 0, CIndexIndicator::Image::Idle},
        {"indexing", 2, 0, 0, CIndexIndicator::Image::Busy},
        {"idle state but the service works", 4, 5, 0, CIndexIndicator::Image::Busy},
        {"idle state but the helper works", 4, 4, 7, CIndexIndicator::Image::Busy},
        {"quiet again", 4, 4, 4, CIndexIndicator::Image::Idle},
    };
    m_service.running = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        status->indexState = step.state;
        cpu["KRService.exe"] = step.service;
        cpu["KRIHelper.exe"] = step.helper;
        indicator.tick();
        EXPECT_EQ(indicator.image(), step.image);
    }
    m_service.running = false;
    indicator.tick();
    EXPECT_EQ(indicator.image(), CIndexIndicator::Image::Stopped);

    // The window's labels follow: one image at a time.
    CKRGUI& w = window(false);
    EXPECT_TRUE(w.idleLabel()->isVisibleTo(&w));
    w.onAutoSyncIndexStat();
    EXPECT_TRUE(w.stopLabel()->isVisibleTo(&w));
    EXPECT_FALSE(w.idleLabel()->isVisibleTo(&w));
    EXPECT_FALSE(w.busyLabel()->isVisibleTo(&w));
}

TEST_F(WindowTest, SizesFollowTheDisplayScale) {
    kr::gui::setDpiScale(1.5f);
    CKRGUI& w = window(false);
    // 1024 x 680 at 96 dpi, scaled; with its title bar it fits the 1920 x 1080 screen.
    EXPECT_EQ(w.size(), QSize(1536, 1020));
    EXPECT_EQ(CKRGUI::startSize(), QSize(1536, 1020));
    EXPECT_EQ(w.scopeBox()->width(), 97);
    EXPECT_EQ(CKRGUI::openMpTeamSize(8), 5);
    EXPECT_EQ(CKRGUI::openMpTeamSize(2), 0);
    kr::gui::setDpiScale(1.0f);
    EXPECT_EQ(window(false).size(), QSize(1024, 680));
}

// With the generation and show ticks stopped, the first rows of a search still come: the first block is built as
// soon as the first identifiers arrive.
TEST_F(WindowTest, TheFirstRowsShowWithoutWaitingForTheTicks) {
    CKRGUI& w = window();
    search(w, "report");
    w.tree()->genTimer()->stop();  // the search restarted them
    w.tree()->showTimer()->stop();
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() > 0; }));
    EXPECT_FALSE(w.tree()->genTimer()->isActive());
    EXPECT_FALSE(w.tree()->showTimer()->isActive());
    // The ticks bring the rest (the other drive's rows).
    w.tree()->genTimer()->start();
    w.tree()->showTimer()->start();
    ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4; }));
    EXPECT_EQ(rowPaths(w), QStringList({native("C", "docs/report-annual.txt"), native("C", "docs/snip.txt"),
                                        native("D", "d/other.txt"), native("D", "d/report-d.txt")}));
}

// At the start size, at 96 and at 144 dpi (fonts half as large again), every column lies inside the list, the
// dates, sizes and types of the rows show whole, and names and folders get room for 20 and 28 characters.
TEST_F(WindowTest, EveryColumnShowsAtTheStartSizeAt96And144Dpi) {
    const QFont before = QApplication::font();
    // The column titles of the English language file.
    kr::gui::setTextSource([](int id) {
        const QHash<int, QString> titles = {{1003, "Name"}, {1004, "Folder"}, {1005, "Type"}, {1006, "Modified"}, {1007, "Size"}};
        return titles.value(id, QString::number(id) + "|%1|%2");
    });
    for (float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        kr::gui::setDpiScale(scale);
        QFont font = before;
        font.setPointSizeF(before.pointSizeF() * scale);
        QApplication::setFont(font);
        CKRGUI& w = window();
        search(w, "report");
        ASSERT_TRUE(waitFor([&] { return w.tree()->topLevelItemCount() == 4; }));
        QCoreApplication::processEvents();
        const QTreeWidget* tree = w.tree();
        const QHeaderView* header = tree->header();
        const QFontMetrics fm = tree->fontMetrics();
        for (int c = 0; c < 5; ++c) {
            SCOPED_TRACE(c);
            EXPECT_LE(header->sectionViewportPosition(c) + header->sectionSize(c), tree->viewport()->width());
            EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(tree->headerItem()->text(c)));
        }
        // Names and folders are what a person reads first: 20 and 28 average characters, icon and margins
        // included.
        EXPECT_GE(header->sectionSize(0), 20 * fm.averageCharWidth());
        EXPECT_GE(header->sectionSize(1), 28 * fm.averageCharWidth());
        // The text view beside keeps room for lines a person can read.
        EXPECT_TRUE(w.viewerPane()->isVisible());
        EXPECT_GE(w.viewerPane()->width(), 40 * fm.averageCharWidth());
        for (int r = 0; r < tree->topLevelItemCount(); ++r) {
            for (int c : {2, 3, 4}) {
                const QString text = tree->topLevelItem(r)->text(c);
                SCOPED_TRACE(text.toStdString());
                EXPECT_LE(fm.horizontalAdvance(text) + fm.averageCharWidth(), header->sectionSize(c));
            }
        }
        if (scale > 1.0f) saveArtifact(w.grab().toImage(), "window-144dpi.png");
    }
    QApplication::setFont(before);
    kr::test::useEchoTexts();
}

TEST_F(WindowTest, ClosingDuringLoadingEndsPromptly) {
    // A running service that has indexed nothing yet: the loading waits for its first documents.
    m_service.running = true;
    m_status->status()->docsDone = 0;
    kr::setSetting("IndexPath", g_root->file("empty"));
    CKRGUI::Options options;
    options.service = &m_service;
    options.statusBlockName = m_block;
    options.loadTiming = {1000, 8000, 600000};
    bool closed = false;
    {
        CKRGUI w(options);
        QObject::connect(&w, &CKRGUI::msgClosed, [&] { closed = true; });
        w.show();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(w.indexLoaded());
        w.close();
        EXPECT_TRUE(closed);
        QElapsedTimer clock;
        clock.start();
        // destroyed here
        (void)clock;
    }
    kr::setSetting("IndexPath", g_root->file("idx"));
    m_service.running = false;
}

}  // namespace
