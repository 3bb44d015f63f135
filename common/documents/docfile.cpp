#include "common/documents/docfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "common/db/crc64.h"
#include "common/db/lz4sqlfunctions.h"
#include "common/documents/outsidein.h"
#include "common/documents/textencoding.h"
#include "common/logsink.h"
#include "common/settings/configdb.h"
#include "platform/childprocess.h"
#include "platform/drivetable.h"
#include "platform/fileinfo.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sharedmemory.h"

namespace {

constexpr qint64 kHeadBytes = 1024;
constexpr qint64 kProbeChars = 0x80000;
constexpr qint64 kChunkChars = 0x400000;
constexpr qint64 kMaxChars = 0xA00000;
// Whole chunks of kChunkChars are read until kMaxChars are reached: at most this many characters.
constexpr qint64 kReadChars = (kMaxChars + kChunkChars - 1) / kChunkChars * kChunkChars;
// Blocks small enough that a reading cut short by its owner (setCancelFlag) ends soon, also at idle priority.
constexpr qint64 kReadBlockBytes = 1 << 16;
constexpr qint64 kMinHelperFileSize = 64;

QMutex g_configLock;
QString g_helperDir;  // guarded by g_configLock
std::atomic<int> g_helperTimeoutMs{300000};
std::atomic<quint32> g_blockCounter{0};
QMutex g_legacyLock;
QByteArray g_legacyOverride;  // guarded by g_legacyLock

// The code page named by setLegacyCodePage, else by the setting, as it stands (not checked).
QByteArray legacyCodePageName() {
    {
        QMutexLocker lock(&g_legacyLock);
        if (!g_legacyOverride.isEmpty()) return g_legacyOverride;
    }
    if (CConfigDB* config = kr::configDb())
        return config->cachedSetting(QLatin1String(kr::kSettingLegacyCodePage)).trimmed().toLatin1();
    return {};
}

// Whether the file can be opened for reading now.
bool canOpen(const QString& nativePath) {
    const int fd = platform::openRegularFile(nativePath);
    if (fd < 0) return false;
    QFile file;
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}

// The first `maxChars` characters of a text file, decoded with the encoding its first kHeadBytes bytes suggest
// (8-bit text in the legacy code page). False when the file cannot be read (then `unreadable` is set unless it is
// not a regular file), or when `cancel` was set (then `cancelled` is set too).
bool decodeText(const QString& nativePath, const QString& path, qint64 maxChars, QString& text,
                const std::atomic<bool>* cancel, bool& cancelled, bool& unreadable) {
    QFile file;
    if (nativePath.isEmpty()) return false;
    bool notRegular = false;
    const int fd = platform::openRegularFile(nativePath, &notRegular);
    if (fd < 0) {
        if (notRegular)
            kr::writeLog(QStringLiteral("SKIP: File (%1) is not a regular file.").arg(path));
        else
            unreadable = true;  // gone or not readable now
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        unreadable = true;
        return false;
    }
    const QByteArray head = file.read(kHeadBytes);
    CTextDecoder decoder(head, legacyCodePageName());
    QByteArray block = head;
    text.clear();
    for (;;) {
        text += block.isEmpty() ? decoder.finish() : decoder.decode(block);
        if (decoder.notUtf8()) {
            // Not UTF-8 after all: the whole file is 8-bit text.
            decoder.restartAsLegacy();
            text.clear();
            if (!file.seek(0)) {
                unreadable = true;
                return false;
            }
        } else if (block.isEmpty() || text.size() >= maxChars) {
            break;
        }
        if (cancel && cancel->load()) {
            cancelled = true;
            return false;
        }
        block = file.read(kReadBlockBytes);
    }
    if (text.size() > maxChars) text.truncate(maxChars);
    return true;
}

// A NUL would end the text for the full-text tokenizer; a blank keeps the words after it searchable.
void blankNuls(QString& text) { text.replace(QChar(0), QChar(' ')); }

bool isReadAsPlainFallback(const QString& extension) {
    return extension == QLatin1String("doc") || extension == QLatin1String("docx") ||
           extension == QLatin1String("rtf");
}

void writeCount(platform::CSharedMemory& block, qint32 count) {
    const qint32 le = qToLittleEndian(count);
    std::memcpy(block.data(), &le, sizeof le);
}

}  // namespace

