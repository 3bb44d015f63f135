/*
 * Walks one drive of the drive table depth first from its root, opening each subfolder relative to
 * its parent's descriptor, and reports regular files whose names end in one of the filter tails.
 * Each reported path is Windows-style and built from the drive letter. The walk stays on the
 * root's device and skips names starting with '.'. It stops once interrupted returns true or
 * onFile returns false, and Walk::ended carries that stop up through the recursion.
 */
#include "platform/dirwalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <unordered_set>

#include "platform/drivetable.h"
#include "platform/paths.h"

namespace platform {
namespace {

struct Walk {
    QStringList tails;
    const std::function<bool(const WalkedFile&)>* onFile = nullptr;
    const std::function<bool()>* interrupted = nullptr;
    dev_t device = 0;
    // The folders listed so far (all on `device`): a folder met again, through a bind mount of the same file
    // system, is not listed twice.
    std::unordered_set<ino_t> folders;
    // Set by either end condition; every level's loop checks it, so the recursion unwinds without
    // listing more.
    bool ended = false;

    bool wanted(const QString& name) const {
        for (const QString& tail : tails)
            if (name.endsWith(tail, Qt::CaseInsensitive)) return true;
        return false;
    }

    // Lists one folder (`fd` owned) whose Windows path is `path` (ending in '\').
    void folder(int fd, const QString& path, int depth) {
        // Asked once per folder before it is listed; within a folder only onFile can end the walk.
        if (*interrupted && (*interrupted)()) ended = true;
        if (ended) {
            close(fd);
            return;
        }
        DIR* dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return;
        }
        while (!ended) {
            dirent* e = readdir(dir);
            if (!e) break;
            const QByteArray raw(e->d_name);
            // A leading dot covers ".", ".." and hidden entries alike.
            if (raw.startsWith('.') || !isWindowsCompatibleName(raw)) continue;  // ".", "..", hidden, unusable
            struct stat st {};
            // A mount point of another file system has a different st_dev and is skipped together
            // with everything beneath it.
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) continue;
            const QString name = QString::fromUtf8(raw);
            if (S_ISREG(st.st_mode)) {
                if (!wanted(name)) continue;
                WalkedFile f;
                f.path = path + name;
                f.fileName = name;
                const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
                // The suffix follows the last dot: "a.tar.gz" gives "gz", "README" gives an empty
                // suffix.
                f.suffix = dot < 0 ? QString() : name.mid(dot + 1);
                f.size = std::uint64_t(st.st_size);
                f.mtimeMs = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
                if (!(*onFile)(f)) ended = true;
            } else if (S_ISDIR(st.st_mode) && depth < 1024) {
                const int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                struct stat opened {};
                // The opened descriptor is checked again: an entry replaced between fstatat and
                // openat has another inode and is skipped. A folder already in the set, for
                // example through a bind mount, is not listed twice.
                if (fstat(child, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != device ||
                    !folders.insert(opened.st_ino).second) {
                    close(child);
                    continue;
                }
                folder(child, path + name + QLatin1Char('\\'), depth + 1);
            }
        }
        closedir(dir);
    }
};

}  // namespace

bool walkDriveFiles(QChar letter, const QStringList& nameFilters, const std::function<bool(const WalkedFile&)>& onFile,
                    const std::function<bool()>& interrupted) {
    const auto drive = CDriveTable::instance().drive(letter);
    if (!drive) return false;
    const int fd = open(QFile::encodeName(drive->root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    Walk walk;
    for (const QString& filter : nameFilters) {
        // A leading '*' is dropped, so "*.txt" becomes ".txt"; a bare "*" leaves an empty tail,
        // which is not kept and so matches nothing.
        const QString tail = filter.startsWith(QLatin1Char('*')) ? filter.mid(1) : filter;
        if (!tail.isEmpty()) walk.tails << tail;
    }
    walk.onFile = &onFile;
    walk.interrupted = &interrupted;
    walk.device = st.st_dev;
    // The root's inode is seeded so that a bind mount of the root inside the tree is not walked
    // again.
    walk.folders.insert(st.st_ino);
    walk.folder(fd, QString(drive->letter) + QStringLiteral(":\\"), 0);
    // True even when the walk ended early; false only when the letter is not in the drive table or
    // its root cannot be opened or examined.
    return true;
}

}  // namespace platform
