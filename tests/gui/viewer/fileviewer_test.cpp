// The document text view: showing a document with its hits, stepping past either end, the find box, zoom by
// Control and the wheel, the wrap setting, and a newer selection superseding a document whose helper program
// hangs (the helper is killed, closing does not wait for its time-out).
#include "gui/viewer/fileviewer.h"

#include "common/documents/docfile.h"
#include "common/settings/configdb.h"
#include "gui/viewer/textextractor.h"
#include "gui/viewer/textviewer.h"
#include "gui/widgetapp.h"
#include "gui/windowfixture.h"
#include "search/searchfixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QWheelEvent>

namespace {

using kr::test::waitFor;

std::string u8(const QString& s) { return s.toStdString(); }

// True while a helper that this test process started runs with `needle` among its arguments. The helper's block
// name carries our process id, so a helper of another test program (one left hanging there) is never counted.
bool processWithArgument(const QString& needle) {
    const QByteArray wanted = needle.toUtf8();
    const QByteArray ours = '-' + QByteArray::number(QCoreApplication::applicationPid()) + '-';
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.at(0).isDigit()) continue;
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray args = cmdline.readAll();
        if (args.contains(wanted) && args.contains(ours)) {
            QFile stat("/proc/" + pid + "/stat");
            if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ")) continue;  // a zombie has ended
            return true;
        }
    }
    return false;
}

class ViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = new kr::test::TempDir;
        kr::test::startWindowProcess(*s_root);
    }
    static void TearDownTestSuite() {
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override {
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path()));
        CDocFile::setHelperDir(m_helpers.path());
        setUiSeam(&m_seam);
    }
    void TearDown() override {
        setUiSeam(nullptr);
        CDocFile::setHelperDir(QString());
        CDocFile::setHelperTimeoutMs(300000);
    }
    QString put(const QString& name, const QByteArray& bytes) {
        EXPECT_TRUE(kr::test::writeFile(m_drive.file(name), bytes));
        return "C:\\" + name;
    }
    void show(CFileViewer& viewer, bool wordMode, const QString& query, const QString& path) {
        bool shown = false;
        auto c = QObject::connect(&viewer, &CFileViewer::msgShown, [&] { shown = true; });
        viewer.showFile(wordMode, query, path);
        EXPECT_TRUE(waitFor([&] { return shown; }));
        QObject::disconnect(c);
    }

    static inline kr::test::TempDir* s_root = nullptr;
    kr::test::TempDir m_drive;
    kr::test::TempDir m_helpers;
    kr::test::CScriptedSeam m_seam;
};

TEST_F(ViewerTest, StepsThroughHitsAndSaysWhenAnEndIsPassed) {
    CFileViewer viewer;
    show(viewer, true, "report", put("a.txt", "report one, Reports two, reporting three, nonreport"));
    CTextViewer* text = viewer.textView();
    EXPECT_EQ(text->hitCount(), 3);
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "1/3");
    EXPECT_TRUE(m_seam.boxes.isEmpty());
    viewer.onPrev();  // before the first: stays, says so
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "1/3");
    ASSERT_EQ(m_seam.boxes.size(), 1);
    EXPECT_EQ(u8(m_seam.boxes[0].title), "1016|%1|%2");
    EXPECT_EQ(u8(m_seam.boxes[0].text), "1171|%1|%2");
    viewer.onNext();
    viewer.onNext();
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "3/3");
    EXPECT_EQ(text->textCursor().selectedText(), "report");
    viewer.onNext();  // past the last
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "3/3");
    ASSERT_EQ(m_seam.boxes.size(), 2);
    EXPECT_EQ(u8(m_seam.boxes[1].text), "1171|%1|%2");

    // The find box: the same text in other letters does nothing; other words are marked; blank text ends.
    viewer.findEdit()->setText("REPORT");
    viewer.onEditFinish();
    EXPECT_EQ(text->hitCount(), 3);
    viewer.findEdit()->setText("two");
    viewer.onEditFinish();
    EXPECT_EQ(text->hitCount(), 1);
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "1/1");
    viewer.findEdit()->setText("   ");
    viewer.onEditFinish();
    EXPECT_EQ(text->hitCount(), 0);
    EXPECT_EQ(u8(m_seam.boxes.last().text), "1172|%1|%2");
    EXPECT_EQ(u8(viewer.hitLabel()->text()), "1/1");  // the label keeps its text
}

