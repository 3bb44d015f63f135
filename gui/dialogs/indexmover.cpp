#include "gui/dialogs/indexmover.h"

#include "common/db/cppsqlite3db.h"
#include "common/db/dbkey.h"
#include "common/db/indexschema.h"
#include "common/iservicecontrol.h"
#include "common/log.h"
#include "common/settings/configdb.h"
#include "platform/fileinfo.h"
#include "platform/filesync.h"
#include "platform/paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

constexpr qint64 kChunk = 1 << 20;
const char* const kSideSuffixes[] = {"-wal", "-shm"};
// The folder a move is copying into, stored while it copies: a move that never ended (the window killed, the
// machine off) left its copies there.
const char kSettingMoveTarget[] = "IndexMoveTarget";

QString copyName(const QString& name) { return QStringLiteral(".%1.moving").arg(name); }

// Removes the copies of unfinished moves (".<letter>.db.moving") in `folder`; their number.
int removeCopiesIn(const QString& folder) {
    if (folder.isEmpty()) return 0;
    int removed = 0;
    const QDir dir(folder);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const QString copy = dir.filePath(copyName(QStringLiteral("%1.db").arg(QLatin1Char(letter))));
        const QFileInfo info(copy);
        if (info.isFile() && !info.isSymLink() && QFile::remove(copy)) ++removed;
    }
    return removed;
}

QString rawIndexPath() {
    QString path;
    if (!kr::getSetting(QString::fromLatin1(kr::kSettingIndexPath), path) || path.isEmpty()) path = platform::appDataDir();
    return path;
}

}  // namespace

CIndexMover::CIndexMover(IServiceControl& service, std::function<bool()> closeIndexes)
    : m_service(service), m_closeIndexes(std::move(closeIndexes)) {}

CIndexMover::~CIndexMover() = default;

int CIndexMover::removeInterruptedCopies() {
    QString target;
    const bool marked = kr::getSetting(QString::fromLatin1(kSettingMoveTarget), target) && !target.isEmpty();
    int removed = removeCopiesIn(currentFolder());
    if (marked) {
        if (!sameFolder(target, currentFolder())) removed += removeCopiesIn(target);
        kr::removeSetting(QString::fromLatin1(kSettingMoveTarget));
    }
    if (removed > 0) krLog(QStringLiteral("Removed %1 copies of an index move that did not end.").arg(removed));
    return removed;
}

QString CIndexMover::normalisedFolder(const QString& folder) {
    QString path = QDir::cleanPath(QDir::fromNativeSeparators(QDir(folder).absolutePath()));
    // Resolve the links of the part that exists; the rest cannot hold a link yet.
    QString rest;
    QString head = path;
    while (!head.isEmpty()) {
        const QFileInfo info(head);
        if (info.exists()) {
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty()) return QDir::cleanPath(canonical + rest);
            break;
        }
        const qsizetype cut = head.lastIndexOf(u'/');
        if (cut <= 0) break;
        rest.prepend(head.mid(cut));
        head.truncate(cut);
    }
    return path;
}

bool CIndexMover::sameFolder(const QString& a, const QString& b) {
    // Two existing folders are one when they are one inode: a bind mount or a case-insensitive file system gives a
    // folder names that no normalising of the text brings together.
    if (platform::sameFile(a, b)) return true;
    return normalisedFolder(a) == normalisedFolder(b);
}

QString CIndexMover::currentFolder() { return kr::indexdb::nativeIndexFolder(rawIndexPath()); }

bool CIndexMover::fail(const QString& why) {
    m_error = why;
    krLog(QStringLiteral("Index move failed: %1").arg(why));
    return false;
}

bool CIndexMover::checkpoint(const QString& file) {
    try {
        CppSQLite3DB db;
        db.open(QFile::encodeName(file), false, kr::indexDatabaseKey());
        CppSQLite3Query q = db.execQuery("PRAGMA wal_checkpoint(TRUNCATE);");
        // The first column is 1 when the checkpoint could not finish (another connection holds the database).
        const bool done = !q.atEnd() && q.intValue(0) == 0;
        q.finalize();
        db.close();
        return done || fail(QStringLiteral("%1 is in use").arg(file));
    } catch (const CppSQLite3Exception& e) {
        return fail(QStringLiteral("%1: %2").arg(file, QString::fromUtf8(e.message())));
    }
}

bool CIndexMover::copyFile(const QString& from, const QString& to) {
    QFile in(from);
    QFile out(to);
    // The copy is made private before a byte of the index reaches it.
    if (QFileInfo::exists(to) || !platform::createPrivateFile(to)) return false;
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::ExistingOnly)) return false;
    QByteArray buffer;
    for (;;) {
        if (m_cancel.load()) return false;
        buffer = in.read(kChunk);
        if (buffer.isEmpty()) break;
        if (out.write(buffer) != buffer.size()) return false;
        m_copied += buffer.size();
        if (m_progress) m_progress(m_copied, m_total);
    }
    if (in.error() != QFileDevice::NoError || !out.flush()) return false;
    out.close();
    return out.error() == QFileDevice::NoError && platform::syncFile(to);
}

