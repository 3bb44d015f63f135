// KRIHelper's enumerator on the real config.db, the real folder walk over folders in a temporary directory mapped
// as network drives, and a real counts block: which drives are walked, which files are handed on and how, the
// rules, the counts from concurrent team threads, and what the service finds in the block.
#include "helpers/netdrive/netdriveenumer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "common/settings/indexrule.h"
#include "common/sysutils.h"
#include "platform/drivetable.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

// Lets gtest print a QString in failure messages as quoted text instead of as raw bytes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Receives what a walk hands on.
class Collector : public IFileSearchCallback {
public:
    // Appends under the lock so that calls from several threads cannot corrupt items.
    void onFile(const FileSearchItem& item) override {
        std::lock_guard lk(lock);
        items.append(item);
    }
    // Read by the walk: setting stop before a walk makes it hand on nothing, as the stopped case
    // below checks.
    bool isStopped() override { return stop; }
    // Returns the first item with exactly this path, or a default-constructed item when none
    // matches, so a missing file shows up as empty fields.
    FileSearchItem find(const QString& path) {
        for (const FileSearchItem& i : items)
            if (i.path == path) return i;
        return {};
    }
    // Sorted so that comparisons do not depend on the order in which the walk visits folders.
    QStringList paths() const {
        QStringList p;
        for (const FileSearchItem& i : items) p << i.path;
        p.sort();
        return p;
    }
    std::mutex lock;
    QList<FileSearchItem> items;
    bool stop = false;
};

class NetDriveEnumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kr::test::startServiceTestProcess("helpers_netdrive_netdriveenumer_test");
        // Each drive root below must exist before the table points at it.
        for (const char* d : {"c", "z", "y"}) QDir().mkpath(m_dir.file(QString::fromLatin1(d)));
        // C is fixed and is never walked; Y and Z are remote, and only those count as network
        // drives.
        setDrives({
            {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, QStringLiteral("ext4"), true},
            {QChar('Y'), m_dir.file("y"), platform::DriveType::Remote, QStringLiteral("nfs"), true},
            {QChar('Z'), m_dir.file("z"), platform::DriveType::Remote, QStringLiteral("cifs"), true},
        });
        // Every known extension is switched off and stripped of its rule, then only .pdf and .txt
        // are switched on, so each test starts from the same two indexable extensions whatever
        // config.db held.
        QStringList all;
        kr::getExtList(all, false, true);
        for (const QString& ext : all) {
            kr::setExtStat(ext, kr::ExtDisabled);
            kr::setExtRule(ext, QString());
        }
        for (const char* ext : {".pdf", ".txt"}) kr::setExtStat(ext, kr::ExtNew);
        // The process id and a counter make each test's block name unique, so no test reads counts
        // left by an earlier one.
        static int serial = 0;
        m_blockName = QStringLiteral("Global\\KR_SMT_NDIHELPER_nd_%1_%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        // Held as the service holds it while KRIHelper runs: the block lives while someone holds it.
        m_block = std::make_unique<CMemeryShare>(CMemeryShare::CountsBlock, m_blockName);
        // Fails SetUp, and so the test, when the block cannot be mapped.
        ASSERT_NE(m_block->view(), nullptr);
        // Log checks then see only lines written during this test.
        kr::test::clearCapturedLog();
    }
    // An empty table, so no later test sees these drives.
    void TearDown() override { platform::CDriveTable::setInstance({}); }

    static void setDrives(const QList<platform::DriveInfo>& drives) { platform::CDriveTable::setInstance(drives); }
    // Writes up to 64 bytes of 'x' and then grows the file to its full size; for 52428801 bytes,
    // 64 are written and the resize adds the rest.
    void file(const QString& rel, qint64 size = 20) {
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(rel), QByteArray(int(std::min<qint64>(size, 64)), 'x')));
        if (size > 64) {
            ASSERT_TRUE(QFile::resize(m_dir.file(rel), size));  // sparse: no disk is used
        }
    }
    // Runs one enumeration to its end and returns what it left in the block, as the service reads it.
    QMap<QString, int> runAndRead(bool* loaded = nullptr) {
        // wait() must not return before the finished callback has run, which the check below holds
        // it to.
        CNetDriveEnumer enumer(nullptr);
        enumer.setCountsBlockName(m_blockName);
        bool finished = false;
        enumer.setFinishedCallback([&] { finished = true; });
        EXPECT_TRUE(enumer.start());
        enumer.wait();
        EXPECT_TRUE(finished);
        QMap<QString, int> counts;
        const bool ok = m_block->readExtCounts(counts);
        if (loaded) *loaded = ok;
        // When the block could not be read, counts is compared with itself, so only a readable
        // block is checked against the enumerator's own counts.
        EXPECT_EQ(counts, ok ? enumer.counts() : counts);
        return counts;
    }
    QByteArray blockBytes() const {
        // The whole mapping, including the zeros after the written text.
        return QByteArray(static_cast<const char*>(m_block->view()), int(m_block->size()));
    }

    kr::test::TempDir m_dir;
    QString m_blockName;
    std::unique_ptr<CMemeryShare> m_block;
};