TEST_F(ViewerTest, PhraseModeMarksThePhraseWithAnySpacing) {
    CFileViewer viewer;
    show(viewer, false, "annual report", put("b.txt", "Annual  report; annualreport; annual report; annual"));
    EXPECT_EQ(viewer.textView()->hitCount(), 3);
    // A document without hits says so.
    show(viewer, true, "zebra", put("c.txt", "no such word in here"));
    EXPECT_EQ(viewer.textView()->hitCount(), 0);
    EXPECT_EQ(u8(m_seam.boxes.last().text), "1172|%1|%2");
}

TEST_F(ViewerTest, ControlWheelZoomsAndHitsFollowWrapFollowsTheSetting) {
    CFileViewer viewer;
    show(viewer, true, "word", put("d.txt", "a word and another word"));
    CTextViewer* text = viewer.textView();
    const int base = text->font().pointSize();
    for (int i = 0; i < 3; ++i) {
        QWheelEvent up(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(text->viewport(), &up);
    }
    EXPECT_EQ(text->font().pointSize(), base + 3);
    QTextCursor hit = text->textCursor();
    hit.setPosition(text->hit(1).first + 1);
    EXPECT_EQ(hit.charFormat().fontPointSize(), base + 3);
    EXPECT_TRUE(hit.charFormat().font().bold());
    text->zoom(0);
    EXPECT_EQ(text->font(), QApplication::font());

    kr::setSetting("WrapMode", "0");
    CFileViewer noWrap;
    EXPECT_EQ(noWrap.textView()->lineWrapMode(), QPlainTextEdit::NoWrap);
    kr::setSetting("WrapMode", "1");
    CFileViewer wrap;
    EXPECT_EQ(wrap.textView()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    wrap.viewer()->setWrapMode(7);  // ignored
    EXPECT_EQ(wrap.textView()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

TEST_F(ViewerTest, ANewerSelectionSupersedesAHangingHelperWhichIsKilled) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a fork from a process with several threads; the extraction's worker is checked
    // under it by the plain-text cases above.
    GTEST_SKIP() << "starts a helper program from a multi-threaded process";
#endif
    const QString helper = m_helpers.file("KRDHelper2");
    ASSERT_TRUE(QFile::link(kr::test::binPath("fakedochelper"), helper));
    ASSERT_TRUE(kr::test::writeFile(helper + ".mode", "hang\nhelper text that never arrives"));
    const QString doc = put("slow.bin", QByteArray(200, '\x05'));  // not text: goes to the helpers
    const QString plain = put("fast.txt", "the fast document");
    {
        CFileViewer viewer;
        viewer.showFile(true, "fast", doc);
        ASSERT_TRUE(waitFor([&] { return processWithArgument(m_drive.file("slow.bin").section('/', -1)); }, 10000));
        show(viewer, true, "fast", plain);
        EXPECT_EQ(u8(viewer.textView()->toPlainText()), "the fast document");
        EXPECT_EQ(viewer.textView()->hitCount(), 1);
        EXPECT_TRUE(waitFor([&] { return !processWithArgument("slow.bin"); }, 5000));

        // Closing while a helper hangs does not wait for its time-out.
        viewer.showFile(true, "fast", doc);
        ASSERT_TRUE(waitFor([&] { return processWithArgument("slow.bin"); }, 10000));
        QElapsedTimer clock;
        clock.start();
        viewer.textView()->stopExtraction();
        EXPECT_LT(clock.elapsed(), 5000);
    }
    EXPECT_TRUE(waitFor([&] { return !processWithArgument("slow.bin"); }, 5000));
}

}  // namespace