bool CIndexMover::sameContents(const QString& a, const QString& b) {
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
    for (;;) {
        const QByteArray x = fa.read(kChunk);
        const QByteArray y = fb.read(kChunk);
        if (x != y) return false;
        if (x.isEmpty()) return fa.error() == QFileDevice::NoError && fb.error() == QFileDevice::NoError;
    }
}

CIndexMover::Result CIndexMover::move(const QString& newFolderIn) {
    m_error.clear();
    removeInterruptedCopies();
    const QString oldRaw = rawIndexPath();
    const QString oldFolder = kr::indexdb::nativeIndexFolder(oldRaw);
    const QString newFolder = QDir::cleanPath(QDir(newFolderIn).absolutePath());
    if (sameFolder(oldFolder, newFolder)) return Result::Unchanged;

    // 2. The service writes the databases: it must be gone before anything is copied.
    m_service.stop();
    QElapsedTimer waited;
    waited.start();
    while (m_service.isRunning()) {
        if (waited.elapsed() >= m_timing.stopWaitMs) {
            fail(QStringLiteral("the indexing service did not stop"));
            return Result::ServiceStillRunning;
        }
        QThread::msleep(static_cast<unsigned long>(m_timing.pollMs));
    }

    // 3. Close this program's connections; fold each journal into its database.
    m_closed = true;
    if (m_closeIndexes && !m_closeIndexes()) {
        fail(QStringLiteral("an index database could not be closed"));
        return Result::Failed;
    }
    QStringList names;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const QString name = QStringLiteral("%1.db").arg(QLatin1Char(letter));
        const QFileInfo info(QDir(oldFolder).filePath(name));
        if (info.isFile() && !info.isSymLink()) names.append(name);
    }
    for (const QString& name : std::as_const(names)) {
        if (!checkpoint(QDir(oldFolder).filePath(name))) return Result::Failed;
    }

    // 4. Verified copies under temporary names, then into place. The target is stored first, so the copies of a
    // move that never ends are found again.
    QStringList temps, placed;
    auto undo = [&] {
        for (const QString& f : std::as_const(temps)) QFile::remove(f);
        for (const QString& f : std::as_const(placed)) QFile::remove(f);
        kr::removeSetting(QString::fromLatin1(kSettingMoveTarget));
    };
    m_total = 0;
    m_copied = 0;
    for (const QString& name : std::as_const(names)) m_total += QFileInfo(QDir(oldFolder).filePath(name)).size();
    if (m_progress) m_progress(0, m_total);
    kr::setSetting(QString::fromLatin1(kSettingMoveTarget), newFolder);
    if (!platform::makePrivateDirs(newFolder)) {
        fail(QStringLiteral("%1 cannot be made").arg(newFolder));
        return Result::Failed;
    }
    const QDir to(newFolder);
    for (const QString& name : std::as_const(names)) {
        const QString source = QDir(oldFolder).filePath(name);
        const QString temp = to.filePath(copyName(name));
        QFile::remove(temp);
        temps.append(temp);
        if (!copyFile(source, temp) || m_cancel.load()) {
            undo();
            if (m_cancel.load()) {
                krLog(QStringLiteral("Index move to %1 cancelled.").arg(newFolder));
                return Result::Cancelled;
            }
            fail(QStringLiteral("%1 could not be copied to %2").arg(source, newFolder));
            return Result::Failed;
        }
        if (!sameContents(source, temp)) {
            undo();
            fail(QStringLiteral("the copy of %1 differs from it").arg(source));
            return Result::Failed;
        }
    }
    for (const QString& name : std::as_const(names)) {
        const QString target = to.filePath(name);
        // A stale journal beside a stale file of the same name would be applied to the new copy.
        for (const char* suffix : kSideSuffixes) QFile::remove(target + QLatin1String(suffix));
        if (!platform::replaceFile(to.filePath(copyName(name)), target)) {
            undo();
            fail(QStringLiteral("%1 could not be put in place").arg(target));
            return Result::Failed;
        }
        temps.removeOne(to.filePath(copyName(name)));
        placed.append(target);
    }
    platform::syncFolder(newFolder);

    // 5. The setting, the damage flags, then the old files.
    if (!kr::setSetting(QString::fromLatin1(kr::kSettingIndexPath), newFolder)) {
        undo();
        fail(QStringLiteral("the setting IndexPath could not be stored"));
        return Result::Failed;
    }
    for (const QString& name : std::as_const(names)) {
        const QChar letter = name.at(0);
        const QString oldKey = kr::indexdb::indexFileName(oldRaw, letter);
        QString flag;
        if (!kr::getSetting(oldKey, flag)) continue;
        if (kr::setSetting(kr::indexdb::indexFileName(newFolder, letter), flag)) kr::removeSetting(oldKey);
    }
    for (const QString& name : std::as_const(names)) {
        const QString source = QDir(oldFolder).filePath(name);
        // Never the placed copy under another name of its folder.
        if (platform::sameFile(source, to.filePath(name))) continue;
        QFile::remove(source);
        for (const char* suffix : kSideSuffixes) QFile::remove(source + QLatin1String(suffix));
    }
    kr::removeSetting(QString::fromLatin1(kSettingMoveTarget));
    QDir().rmdir(oldFolder);  // only when empty
    krLog(QStringLiteral("Index moved from %1 to %2.").arg(oldFolder, newFolder));
    return Result::Moved;
}