TEST_F(NetDriveEnumerTest, OnlyReadableRemoteDrivesAreListed) {
    setDrives({
        {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, QStringLiteral("ext4"), true},
        {QChar('D'), m_dir.file("c"), platform::DriveType::Removable, QStringLiteral("FAT32"), true},
        {QChar('W'), m_dir.file("gone"), platform::DriveType::Remote, QStringLiteral("cifs"), false},
        {QChar('Y'), m_dir.file("y"), platform::DriveType::Remote, QStringLiteral("nfs"), true},
        {QChar('Z'), m_dir.file("z"), platform::DriveType::Remote, QStringLiteral("cifs"), true},
    });
    // Only Y and Z qualify: C is fixed, D removable, and W is remote but its last field is false,
    // so it is left out although its type matches.
    EXPECT_EQ(CNetDriveEnumer::networkDrives(), QStringList({"Y:", "Z:"}));
}

TEST_F(NetDriveEnumerTest, TheWalkHandsOnIndexableFilesAsWindowsPaths) {
    // A file of 5 bytes is handed on and one of 4 is not, so the walk skips anything under five
    // bytes.
    file("z/docs/five.txt", 5);
    file("z/docs/four.txt", 4);
    // The upper limit is inclusive: 52428800 bytes are handed on, one byte more is not.
    file("z/docs/max.pdf", 52428800);
    file("z/docs/over.pdf", 52428801);
    file("z/docs/deep/er/REPORT.PDF");
    file("z/docs/Notes.Txt");
    file("z/docs/other.xls");               // an extension that is not listed
    file("z/.hidden/a.txt");                // hidden folder
    file("z/docs/.secret.txt");             // hidden file
    file("z/docs/back\\slash.txt");         // cannot be a Windows path
    file("z/docs/O'Brien.txt");
    // Neither symbolic link is followed: link.txt is not handed on, and outside.txt under c is
    // reachable only through z/linked.
    ASSERT_TRUE(QFile::link(m_dir.file("z/docs/five.txt"), m_dir.file("z/docs/link.txt")));
    ASSERT_TRUE(QFile::link(m_dir.file("c"), m_dir.file("z/linked")));
    file("c/outside.txt");
    // The limit of every drive: a path of 2047 characters is handed on, a longer one is not.
    QString deep = "z";
    // Each segment adds 251 characters: "Z:" plus 9 × 251 plus "\long.txt" gives 2270.
    for (int i = 0; i < 9; ++i) deep += "/" + QString(250, QChar('a' + i));
    file(deep + "/long.txt");
    const QString deepPath = "Z:" + QString(deep).mid(1).replace('/', '\\') + "\\long.txt";
    ASSERT_GT(deepPath.size(), 2047);
    QString fit = "z";
    // 8 × 251 = 2008, plus "Z:" and "/" + 32 + ".txt" (37 characters) makes exactly 2047.
    for (int i = 0; i < 8; ++i) fit += "/" + QString(250, QChar('k' + i));
    fit += "/" + QString(32, 'f') + ".txt";
    file(fit);
    const QString fitPath = "Z:" + QString(fit).mid(1).replace('/', '\\');
    ASSERT_EQ(fitPath.size(), 2047);
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
    {
        QFile f(m_dir.file("z/docs/deep/er/REPORT.PDF"));
        // setFileTime works on an open file, so the file is reopened read-write just to set its
        // time.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }

    Collector c;
    // The extensions are given with dots in lower case, yet REPORT.PDF and Notes.Txt match, so the
    // comparison ignores case.
    CNetDriveEnumer::enumDrive("Z:", {".txt", ".pdf"}, &c);
    QStringList expected{"Z:\\docs\\Notes.Txt", "Z:\\docs\\O'Brien.txt", "Z:\\docs\\deep\\er\\REPORT.PDF",
                         "Z:\\docs\\five.txt", "Z:\\docs\\max.pdf", fitPath};
    expected.sort();
    EXPECT_EQ(c.paths(), expected);
    const FileSearchItem report = c.find("Z:\\docs\\deep\\er\\REPORT.PDF");
    EXPECT_EQ(report.extension, "PDF");  // the suffix in its on-disk case
    EXPECT_EQ(report.lastWriteTime, kr::toFileTimeTicks(when));
    EXPECT_EQ(c.find("Z:\\docs\\Notes.Txt").extension, "Txt");

    // A stopped callback ends the walk before the first file.
    Collector stopped;
    stopped.stop = true;
    CNetDriveEnumer::enumDrive("Z:", {".txt", ".pdf"}, &stopped);
    EXPECT_TRUE(stopped.items.isEmpty());
}

TEST_F(NetDriveEnumerTest, RulesAndCountsFollowTheExtensionInLowerCase) {
    // AllButListed with one folder: every .pdf is indexed except under Z:\private.
    CIndexRule rule(CIndexRule::AllButListed, {"Z:\\private"});
    kr::setExtRule(".pdf", CIndexRule::toXml(rule));
    file("z/docs/REPORT.PDF");
    file("z/docs/b.pdf");
    file("z/private/secret.pdf");  // excluded by the rule: neither indexed nor counted
    file("y/notes/a.txt");
    file("y/notes/B.TXT");
    file("c/local.txt");  // a local drive: the service's
    const QMap<QString, int> counts = runAndRead();
    // Keys are lower case without a dot: REPORT.PDF and b.pdf give pdf 2, a.txt and B.TXT on Y
    // give txt 2; secret.pdf falls to the rule and local.txt sits on a fixed drive.
    EXPECT_EQ(counts, (QMap<QString, int>{{"pdf", 2}, {"txt", 2}}));
    const QStringList lines = kr::test::capturedLog();
    for (const char* line : {"NetDrive Enumer load config.", "NetDrive Enumer start.", "NetDrive enum begin.",
                             "NetDrive enum end."})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(line))) << line;
}