QByteArray legacyCodePage() { return usableLegacyCodePage(legacyCodePageName()); }

void setLegacyCodePage(const QByteArray& name) {
    QMutexLocker lock(&g_legacyLock);
    g_legacyOverride = name;
}

CDocFile::CDocFile(qint64 modTime, const QString& path, const QString& extension, bool simplify)
    : m_crc(kr::documentId(path)), m_path(path), m_extension(extension.toLower()), m_simplify(simplify),
      m_modTime(modTime) {}

CDocFile::CDocFile(const QString& path) : m_crc(kr::documentId(path)), m_path(path) {
    const qsizetype slash = std::max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
    const QString name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot >= 0) m_extension = name.mid(dot + 1).toLower();
    const QString native = nativePath();
    if (!native.isEmpty()) {
        const QFileInfo info(native);
        if (info.exists()) {
            const qint64 secs = info.lastModified().toSecsSinceEpoch();
            m_modTime = std::clamp<qint64>(secs, 0, std::numeric_limits<quint32>::max());
        }
    }
}

void CDocFile::setText(const QString& text) {
    m_text = text;
    m_textLength = m_text.size();
    m_index.reset();
}

void CDocFile::clearText() {
    m_text.clear();
    m_textLength = 0;
    m_index.reset();
}

void CDocFile::prepareIndexText(int minLength) {
    if (m_index || m_text.size() < minLength) return;
    auto prepared = std::make_unique<IndexText>();
    prepared->utf8 = m_text.toUtf8();
    prepared->utf8.squeeze();  // the conversion reserves three bytes per unit; the document may wait in a queue
    if (!prepared->tokens.build(prepared->utf8)) return;  // the writer then tokenizes as usual
    // The store receives the text as the writer binds it: with its terminating NUL (bindTextNoCopy).
    prepared->content = kr::lz4CompressPrepared(prepared->utf8.constData(), prepared->utf8.size() + 1);
    m_index = std::move(prepared);
    m_text = QString();  // the UTF-8 form replaces it: a queued document holds its text once
}

QString CDocFile::nativePath() const { return platform::toNativePath(m_path); }

bool CDocFile::isDocHelperExt(const QString& extension) {
    static const QStringList kTypes = {"rtf", "pdf", "docx", "xlsx", "pptx", "ppsx", "xls", "xlsb",
                                       "doc", "ppt", "pps",  "ppm",  "wps",  "et",   "dps", "odt",
                                       "ods", "odp", "odg",  "fodp", "fodt", "fods", "fodg"};
    return kTypes.contains(extension);
}

bool CDocFile::isEbookHelperExt(const QString& extension) {
    static const QStringList kTypes = {"fb2", "tcr", "epub", "chm", "mobi"};
    return kTypes.contains(extension);
}

bool CDocFile::isPlainText() const {
    if (m_extension == QLatin1String("eml")) return false;
    QString text;
    if (!decodeText(nativePath(), m_path, kProbeChars, text, m_cancel, m_cancelled, m_unreadable)) return false;
    if (m_cancel && m_cancel->load()) {
        m_cancelled = true;
        return false;
    }
    return isPrintableText(text.simplified());
}

bool CDocFile::needsHelper() {
    if (m_helperState == -1) {
        const bool helper = isDocHelperExt(m_extension) || isEbookHelperExt(m_extension) || !isPlainText();
        m_helperState = helper ? 1 : 0;
    }
    return m_helperState == 1;
}

bool CDocFile::readPlainText() {
    QString text;
    if (!decodeText(nativePath(), m_path, kReadChars, text, m_cancel, m_cancelled, m_unreadable)) return false;
    blankNuls(text);
    setText(m_simplify ? text.simplified() : text);
    return !m_text.isEmpty();
}

