// Named memory blocks: initial values, sharing across processes, a fresh block after the last holder closed or
// was killed, and the counts archive at and over the block size.
#include "common/documents/memeryshare.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/filelock.h"
#include "platform/sharedmemory.h"
#include "support/peer.h"
#include "support/testutil.h"

using kr::test::CPeer;

namespace {

class MemeryShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        m_name = QStringLiteral("Global\\kr_test_smt_%1_%2").arg(getpid()).arg(++s_counter);
    }
    QStringList shmArgs(const QStringList& extra = {}) const {
        return QStringList{"shm", "0", m_name} + extra;
    }

    kr::test::TempDir m_runtime;
    QString m_name;
    static inline int s_counter = 0;
};

TEST_F(MemeryShareTest, StatusBlockLivesWhileHeld) {
    {
        CMemeryShare a(CMemeryShare::StatusBlock, m_name);
        ASSERT_NE(a.status(), nullptr);
        EXPECT_EQ(a.size(), 1024u);
        EXPECT_EQ(a.status()->indexState, 4);
        EXPECT_EQ(a.status()->docsFound, 0u);
        EXPECT_EQ(a.status()->docsDone, 0u);
        EXPECT_EQ(a.status()->checkState, 4);
        const auto* bytes = static_cast<const unsigned char*>(a.view());
        EXPECT_EQ(bytes[0], 4);
        EXPECT_EQ(bytes[12], 4);

        struct stat st {};
        const QByteArray path = "/dev/shm" + platform::CSharedMemory::objectName(m_name).toUtf8();
        ASSERT_EQ(stat(path.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Another process sees what this one holds and writes; this one sees its writes.
        a.status()->checkState = 2;
        CPeer peer("kr_services_peer", shmArgs({"7", "9"}));
        ASSERT_TRUE(peer.started());
        EXPECT_EQ(peer.readLine(), "status 4 0 0 2");
        ASSERT_EQ(peer.readLine(), "ready");
        EXPECT_EQ(a.status()->indexState, 2);
        EXPECT_EQ(a.status()->docsFound, 7u);
        EXPECT_EQ(a.status()->docsDone, 9u);
        EXPECT_EQ(peer.finish(), 0);
        // The peer's close leaves the block alone: this object still holds it.
        CMemeryShare b(CMemeryShare::StatusBlock, m_name);
        EXPECT_EQ(b.status()->docsFound, 7u);
    }
    // Both holders are gone: nothing of the block stays behind (its lock files used to stay), and the next
    // opener gets a fresh block.
    EXPECT_TRUE(QDir(platform::CFileLock::runtimeDir()).entryList(QDir::Files).filter("kr_test_smt").isEmpty());
    EXPECT_FALSE(QFileInfo::exists("/dev/shm" + platform::CSharedMemory::objectName(m_name)));
    CPeer peer("kr_services_peer", shmArgs());
    EXPECT_EQ(peer.readLine(), "status 4 0 0 4");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(MemeryShareTest, FreshAfterLastHolderWasKilled) {
    CPeer first("kr_services_peer", shmArgs({"5", "6"}));
    ASSERT_EQ(first.readLine(), "status 4 0 0 4");
    ASSERT_EQ(first.readLine(), "ready");
    {
        // While the peer lives its values are shared; killing one of two holders keeps the block.
        CMemeryShare held(CMemeryShare::StatusBlock, m_name);
        ASSERT_NE(held.status(), nullptr);
        EXPECT_EQ(held.status()->docsFound, 5u);
        first.kill();
        CMemeryShare again(CMemeryShare::StatusBlock, m_name);
        EXPECT_EQ(again.status()->docsDone, 6u);
        again.status()->docsDone = 8;
        CPeer second("kr_services_peer", shmArgs({"1", "2"}));
        EXPECT_EQ(second.readLine(), "status 2 5 8 4");
        ASSERT_EQ(second.readLine(), "ready");
        second.kill();
    }
    // The killed peers never closed; with no holder left the block starts afresh.
    CMemeryShare fresh(CMemeryShare::StatusBlock, m_name);
    ASSERT_NE(fresh.status(), nullptr);
    EXPECT_EQ(fresh.status()->indexState, 4);
    EXPECT_EQ(fresh.status()->docsFound, 0u);
    EXPECT_EQ(fresh.status()->docsDone, 0u);
}

// A map whose archive text is exactly `target` bytes long, found by growing one extension name.
QMap<QString, int> countsOfSize(qsizetype target) {
    QMap<QString, int> counts{{".pdf", 12}, {".txt", 3}};
    const qsizetype base = CMemeryShare::extCountsText(counts).size();
    counts.insert("." + QString(target - base - 1, 'x'), 1);
    const qsizetype grown = CMemeryShare::extCountsText(counts).size();
    counts.remove("." + QString(target - base - 1, 'x'));
    counts.insert("." + QString(target - base - 1 - (grown - target), 'x'), 1);
    return counts;
}

TEST_F(MemeryShareTest, CountsArchiveFitsUpToTheBlockSize) {
    const struct {
        const char* name;
        qsizetype size;
        bool fits;
    } cases[] = {{"small", 0, true}, {"exactly 4096 bytes", 4096, true}, {"one byte over", 4097, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QMap<QString, int> counts =
            c.size ? countsOfSize(c.size) : QMap<QString, int>{{".doc", 4}, {QString::fromLatin1(".caf\xe9"), 2}};
        if (c.size) {
            ASSERT_EQ(CMemeryShare::extCountsText(counts).size(), c.size);
        }
        const QByteArray text = CMemeryShare::extCountsText(counts);
        EXPECT_TRUE(text.contains("<m_extCount"));
        EXPECT_FALSE(text.contains("</boost_serialization>"));

        CMemeryShare writer(CMemeryShare::CountsBlock, m_name);
        ASSERT_NE(writer.view(), nullptr);
        EXPECT_EQ(writer.size(), 4096u);
        EXPECT_EQ(writer.writeExtCounts(counts), c.fits);
        CMemeryShare reader(CMemeryShare::CountsBlock, m_name);
        QMap<QString, int> read{{"old", 1}};
        EXPECT_EQ(reader.readExtCounts(read), c.fits);
        if (c.fits) {
            EXPECT_EQ(read, counts);
        } else {
            EXPECT_EQ(read, (QMap<QString, int>{{"old", 1}}));
            const auto* bytes = static_cast<const char*>(reader.view());
            EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
        }
    }
}

TEST_F(MemeryShareTest, CountsPassFromTheHelperToTheService) {
    // The service makes the block, the helper writes its counts and ends, then the service reads them.
    CMemeryShare service(CMemeryShare::CountsBlock, m_name);
    ASSERT_NE(service.view(), nullptr);
    CPeer helper("kr_services_peer", {"shm", "1", m_name, ".pdf", "3", ".txt", "40"});
    EXPECT_EQ(helper.readLine(), "written");
    EXPECT_EQ(helper.finish(), 0);
    QMap<QString, int> counts;
    ASSERT_TRUE(service.readExtCounts(counts));
    EXPECT_EQ(counts, (QMap<QString, int>{{".pdf", 3}, {".txt", 40}}));
}

// Extensions are counted as the file names hold them: keys outside Latin-1 pass as the archive's text (UTF-8),
// so each keeps its own count instead of collapsing into "??".
TEST_F(MemeryShareTest, CountsKeysOutsideLatin1PassIntact) {
    const QMap<QString, int> counts{{QString::fromUtf8("\xd0\xb6\xd0\xb6"), 5},
                                    {QString::fromUtf8("\xe6\x96\x87\xe6\x9b\xb8"), 2},
                                    {QString::fromUtf8("caf\xc3\xa9"), 3},
                                    {QStringLiteral("txt"), 7}};
    const QByteArray text = CMemeryShare::extCountsText(counts);
    EXPECT_TRUE(text.contains("\xd0\xb6\xd0\xb6")) << text.toStdString();
    CMemeryShare writer(CMemeryShare::CountsBlock, m_name);
    ASSERT_TRUE(writer.writeExtCounts(counts));
    CMemeryShare reader(CMemeryShare::CountsBlock, m_name);
    QMap<QString, int> read;
    ASSERT_TRUE(reader.readExtCounts(read));
    EXPECT_EQ(read, counts);
}

TEST_F(MemeryShareTest, CountsReaderRejectsBadText) {
    const QByteArray good = CMemeryShare::extCountsText({{".pdf", 1}});
    for (const QByteArray& text : {QByteArray(), QByteArray("not xml"), good.left(good.size() / 2)}) {
        QMap<QString, int> read{{"kept", 1}};
        EXPECT_FALSE(CMemeryShare::parseExtCounts(text, read));
        EXPECT_EQ(read.size(), 1);
    }
}

}  // namespace
