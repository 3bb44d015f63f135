// The existence snapshot on real folders mapped as drives of several types, from eight threads at once, and the
// consistency pass that uses it: a document the snapshot knows costs no file check.
#include "service/ntfsmft.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/db/crc64.h"
#include "common/db/dbctrler.h"
#include "common/documents/docfile.h"
#include "common/documents/memeryshare.h"
#include "common/settings/configdb.h"
#include "platform/drivetable.h"
#include "platform/volumeapi.h"
#include "service/indexer.h"
#include "service/volumerecord.h"
#include "support/serviceprocess.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

class NtfsMftTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"c", "z", "r", "n", "f"}) QDir().mkpath(m_dir.file(d));
        platform::CDriveTable::setInstance({
            {QChar('C'), m_dir.file("c"), platform::DriveType::Fixed, QString(), true},  // by its mount
            {QChar('F'), m_dir.file("f"), platform::DriveType::Fixed, QStringLiteral("FAT32"), true},
            {QChar('N'), m_dir.file("n"), platform::DriveType::Remote, QStringLiteral("NTFS"), true},
            {QChar('R'), m_dir.file("r"), platform::DriveType::Removable, QStringLiteral("NTFS"), true},
            {QChar('Z'), m_dir.file("z"), platform::DriveType::Fixed, QStringLiteral("NTFS"), true},
        });
        for (const char* f :
             {"c/Docs/a.pdf", "c/Other/a.pdf", "c/C:/b.pdf", "z/x.pdf", "r/r.pdf", "n/n.pdf", "f/f.pdf"})
            ASSERT_TRUE(kr::test::writeFile(m_dir.file(f), "x"));
    }
    void TearDown() override { platform::CDriveTable::setInstance({}); }

    kr::test::TempDir m_dir;
};

struct Case {
    const char* path;
    bool exists;
};
const Case kCases[] = {
    {"Z:\\x.pdf", true},  // another fixed NTFS drive
    {"C:\\Docs\\a.pdf", true},
    {"c:\\Docs\\a.pdf", false},  // lower-case drive letter: the pass asks the file system
    {"C:\\docs\\a.pdf", false},  // a folder in another case
    {"C:/Docs//a.pdf", true},    // split like C:\Docs\a.pdf
    {"C:|Docs|a.pdf", true},
    {"C:\\Other\\a.pdf", true},  // the same name in another folder: its own chain
    {"C:\\Third\\a.pdf", false},
    {"C:\\a.pdf", false},     // depth differs
    {"C:\\Docs", false},      // a folder is not a file
    {"C:\\C:\\b.pdf", true},  // a folder named like the drive is a folder like any other
    {"C:\\b.pdf", false},     // ... and does not stand for the root
    {"R:\\r.pdf", false},     // removable: no record
    {"N:\\n.pdf", false},     // network: no record
    {"F:\\f.pdf", false},     // not NTFS: no record
    {"Q:\\q.pdf", false},     // not mapped
    {"", false},
    {"\\\\//", false},
};

TEST_F(NtfsMftTest, AnswersFromTheFileTablesOfFixedNtfsDrives) {
    CNtfsMft mft;
    mft.build();
    EXPECT_EQ(mft.volumeCount(), 2);
    ASSERT_NE(mft.record('C'), nullptr);
    EXPECT_EQ(mft.record('C')->driveName(), "C:");
    EXPECT_EQ(mft.record('R'), nullptr);
    for (const Case& c : kCases) EXPECT_EQ(mft.exists(QString::fromUtf8(c.path)), c.exists) << c.path;
    // Made after the build: the snapshot does not know it.
    ASSERT_TRUE(kr::test::writeFile(m_dir.file("c/Docs/new.pdf"), "x"));
    EXPECT_FALSE(mft.exists("C:\\Docs\\new.pdf"));
}