bool CDocFile::extractText() {
    const bool helper = needsHelper();
    m_unreadable = false;  // the decision may have met the file missing: only this reading counts
    const bool got = helper ? runHelpers() : isPlainText() && readPlainText();
    if (got || m_cancelled) m_unreadable = false;
    return got;
}

bool CDocFile::probeText() {
    return isPlainText() && readPlainText() && isPrintableText(m_text) && m_text.size() > 32;
}

// ---- Hand-off to the helper programs ----

void CDocFile::setHelperDir(const QString& dir) {
    QMutexLocker lock(&g_configLock);
    g_helperDir = dir;
}

QString CDocFile::helperDir() {
    {
        QMutexLocker lock(&g_configLock);
        if (!g_helperDir.isEmpty()) return g_helperDir;
    }
    return platform::exeDir();
}

void CDocFile::setHelperTimeoutMs(int ms) { g_helperTimeoutMs.store(ms); }

int CDocFile::helperTimeoutMs() { return g_helperTimeoutMs.load(); }

QString CDocFile::nextBlockName() const {
    // The process id and a counter keep two requests for one document (or for two documents sharing the low
    // 32 bits of their identifier) from ever removing each other's block.
    return QStringLiteral("KRSM%1-%2-%3")
        .arg(QString::number(quint32(quint64(m_crc) & 0xFFFFFFFFu)),
             QString::number(QCoreApplication::applicationPid()), QString::number(g_blockCounter.fetch_add(1) + 1));
}

QString CDocFile::cleanHelperText(QString text) const {
    blankNuls(text);
    if (m_simplify) return text.simplified();
    static const QRegularExpression kManyLineFeeds(QStringLiteral("(\\n){3,}"));
    text.replace(kManyLineFeeds, QStringLiteral("\n\n"));
    return text.trimmed();
}

int CDocFile::removeStaleBlocks() {
    int removed = 0;
    for (const QString& name : platform::CSharedMemory::list(QStringLiteral("KRSM"))) {
        const QStringList parts = name.split(QLatin1Char('-'));  // "KRSM<n>-<pid>-<counter>"
        bool isPid = false;
        const qint64 pid = parts.size() == 3 ? parts[1].toLongLong(&isPid) : 0;
        if (!isPid || platform::isProcessAlive(pid)) continue;
        if (platform::CSharedMemory::remove(name)) ++removed;
    }
    if (removed > 0)
        kr::writeLog(QStringLiteral("Removed %1 text hand-off blocks of programs that ended during a helper call.")
                         .arg(removed));
    return removed;
}

const QFileInfo& CDocFile::fileInfo() const {
    static const QFileInfo empty;
    return m_fileInfo ? *m_fileInfo : empty;
}

bool CDocFile::runHelpers() {
    m_unreadable = false;
    const QString native = nativePath();
    if (native.isEmpty()) return false;
    const QFileInfo info(native);
    if (!info.exists()) {
        m_unreadable = true;  // moved or renamed away at its turn
        return false;
    }
    if (!info.isFile()) kr::writeLog(QStringLiteral("SKIP: File (%1) is not a regular file.").arg(m_path));
    if (!info.isFile() || info.size() < kMinHelperFileSize) return false;
    // A file the helpers could not open would give no text that says nothing of the document.
    if (!canOpen(native)) {
        m_unreadable = true;
        return false;
    }
    m_fileInfo = std::make_unique<QFileInfo>(info);
    m_helperSignalled = false;

    QString helperText;
    const QString name = nextBlockName();
    platform::CSharedMemory::remove(name);
    {
        platform::CSharedMemory block;
        const qint64 size = std::max(info.size() + 8, kMinBlockSize);
        if (block.open(name, std::size_t(size), platform::CSharedMemory::Mode::CreateNew)) {
            if (!runDHelper(name, block, helperText) && !runEHelper(name, block, helperText))
                runDHelper2(name, block, helperText);
        }
        block.close();
    }
    platform::CSharedMemory::remove(name);
    // A helper ended by the owner's stop left no text: the document is read again another time.
    if (helperText.isEmpty() && m_cancel && m_cancel->load()) m_cancelled = true;
    if (m_cancelled) return false;
    // No text from any helper: because the document was taken away or locked meanwhile, or a helper was ended by a
    // signal this process did not send, its reading failed rather than found no text.
    if (helperText.isEmpty() && (m_helperSignalled || !canOpen(native))) m_unreadable = true;

    if (!helperText.isEmpty() || !isReadAsPlainFallback(m_extension)) {
        setText(cleanHelperText(helperText));
        return !m_text.isEmpty();
    }
    if (readPlainText() && isPrintableText(m_text)) return true;
    clearText();
    return false;
}

