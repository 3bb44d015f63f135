// The volume enumerator on real folders in a temporary directory mapped as drives: a differential test in which the
// file-table path (a drive the volume layer names "NTFS") and the folder walk (a "FAT32" drive) must each report
// exactly what an independent walk of the same tree predicts by their rules, and faults injected through the
// volume calls' forwarding base (failed record reads, record sizes, orphans and cycles, a scan cut short, stops).
#include "service/volumeenumer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "platform/drivetable.h"
#include "platform/linuxvolumeapi.h"
#include "platform/volumeapi.h"
#include "service/filesearchcallback.h"
#include "service/ntfsmft.h"
#include "service/volumerecord.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kEpoch = 116444736000000000LL;
const QStringList kExtensions = {".pdf", ".txt", ".gz", ".doc"};

// ---- building a tree with raw names (bytes, so that names which are not UTF-8 can be made) ----

class Tree {
public:
    explicit Tree(std::string root) : m_root(std::move(root)) {}
    const std::string& root() const { return m_root; }
    std::string at(const std::string& rel) const { return rel.empty() ? m_root : m_root + "/" + rel; }

    void dir(const std::string& rel) {
        for (size_t i = 0; i <= rel.size(); ++i)
            if (i == rel.size() || rel[i] == '/') ::mkdir(at(rel.substr(0, i)).c_str(), 0755);
    }
    // A file of `size` bytes (sparse beyond the first bytes) and, when `sec` is given, that modification time.
    void file(const std::string& rel, std::uint64_t size, std::int64_t sec = 0, long nsec = 0) {
        const auto slash = rel.rfind('/');
        if (slash != std::string::npos) dir(rel.substr(0, slash));
        const int fd = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        const std::string head(std::min<std::uint64_t>(size, 64), 'x');
        ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        ::close(fd);
        if (sec != 0) setTime(rel, sec, nsec);
    }
    void setTime(const std::string& rel, std::int64_t sec, long nsec) {
        timespec t[2] = {{time_t(sec), nsec}, {time_t(sec), nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
    void hardLink(const std::string& from, const std::string& to) {
        ASSERT_EQ(::link(at(from).c_str(), at(to).c_str()), 0);
    }
    void symLink(const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
    }
    void fifo(const std::string& rel) { ASSERT_EQ(::mkfifo(at(rel).c_str(), 0644), 0); }
    void move(const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0);
    }

private:
    std::string m_root;
};

// The fixture tree of the differential test: about 2,000 entries with every case the enumerators must get right.
void buildTree(Tree& t) {
    t.file("REPORT.PDF", 100);  // a file in the root
    // Bulk: 50 folders of 30 files in the listed extensions and others, in several cases.
    const char* exts[] = {"pdf", "txt", "doc", "PDF", "Txt", "gz", "xyz", "docx"};
    for (int d = 0; d < 50; ++d)
        for (int f = 0; f < 30; ++f)
            t.file("docs/sub" + std::to_string(d) + "/file" + std::to_string(f) + "." + exts[(d + f) % 8],
                   std::uint64_t(10 + (d * 31 + f * 7) % 500));
    // Sizes around the limits; the large ones are sparse.
    t.file("sizes/four.pdf", 4);
    t.file("sizes/five.pdf", 5);
    t.file("sizes/empty.pdf", 0);
    t.file("sizes/resident.pdf", 600);
    t.file("sizes/nonresident.pdf", 800);
    t.file("sizes/max.pdf", 52428800);
    t.file("sizes/over.pdf", 52428801);
    t.file("sizes/huge.pdf", 4294967296ULL + 100);
    // Names.
    t.file("names/.hidden.pdf", 20);
    t.file("names/.pdf", 20);
    t.file("names/.dotdir/inner.pdf", 20);
    t.file("names/~lock.pdf", 20);
    t.file("names/README", 20);
    t.file("names/pdf", 20);
    t.file("names/a.tar.gz", 20);
    t.file("names/\xC3\xA9t\xC3\xA9.pdf", 20);         // été.pdf
    t.file("names/\xE6\xBC\xA2\xE5\xAD\x97.txt", 20);  // 漢字.txt
    t.file("names/\xF0\x9F\x98\x80.pdf", 20);          // emoji
    t.file("names/O'Brien.txt", 20);
    t.file("names/back\\slash.pdf", 20);  // a '\' in the name
    t.file("names/bad\xFF.pdf", 20);      // not UTF-8
    t.file(
        "names/bad\xFE"
        "dir/inside.pdf",
        20);  // a folder that cannot be named: subtree out
    t.file("names/back\\dir/inside.txt", 20);
    t.file("names/with space.doc", 20);
    t.file("names/UPPER.TXT", 20);
    // Links and special files.
    t.file("links/target.pdf", 30);
    t.file("links/hard1.pdf", 31);
    t.dir("links/other");
    t.hardLink("links/hard1.pdf", "links/other/hard2.pdf");
    t.symLink("target.pdf", "links/sym.pdf");
    t.symLink("../docs", "links/symdir");
    t.symLink("/nonexistent/x.pdf", "links/dangling.pdf");
    t.fifo("links/fifo.pdf");
    // Times before 1970 and after 2038, with fractions.
    t.file("times/old.pdf", 40, -315532800 + 17, 123456789);  // 1960
    t.file("times/older.pdf", 40, -1, 999999999);
    t.file("times/future.pdf", 40, 2200000000LL, 987654321);  // 2039
    // Made in one place, moved after newer folders exist: children with lower references than their folders.
    t.file("early1.pdf", 50);
    t.file("early2.txt", 50);
    t.dir("moved/a");
    t.file("moved/a/x.pdf", 50);
    t.dir("moved/later/deeper");
    t.move("early1.pdf", "moved/later/deeper/early1.pdf");
    t.move("early2.txt", "moved/later/early2.txt");
    t.move("moved/a", "moved/later/deeper/a renamed");
    t.dir("moved/b");
    t.file("moved/b/y.doc", 50);
    t.move("moved/b", "moved/later/b moved");
    // A chain of long folder names past 2048 characters, a file on every level.
    std::string chain = "deep";
    for (int level = 0; level < 20; ++level) {
        chain += "/L" + std::to_string(level) + "_" + std::string(115, 'n');
        t.file(chain + "/f" + std::to_string(level) + ".pdf", 60);
    }
}

// ---- the independent prediction ----

using Item = std::tuple<std::string, std::int64_t, std::string>;  // path (UTF-8), time, extension
using Items = std::multiset<Item>;

bool usableName(const std::string& raw) {
    if (raw.find('\\') != std::string::npos) return false;
    const QString s = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
    return s.toUtf8() == QByteArray(raw.data(), qsizetype(raw.size()));
}

bool hasListedExtension(const std::string& name, bool fromLastDot) {
    for (const QString& ext : kExtensions) {
        const QString n = QString::fromUtf8(name.c_str());
        if (fromLastDot) {
            const qsizetype dot = n.lastIndexOf('.');
            if (dot >= 0 && n.mid(dot).compare(ext, Qt::CaseInsensitive) == 0) return true;
        } else if (n.endsWith(ext, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// What the file-table path (ntfs) or the walk (!ntfs) must report for the tree under `root` on drive `letter`.
Items predict(const std::string& root, char letter, bool ntfs) {
    Items out;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (!usableName(name) || (!ntfs && name[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size < 5 || st.st_size > 52428800) continue;
        if (ntfs && (name.find('.') == std::string::npos || name[0] == '~')) continue;
        if (!hasListedExtension(name, ntfs)) continue;
        std::string rel = p.string().substr(root.size() + 1);
        std::replace(rel.begin(), rel.end(), '/', '\\');
        const std::string path = std::string(1, letter) + ":\\" + rel;
        if (QString::fromUtf8(path.c_str()).size() >= 2048) continue;  // never reported cut
        const std::int64_t time =
            ntfs ? std::int64_t(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 + kEpoch
                 : (std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000) * 10000 + kEpoch;
        out.insert({path, time, name.substr(name.rfind('.') + 1)});
    }
    return out;
}

// ---- a callback that records what it is given ----

class Recorder : public IFileSearchCallback {
public:
    void onFile(const FileSearchItem& item) override {
        std::lock_guard lk(m_lock);
        m_items.insert({item.path.toStdString(), item.lastWriteTime, item.extension.toStdString()});
        ++m_files;
    }
    bool isStopped() override {
        const int checks = ++m_stopChecks;
        if (m_stopAfterChecks >= 0 && checks > m_stopAfterChecks) return true;
        if (m_stopAfterFiles >= 0 && m_files >= m_stopAfterFiles) return true;
        return m_stop.load();
    }
    Items items() {
        std::lock_guard lk(m_lock);
        return m_items;
    }
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_stopChecks{0};
    std::atomic<int> m_files{0};
    int m_stopAfterFiles = -1;
    int m_stopAfterChecks = -1;

private:
    std::mutex m_lock;
    Items m_items;
};

std::string diff(const Items& expected, const Items& actual) {
    std::string s;
    for (const Item& i : expected)
        if (!actual.count(i)) s += "  missing: " + std::get<0>(i) + " @" + std::to_string(std::get<1>(i)) + "\n";
    for (const Item& i : actual)
        if (!expected.count(i)) s += "  extra:   " + std::get<0>(i) + " @" + std::to_string(std::get<1>(i)) + "\n";
    return s;
}

// ---- fixture: the tree mapped as D: (by its mount: ext4 -> NTFS) and E: (a FAT32 USB drive) ----

class VolumeEnumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(m_dir.file("vol"));
        m_root = m_dir.file("vol").toStdString();
        mapDrives(m_dir.file("vol"));
    }
    void TearDown() override {
        platform::CDriveTable::setInstance({});
        // Names that are not UTF-8 are beyond the temporary folder's own clean-up.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    void mapDrives(const QString& folder) {
        platform::CDriveTable::setInstance({
            {QChar('D'), folder, platform::DriveType::Fixed, QString(), true},
            {QChar('E'), folder, platform::DriveType::Removable, QStringLiteral("FAT32"), true},
        });
    }

    kr::test::TempDir m_dir;
    std::string m_root;
};

TEST_F(VolumeEnumerTest, FileTableAndWalkReportWhatAnIndependentWalkPredicts) {
    Tree tree(m_root);
    buildTree(tree);
    QString fsName;
    ASSERT_TRUE(platform::CVolumeApi::system()->volumeFileSystemName('D', &fsName));
    ASSERT_EQ(fsName, "NTFS") << "the temporary folder must lie on a file system with stable inode numbers";

    CVolumeEnumer ntfs;
    ASSERT_TRUE(ntfs.open('D'));
    Recorder fromTable;
    ntfs.enumFiles(&fromTable, kExtensions);
    const Items expectedTable = predict(m_root, 'D', true);
    EXPECT_GT(expectedTable.size(), 800u);
    EXPECT_EQ(fromTable.items(), expectedTable) << diff(expectedTable, fromTable.items());

    CVolumeEnumer fat;
    EXPECT_FALSE(fat.open('E'));  // FAT32 is not read through a file table
    Recorder fromWalk;
    fat.enumByDirIterator(kExtensions, &fromWalk);
    const Items expectedWalk = predict(m_root, 'E', false);
    EXPECT_EQ(fromWalk.items(), expectedWalk) << diff(expectedWalk, fromWalk.items());

    // The cases the prediction must have covered, spelled out.
    auto reported = [](const Items& items, const std::string& path) {
        return std::any_of(items.begin(), items.end(), [&](const Item& i) { return std::get<0>(i) == path; });
    };
    const Items table = fromTable.items(), walk = fromWalk.items();
    EXPECT_TRUE(reported(table, "D:\\REPORT.PDF"));
    EXPECT_TRUE(reported(table, "D:\\names\\.hidden.pdf"));  // hidden files are in the file table
    EXPECT_FALSE(reported(walk, "E:\\names\\.hidden.pdf"));  // but not in the walk
    EXPECT_FALSE(reported(walk, "E:\\names\\.dotdir\\inner.pdf"));
    EXPECT_FALSE(reported(table, "D:\\names\\~lock.pdf"));
    EXPECT_TRUE(reported(walk, "E:\\names\\~lock.pdf"));
    EXPECT_TRUE(reported(table, "D:\\names\\O'Brien.txt"));
    EXPECT_TRUE(reported(table, "D:\\sizes\\five.pdf"));
    EXPECT_TRUE(reported(table, "D:\\sizes\\max.pdf"));
    EXPECT_FALSE(reported(table, "D:\\sizes\\over.pdf"));
    EXPECT_FALSE(reported(table, "D:\\sizes\\huge.pdf"));
    EXPECT_FALSE(reported(table, "D:\\links\\sym.pdf"));
    EXPECT_FALSE(reported(walk, "E:\\links\\fifo.pdf"));
    EXPECT_TRUE(reported(table, "D:\\moved\\later\\deeper\\early1.pdf"));
    EXPECT_TRUE(reported(table, "D:\\moved\\later\\deeper\\a renamed\\x.pdf"));
    EXPECT_TRUE(reported(table, "D:\\links\\hard1.pdf") && reported(table, "D:\\links\\other\\hard2.pdf"));
    EXPECT_TRUE(reported(walk, "E:\\links\\hard1.pdf") && reported(walk, "E:\\links\\other\\hard2.pdf"));
    int deepReported = 0;
    for (const Item& i : table) deepReported += std::get<0>(i).rfind("D:\\deep\\", 0) == 0;
    EXPECT_GT(deepReported, 5);
    EXPECT_LT(deepReported, 20);  // the deeper ones do not fit 2048 characters
}

// Every name of a file with several hard links is a path of its own: the file table reports each name that the
// rules take (whatever name the scan meets first: another extension, a "~" name), as the walk does, and the
// existence snapshot knows each name.
TEST_F(VolumeEnumerTest, EveryNameOfAHardLinkedFileIsReportedAndKnownToExist) {
    Tree t(m_root);
    struct Pair {
        const char* first;   // made first
        const char* second;  // a further name of the same file
        bool firstReported, secondReported;
    };
    const Pair pairs[] = {
        {"pairs/pair%1.bak", "pairs/pair%1.txt", false, true},
        {"pairs/~lock%1.txt", "pairs/kept%1.txt", false, true},
        {"one/doc%1.pdf", "two/doc%1.pdf", true, true},
    };
    auto name = [](const char* pattern, int i) { return QString::fromLatin1(pattern).arg(i).toStdString(); };
    for (const Pair& p : pairs)
        for (int i = 0; i < 10; ++i) {
            t.file(name(p.first, i), 40);
            t.dir(fs::path(name(p.second, i)).parent_path().string());
            t.hardLink(name(p.first, i), name(p.second, i));
        }
    t.file("pairs/three.txt", 40);
    t.hardLink("pairs/three.txt", "pairs/three-b.txt");
    t.hardLink("pairs/three.txt", "pairs/three-c.txt");
    CVolumeEnumer ntfs;
    ASSERT_TRUE(ntfs.open('D'));
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    std::set<std::string> paths;
    for (const Item& i : recorder.items()) paths.insert(std::get<0>(i));
    CNtfsMft mft;
    mft.build();
    auto windows = [](std::string rel) {
        std::replace(rel.begin(), rel.end(), '/', '\\');
        return "D:\\" + rel;
    };
    for (const Pair& p : pairs)
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(name(p.second, i));
            EXPECT_EQ(paths.count(windows(name(p.first, i))), p.firstReported ? 1u : 0u);
            EXPECT_EQ(paths.count(windows(name(p.second, i))), p.secondReported ? 1u : 0u);
            EXPECT_TRUE(mft.exists(QString::fromStdString(windows(name(p.first, i)))));
            EXPECT_TRUE(mft.exists(QString::fromStdString(windows(name(p.second, i)))));
        }
    for (const char* three : {"pairs/three.txt", "pairs/three-b.txt", "pairs/three-c.txt"}) {
        EXPECT_EQ(paths.count(windows(three)), 1u) << three;
        EXPECT_TRUE(mft.exists(QString::fromStdString(windows(three)))) << three;
    }
    EXPECT_EQ(paths.size(), 10u + 10u + 20u + 3u);
}

// Moves this process into a mount namespace of its own, once (a mount made there leaves nothing behind when the
// test ends early). False when the process may not do so.
bool ownMountNamespace() {
    static const bool own =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

// The files of the tree as drive D (its file table) or drive E (the folder walk) report them.
void enumerateMapped(char letter, Recorder& recorder) {
    CVolumeEnumer volume;
    if (letter == 'D') {
        ASSERT_TRUE(volume.open('D'));
        volume.enumFiles(&recorder, kExtensions);
    } else {
        EXPECT_FALSE(volume.open('E'));
        volume.enumByDirIterator(kExtensions, &recorder);
    }
}

// Binds `source` onto `target` in that namespace. False when the process may not do so.
bool privateBindMount(const std::string& source, const std::string& target) {
    return ownMountNamespace() && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A folder of the drive bound a second time inside it (a bind mount of the same file system) is walked once, by the
// folder walk as by the file table.
TEST_F(VolumeEnumerTest, AFolderBoundTwiceInsideTheDriveIsWalkedOnce) {
    Tree t(m_root);
    for (int i = 0; i < 5; ++i) t.file("shared/s" + std::to_string(i) + ".pdf", 40);
    t.file("shared/inner/deep.txt", 40);
    t.dir("elsewhere/view");
    if (!privateBindMount(t.at("shared"), t.at("elsewhere/view"))) GTEST_SKIP() << "bind mounts are not allowed here";
    // The whole drive bound inside itself too.
    t.dir("again");
    ASSERT_TRUE(privateBindMount(m_root, t.at("again")));
    for (char letter : {'D', 'E'}) {
        SCOPED_TRACE(letter);
        Recorder recorder;
        enumerateMapped(letter, recorder);
        EXPECT_EQ(recorder.items().size(), 6u) << diff({}, recorder.items());
        EXPECT_EQ(recorder.m_files.load(), 6);
    }
    ::umount2(t.at("again").c_str(), MNT_DETACH);
    ::umount2(t.at("elsewhere/view").c_str(), MNT_DETACH);
}

// Mounts a fresh tmpfs on `target` in this process's own mount namespace. False when the process may not.
bool privateTmpfsMount(const std::string& target) {
    return ownMountNamespace() && ::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr) == 0;
}

// What another file system shows inside the drive is no part of it: a folder mounted there and a single file bound
// over a file of the drive are both left out by the file table (a folder's listing names what lies under a mount
// point, not what is mounted on it), as by the folder walk, and the existence snapshot does not know them.
TEST_F(VolumeEnumerTest, WhatAnotherFileSystemMountsInsideTheDriveIsLeftOut) {
    Tree t(m_root);
    t.file("own/kept.pdf", 40);
    t.file("own/covered.pdf", 40);  // a file of another file system is bound over it
    t.file("mounted/hidden.pdf", 40);  // under the mount: neither name is reachable while it stands
    if (!privateTmpfsMount(t.at("mounted"))) GTEST_SKIP() << "mounts are not allowed here";
    Tree other(t.at("mounted"));
    other.file("foreign.pdf", 40);
    other.file("sub/deeper.txt", 40);
    other.file("single.pdf", 40);
    ASSERT_EQ(::mount(other.at("single.pdf").c_str(), t.at("own/covered.pdf").c_str(), nullptr, MS_BIND, nullptr), 0);
    for (char letter : {'D', 'E'}) {
        SCOPED_TRACE(letter);
        Recorder recorder;
        enumerateMapped(letter, recorder);
        std::set<std::string> paths;
        for (const Item& i : recorder.items()) paths.insert(std::get<0>(i));
        EXPECT_EQ(paths, std::set<std::string>{std::string(1, letter) + ":\\own\\kept.pdf"});
    }
    CNtfsMft snapshot;
    snapshot.build();
    EXPECT_TRUE(snapshot.exists("D:\\own\\kept.pdf"));
    EXPECT_FALSE(snapshot.exists("D:\\own\\covered.pdf"));
    EXPECT_FALSE(snapshot.exists("D:\\mounted\\foreign.pdf"));
    ::umount2(t.at("own/covered.pdf").c_str(), MNT_DETACH);
    ::umount2(t.at("mounted").c_str(), MNT_DETACH);
}

TEST_F(VolumeEnumerTest, ATableTakenOverFromTheExistenceSnapshotReportsWhatItsOwnScanReports) {
    Tree tree(m_root);
    buildTree(tree);
    CVolumeEnumer scanned;
    ASSERT_TRUE(scanned.open('D'));
    Recorder fromScan;
    scanned.enumFiles(&fromScan, kExtensions);

    CNtfsMft snapshot;
    snapshot.build({}, {}, true);
    ASSERT_NE(nullptr, snapshot.record('D'));
    std::unique_ptr<platform::CVolumeHandle> volume = snapshot.takeVolume('D');
    ASSERT_NE(nullptr, volume);
    EXPECT_EQ(nullptr, snapshot.takeVolume('D'));  // handed over once
    EXPECT_EQ(nullptr, snapshot.takeVolume('E'));  // not a fixed drive: never read
    CVolumeEnumer adopted;
    std::shared_ptr<CVolumeRecord> table = snapshot.takeRecord('D');
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(nullptr, snapshot.takeRecord('D'));  // handed over once
    ASSERT_TRUE(adopted.adopt('D', std::move(volume), *table));
    EXPECT_EQ(scanned.folderCount(), adopted.folderCount());
    EXPECT_EQ(scanned.fileCount(), adopted.fileCount());
    Recorder fromTable;
    adopted.enumFiles(&fromTable, kExtensions);
    EXPECT_GT(fromTable.items().size(), 800u);
    EXPECT_EQ(fromScan.items(), fromTable.items()) << diff(fromScan.items(), fromTable.items());
}

TEST_F(VolumeEnumerTest, AFolderRenamedBetweenScanAndEnumerationLeavesNoMissingPath) {
    Tree tree(m_root);
    for (int i = 0; i < 20; ++i) tree.file("stay/s" + std::to_string(i) + ".pdf", 10);
    for (int i = 0; i < 20; ++i) tree.file("go/g" + std::to_string(i) + ".pdf", 10);
    CVolumeEnumer ntfs;
    ASSERT_TRUE(ntfs.open('D'));
    tree.move("go", "gone");
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    const Items items = recorder.items();
    EXPECT_EQ(items.size(), 20u);
    for (const Item& i : items) {
        std::string rel = std::get<0>(i).substr(3);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        EXPECT_TRUE(fs::exists(m_root + "/" + rel)) << std::get<0>(i);
    }
}

// ---- faults through the forwarding base ----

class FaultApi : public platform::CVolumeApiWrapper {
public:
    std::function<bool(platform::CVolumeHandle&, const platform::MftEnumData&, void*, std::uint32_t, std::uint32_t*)>
        enumHook;
    std::function<bool(platform::CVolumeHandle&, std::uint64_t, void*, std::uint32_t, std::uint32_t*)> recordHook;
    std::atomic<int> enumCalls{0}, recordCalls{0}, findCalls{0};

    bool enumUsnData(platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t size,
                     std::uint32_t* returned) override {
        ++enumCalls;
        return enumHook ? enumHook(v, in, out, size, returned)
                        : CVolumeApiWrapper::enumUsnData(v, in, out, size, returned);
    }
    bool ntfsFileRecord(platform::CVolumeHandle& v, std::uint64_t ref, void* out, std::uint32_t size,
                        std::uint32_t* returned) override {
        ++recordCalls;
        return recordHook ? recordHook(v, ref, out, size, returned)
                          : CVolumeApiWrapper::ntfsFileRecord(v, ref, out, size, returned);
    }
    bool findFile(const QString& path, platform::FindData* data) override {
        ++findCalls;
        return CVolumeApiWrapper::findFile(path, data);
    }
};

std::uint64_t inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

// Walks the records of one answer of the change-journal enumeration.
void forEachRecord(void* out, std::uint32_t returned, const std::function<void(unsigned char*)>& fn) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::uint32_t at = 8; at < returned;) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes + at, 4);
        fn(bytes + at);
        at += length;
    }
}

std::set<std::string> paths(const Items& items) {
    std::set<std::string> s;
    for (const Item& i : items) s.insert(std::get<0>(i));
    return s;
}

TEST_F(VolumeEnumerTest, AFailedRecordReadFallsBackToFindFile) {
    Tree tree(m_root);
    tree.file("a.pdf", 10, 1600000000, 5000000);
    tree.file("sub/b.txt", 52428800);
    tree.file("sub/huge.pdf", 4294967296ULL + 100);
    tree.file("sub/four.pdf", 4);
    FaultApi api;
    api.recordHook = [](auto&, auto, auto, auto, auto) { return false; };
    CVolumeEnumer ntfs(&api);
    ASSERT_TRUE(ntfs.open('D'));
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    EXPECT_EQ(api.findCalls.load(), 4);
    EXPECT_EQ(paths(recorder.items()), (std::set<std::string>{"D:\\a.pdf", "D:\\sub\\b.txt"}));
    // The find data's time is the last write time at 100 ns, as the record's would be.
    EXPECT_TRUE(recorder.items().count({"D:\\a.pdf", 1600000000LL * 10000000 + 50000 + kEpoch, "pdf"}));
    EXPECT_EQ(recorder.items(), predict(m_root, 'D', true));
}

TEST_F(VolumeEnumerTest, WithoutFileNameSizesTheDataAttributeDecides) {
    Tree tree(m_root);
    tree.file("four.pdf", 4);         // resident data, too small
    tree.file("small.pdf", 100);      // resident data
    tree.file("large.pdf", 1 << 20);  // non-resident data
    tree.file("over.pdf", 52428801);  // non-resident data, too large
    FaultApi api;
    int zeroed = 0;
    api.recordHook = [&](platform::CVolumeHandle& v, std::uint64_t ref, void* out, std::uint32_t size,
                         std::uint32_t* ret) {
        if (!api.target()->ntfsFileRecord(v, ref, out, size, ret)) return false;
        // Zero the real and allocated sizes of the $FILE_NAME attribute, as a record with stale sizes has them.
        unsigned char* rec = static_cast<unsigned char*>(out) + 12;
        std::uint16_t at = 0;
        std::memcpy(&at, rec + 0x14, 2);
        for (;;) {
            std::uint32_t type = 0, length = 0;
            std::memcpy(&type, rec + at, 4);
            std::memcpy(&length, rec + at + 4, 4);
            if (type == 0xFFFFFFFF || length == 0) break;
            if (type == 0x30) {
                std::uint16_t value = 0;
                std::memcpy(&value, rec + at + 20, 2);
                std::memset(rec + at + value + 40, 0, 16);
                ++zeroed;
            }
            at = std::uint16_t(at + length);
        }
        return true;
    };
    CVolumeEnumer ntfs(&api);
    ASSERT_TRUE(ntfs.open('D'));
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    EXPECT_EQ(zeroed, 4);
    EXPECT_EQ(api.findCalls.load(), 0);
    EXPECT_EQ(paths(recorder.items()), (std::set<std::string>{"D:\\small.pdf", "D:\\large.pdf"}));
}

TEST_F(VolumeEnumerTest, OrphansAndCyclesAreSkipped) {
    Tree tree(m_root);
    tree.file("ok/a.pdf", 10);
    tree.file("orphan/b.pdf", 10);
    tree.file("loop1/loop2/c.pdf", 10);
    tree.file("loop1/d.pdf", 10);
    const std::uint64_t orphan = inode(m_root + "/orphan"), loop1 = inode(m_root + "/loop1"),
                        loop2 = inode(m_root + "/loop1/loop2");
    FaultApi api;
    api.enumHook = [&](platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t size,
                       std::uint32_t* ret) {
        if (!api.target()->enumUsnData(v, in, out, size, ret)) return false;
        forEachRecord(out, *ret, [&](unsigned char* r) {
            std::uint64_t ref = 0;
            std::memcpy(&ref, r + 8, 8);
            std::uint64_t parent = ref == orphan ? 0x7777777777ULL : ref == loop1 ? loop2 : 0;
            if (parent) std::memcpy(r + 16, &parent, 8);
        });
        return true;
    };
    CVolumeEnumer ntfs(&api);
    ASSERT_TRUE(ntfs.open('D'));
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    EXPECT_EQ(paths(recorder.items()), (std::set<std::string>{"D:\\ok\\a.pdf"}));
    char16_t buffer[CVolumeEnumer::kPathChars];
    EXPECT_FALSE(ntfs.resolvePath(inode(m_root + "/loop1/loop2/c.pdf"), buffer));
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(VolumeEnumerTest, AScanFailingAfterSomeCallsKeepsWhatItRead) {
    Tree tree(m_root);
    for (int i = 0; i < 200; ++i) tree.file("f/x" + std::to_string(i) + ".pdf", 10);
    FaultApi api;
    std::uint64_t lastRead = 0;
    const int okCalls = 3;
    api.enumHook = [&](platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t,
                       std::uint32_t* ret) {
        if (api.enumCalls > okCalls) return false;
        // Small answers, so that the scan needs many calls.
        if (!api.target()->enumUsnData(v, in, out, 1024, ret)) return false;
        std::memcpy(&lastRead, out, 8);
        return true;
    };
    CVolumeEnumer ntfs(&api);
    ASSERT_TRUE(ntfs.open('D'));
    EXPECT_EQ(api.enumCalls.load(), okCalls + 1);
    Recorder recorder;
    ntfs.enumFiles(&recorder, kExtensions);
    // Exactly the files whose record and folder's record came in the answers read.
    std::set<std::string> expected;
    const std::uint64_t folder = inode(m_root + "/f");
    for (int i = 0; i < 200; ++i) {
        const std::string name = "x" + std::to_string(i) + ".pdf";
        if (folder < lastRead && inode(m_root + "/f/" + name) < lastRead) expected.insert("D:\\f\\" + name);
    }
    EXPECT_EQ(paths(recorder.items()), expected);
    EXPECT_LT(expected.size(), 200u);
}

TEST_F(VolumeEnumerTest, EmptyVolumesAndRootFiles) {
    CVolumeEnumer empty;
    EXPECT_FALSE(empty.open('D'));  // no file at all: walked instead
    Tree tree(m_root);
    tree.dir("only/folders");
    CVolumeEnumer folders;
    EXPECT_FALSE(folders.open('D'));  // folders but no file: walked instead
    EXPECT_EQ(folders.driveName(), "D:");
    tree.file("name.ext.pdf", 10);
    CVolumeEnumer one;
    ASSERT_TRUE(one.open('D'));
    Recorder recorder;
    one.enumFiles(&recorder, kExtensions);
    ASSERT_EQ(recorder.items().size(), 1u);
    EXPECT_EQ(std::get<0>(*recorder.items().begin()), "D:\\name.ext.pdf");
    char16_t buffer[CVolumeEnumer::kPathChars];
    ASSERT_TRUE(one.resolvePath(inode(m_root + "/name.ext.pdf"), buffer));
    EXPECT_EQ(QString::fromUtf16(buffer), "D:\\");
    CVolumeEnumer unmapped;
    EXPECT_FALSE(unmapped.open('Q'));
}

// A table of several runs of records (read side by side) reports each file once, and a stop at any file ends the
// reporting there, whichever run the file is in.
TEST_F(VolumeEnumerTest, ATableOfManyRunsReportsEachFileOnceAndStopsAtTheFileAsked) {
    Tree tree(m_root);
    const int files = int(CVolumeEnumer::kRunNodes) * 3;
    for (int i = 0; i < files; ++i) tree.file("d" + std::to_string(i % 40) + "/x" + std::to_string(i) + ".pdf", 10);
    CVolumeEnumer ntfs;
    ASSERT_TRUE(ntfs.open('D'));
    for (int stopAfter : {-1, 1, int(CVolumeEnumer::kRunNodes) + 7, files - 1}) {
        SCOPED_TRACE(stopAfter);
        Recorder recorder;
        recorder.m_stopAfterFiles = stopAfter;
        ntfs.enumFiles(&recorder, kExtensions);
        const int expected = stopAfter < 0 ? files : stopAfter;
        EXPECT_EQ(recorder.m_files.load(), expected);
        const Items items = recorder.items();
        EXPECT_EQ(int(std::set<Item>(items.begin(), items.end()).size()), expected);  // none twice
    }
}

TEST_F(VolumeEnumerTest, AStopEndsTheScanAndTheWalkAtOnce) {
    Tree tree(m_root);
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 20; ++i) tree.file("d" + std::to_string(d) + "/x" + std::to_string(i) + ".pdf", 10);
    {
        SCOPED_TRACE("between scan calls");
        FaultApi api;
        Recorder recorder;
        api.enumHook = [&](platform::CVolumeHandle& v, const platform::MftEnumData& in, void* out, std::uint32_t,
                           std::uint32_t* ret) {
            if (api.enumCalls == 2) recorder.m_stop = true;
            return api.target()->enumUsnData(v, in, out, 1024, ret);
        };
        CVolumeEnumer ntfs(&api);
        ntfs.open('D', &recorder);
        EXPECT_EQ(api.enumCalls.load(), 2);
    }
    {
        SCOPED_TRACE("inside the snapshot's walk");
        FaultApi api;
        Recorder recorder;
        recorder.m_stopAfterChecks = 1;  // not stopped before the first call; stopped when the walk first asks
        CVolumeEnumer ntfs(&api);
        EXPECT_FALSE(ntfs.open('D', &recorder));
        EXPECT_EQ(ntfs.fileCount(), 0);
        EXPECT_EQ(api.enumCalls.load(), 1);
        EXPECT_EQ(recorder.m_stopChecks.load(), 2);  // before the call, then at the walk's first folder
    }
    {
        SCOPED_TRACE("between files of the table");
        CVolumeEnumer ntfs;
        ASSERT_TRUE(ntfs.open('D'));
        Recorder recorder;
        recorder.m_stopAfterFiles = 3;
        ntfs.enumFiles(&recorder, kExtensions);
        EXPECT_EQ(recorder.m_files.load(), 3);
    }
    {
        SCOPED_TRACE("between files of the walk");
        CVolumeEnumer walk;
        walk.open('E');
        Recorder recorder;
        recorder.m_stopAfterFiles = 3;
        walk.enumByDirIterator(kExtensions, &recorder);
        EXPECT_EQ(recorder.m_files.load(), 3);
    }
    {
        SCOPED_TRACE("between folders of the walk, where no file is wanted");
        CVolumeEnumer walk;
        walk.open('E');
        Recorder recorder;
        recorder.m_stopAfterChecks = 2;
        walk.enumByDirIterator({".none"}, &recorder);
        EXPECT_EQ(recorder.m_stopChecks.load(), 3);  // the root, one folder, then stopped at the next
    }
}

}  // namespace