TEST_F(NtfsMftTest, EightThreadsAskAtOnce) {
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(kr::test::writeFile(m_dir.file(QStringLiteral("c/many/%1/f%2.txt").arg(i % 17).arg(i)), "x"));
    CNtfsMft mft;
    mft.build();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const Case& c : kCases)
                    if (mft.exists(QString::fromUtf8(c.path)) != c.exists) ++wrong;
                for (int i = t; i < 300; i += 8)
                    if (!mft.exists(QStringLiteral("C:\\many\\%1\\f%2.txt").arg(i % 17).arg(i))) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NtfsMftTest, AStopEndsTheBuild) {
    CNtfsMft mft;
    mft.build([] { return true; });
    EXPECT_EQ(mft.volumeCount(), 0);
    EXPECT_FALSE(mft.exists("C:\\Docs\\a.pdf"));
}

// ---- the consistency pass ----

// Counts the file checks the pass makes.
class CountingApi : public platform::CVolumeApiWrapper {
public:
    std::atomic<int> checks{0};
    bool fileAttributes(const QString& path, std::uint32_t* attributes) override {
        ++checks;
        return CVolumeApiWrapper::fileAttributes(path, attributes);
    }
};

TEST_F(NtfsMftTest, ThePassReadsASnapshotOnlyForALargeIndexAndLooksUpWhatItDoesNotKnow) {
    kr::test::startServiceTestProcess("service_ntfsmft_test");
    constexpr int kDocs = 500;
    QDir().mkpath(m_dir.file("index"));
    ASSERT_TRUE(kr::setSetting(kr::kSettingIndexPath, m_dir.file("index")));
    ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "0"));
    kr::setExtStat(".txt", kr::ExtEnumerated);
    const QString blockName = QStringLiteral("Global\\KR_SMT_INDEX_ntfsmft_%1").arg(QCoreApplication::applicationPid());
    CMemeryShare block(CMemeryShare::StatusBlock, blockName);
    CountingApi api;
    CIndexer indexer;
    indexer.setStatusBlockName(blockName);
    indexer.setHelperImages({});
    indexer.setVolumeApi(&api);
    ASSERT_TRUE(indexer.initDrives());
    EXPECT_EQ(indexer.database('N'), nullptr);  // a network drive gets no database: it is KRIHelper's
    EXPECT_NE(indexer.database('C'), nullptr);
    indexer.start();
    std::vector<std::shared_ptr<CDocFile>> docs;
    for (int i = 0; i < kDocs; ++i) {
        const QString rel = QStringLiteral("docs/%1/f%2.txt").arg(i % 10).arg(i);
        ASSERT_TRUE(kr::test::writeFile(m_dir.file("c/" + rel), QStringLiteral("document %1").arg(i).toUtf8()));
        docs.push_back(std::make_shared<CDocFile>(1000 + i, "C:\\" + QString(rel).replace('/', '\\'), "txt", false));
        indexer.onFileChanged(docs.back());
    }
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (indexer.done() < quint32(kDocs) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(indexer.done(), quint32(kDocs));

    QSet<kr::DocId> gone;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(QFile::remove(m_dir.file(QStringLiteral("c/docs/%1/f%2.txt").arg(i * 37 % 10).arg(i * 37))));
        gone << docs[size_t(i * 37)]->crc();
    }
    // An index of kDocs documents gets a snapshot when that is the threshold, and none one above it: then every
    // document is looked up on its own, with the same outcome.
    const struct {
        qint64 minDocs;
        int checks;
    } cases[] = {{kDocs, 10}, {kDocs + 1, kDocs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minDocs);
        indexer.setSnapshotMinDocs(c.minDocs);
        api.checks = 0;
        ASSERT_TRUE(kr::setSetting(kr::kSettingExtChanged, "1"));
        indexer.reset();
        EXPECT_EQ(api.checks.load(), c.checks);
        QSet<kr::DocId> hidden;
        ASSERT_TRUE(indexer.database('C')->loadRemoved(hidden));
        EXPECT_EQ(hidden, gone);
    }
    indexer.stop();
}

}  // namespace