bool CDocFile::runDHelper(const QString& blockName, platform::CSharedMemory& block, QString& out) const {
    if (!isDocHelperExt(m_extension)) return false;
    return runHelperProgram(QStringLiteral("KRDHelper"), nullptr, blockName, block, out);
}

bool CDocFile::runEHelper(const QString& blockName, platform::CSharedMemory& block, QString& out) const {
    if (!isEbookHelperExt(m_extension)) return false;
    return runHelperProgram(QStringLiteral("KREHelper"), nullptr, blockName, block, out);
}

bool CDocFile::runDHelper2(const QString& blockName, platform::CSharedMemory& block, QString& out) const {
    QProcessEnvironment environment = outsideInEnvironment();
    // The helper maps the document's path through the same drives as this program.
    environment.insert(QStringLiteral("KR_DRIVES"),
                       platform::formatDriveList(platform::CDriveTable::instance().drives()));
    return runHelperProgram(QStringLiteral("KRDHelper2"), &environment, blockName, block, out);
}

bool CDocFile::runHelperProgram(const QString& program, const QProcessEnvironment* environment,
                                const QString& blockName, platform::CSharedMemory& block, QString& out) const {
    if (m_cancel && m_cancel->load()) {
        m_cancelled = true;  // the owner stops: no further helper is started
        return false;
    }
    const QString executable = helperDir() + "/" + program;
    const QFileInfo exeInfo(executable);
    if (!exeInfo.isFile() || !exeInfo.isExecutable() || !block.isOpen() || block.size() < 8) return false;

    // Text left by an earlier helper that was killed must never pass for this one's.
    writeCount(block, 0);

    // Started without copying this process (the indexer is large and many-threaded: a fork would copy its page
    // tables and make every thread fault on its next write), the helper's standard streams on /dev/null.
    const QStringList environmentList = environment ? environment->toStringList() : QStringList();
    platform::CChildProcess process;
    if (!process.start(executable, {blockName, m_path}, true, environment ? &environmentList : nullptr))
        return false;

    // The wait is cut into short slices so that an owner who asked for it ends this helper (our own child,
    // killed by its process descriptor) within one slice of its cancel.
    platform::ProcessExit exit;
    for (qint64 left = helperTimeoutMs(); left > 0 && !exit.finished; left -= kCancelPollMs) {
        if (m_killOnCancel && m_cancel && m_cancel->load()) {
            m_cancelled = true;
            process.release();  // killed and reaped
            return false;
        }
        exit = process.wait(int(std::min<qint64>(left, kCancelPollMs)));
    }
    if (exit.finished) {
        if (exit.signal != 0 && m_cancel && m_cancel->load()) {
            m_cancelled = true;  // ended by the owner's stop: what it left may be cut short
            return false;
        }
        if (exit.signal != 0) m_helperSignalled = true;  // crashed or killed by someone else
        qint32 count = 0;
        std::memcpy(&count, block.data(), sizeof count);
        count = qFromLittleEndian(count);
        if (count > 0 && qint64(count) <= qint64(block.size()) - 4)
            out = QString::fromUtf8(static_cast<const char*>(block.data()) + 4, count);
    } else {
        process.release();  // out of time: killed and reaped
    }
    return !out.isEmpty();
}