TEST_F(NetDriveEnumerTest, CountsFromFourThreadsOverTwoDrivesAreExact) {
    constexpr int kPerThread = 5000;
    // onFile is called directly with no walk started, so only the counting is exercised.
    CNetDriveEnumer enumer(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                FileSearchItem item;
                // Odd t writes to Z and even t to Y; odd i gives PDF and even i txt, so each
                // thread adds 2500 of each and four threads give 10000 = 2 × kPerThread per key.
                item.path = QStringLiteral("%1:\\t%2\\f%3.%4").arg(t % 2 ? 'Z' : 'Y').arg(t).arg(i).arg(i % 2 ? "PDF" : "txt");
                item.extension = i % 2 ? "PDF" : "txt";
                item.lastWriteTime = 116444736000000000LL;
                enumer.onFile(item);
            }
        });
    for (auto& t : threads) t.join();
    // "PDF" lands under "pdf", so the suffix is folded to lower case before counting.
    EXPECT_EQ(enumer.counts(), (QMap<QString, int>{{"pdf", 2 * kPerThread}, {"txt", 2 * kPerThread}}));
}

TEST_F(NetDriveEnumerTest, TheBlockHoldsTheCountsUpToTheClosingTagOfTheMap) {
    file("z/a.txt");
    runAndRead();
    const QByteArray bytes = blockBytes();
    // The text ends at the first NUL; the rest of the block is zero.
    const QByteArray text = bytes.left(bytes.indexOf('\0'));
    EXPECT_TRUE(text.endsWith("</m_extCount>\n")) << text.toStdString();
    // The archive is cut right after the map's closing tag, without the archive's own closing tag.
    EXPECT_FALSE(text.contains("</boost_serialization>"));
    EXPECT_EQ(text, CMemeryShare::extCountsText({{"txt", 1}}));
}

TEST_F(NetDriveEnumerTest, NoNetworkDriveWritesAnEmptyMap) {
    // Only a fixed drive, so nothing is walked.
    setDrives({{QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, QStringLiteral("ext4"), true}});
    file("c/local.txt");
    bool loaded = false;
    EXPECT_TRUE(runAndRead(&loaded).isEmpty());
    // Even with nothing to count, an empty map is written and reads back successfully.
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(kr::test::capturedLog().contains("NetDrive enum end."));
}

TEST_F(NetDriveEnumerTest, CountsTooLongForTheBlockLeaveItAllZero) {
    // Enough extensions with long names that the archive text passes 4096 bytes.
    for (int i = 0; i < 80; ++i) {
        // Names run from .longextension000 to .longextension079, each with one file on Z.
        const QString ext = QStringLiteral(".longextension%1").arg(i, 3, 10, QLatin1Char('0'));
        kr::addExt(ext);
        kr::setExtStat(ext, kr::ExtNew);
        file(QStringLiteral("z/many/f%1%2").arg(i).arg(ext));
    }
    // Filling with 'x' first shows that the all-zero result comes from the enumerator clearing the
    // block, not from a fresh mapping.
    std::memset(m_block->view(), 'x', m_block->size());  // what an earlier writer left
    bool loaded = true;
    runAndRead(&loaded);
    // A zeroed block cannot be read, so runAndRead skips the comparison with the enumerator's
    // counts.
    EXPECT_FALSE(loaded);
    EXPECT_EQ(blockBytes(), QByteArray(int(m_block->size()), '\0'));
}

}  // namespace
