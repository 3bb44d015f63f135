#include "gui/language/language.h"

#include "common/langtext.h"
#include "platform/appfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <atomic>

namespace {

std::atomic<CLanguage*> g_current{nullptr};

// The OpenMP runtime is not built for ThreadSanitizer, which cannot see its barriers; under that sanitizer the
// scan runs the same loop on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kParallelScan = false;
#else
constexpr bool kParallelScan = true;
#endif

// Absolute paths of the language files directly in `folder`.
QStringList languageFiles(const QString& folder) {
    QStringList out;
    if (folder.isEmpty()) return out;
    // Without QDir::Hidden, dot-files are left out; NoSymLinks leaves out links to files as well.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& fi : entries) {
        if (fi.isSymLink() || fi.fileName().startsWith(u'.')) continue;
        if (!fi.fileName().endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) continue;
        out << fi.absoluteFilePath();
    }
    return out;
}

// The whole file decoded: UTF-8 unless a byte-order mark says otherwise. False when it cannot be read.
bool readText(const QString& path, QString* text) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return false;
    const auto encoding = QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8);
    QStringDecoder decode(encoding);  // drops the byte-order mark
    *text = decode(bytes);
    return true;
}

// Splits into lines at LF; a CR before the LF belongs to the line end.
QStringList splitLines(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r')) line.chop(1);
    return lines;
}

// The value of Name in [Info]; "" when the file declares none (an empty name declares none either: it could not
// be shown in a menu nor stored as the chosen language).
QString declaredName(const QString& path) {
    QString text;
    if (!readText(path, &text)) return {};
    QString name;
    bool inInfo = false;
    for (const QString& raw : splitLines(text)) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            const qsizetype end = line.indexOf(u']');
            inInfo = end > 0 && line.mid(1, end - 1).trimmed().compare(QLatin1String("Info"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inInfo) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || line.left(eq).trimmed().compare(QLatin1String("Name"), Qt::CaseInsensitive) != 0) continue;
        QString value = line.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')) value = value.mid(1, value.size() - 2);
        name = value;
    }
    return name;
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// The leftmost match of "([0-9]+)=(.*)" in the line: a digit run directly followed by '='. A run that is not
// followed by '=' cannot match from any of its positions, so the search resumes after it.
bool parseTextLine(const QString& line, QString* id, QString* text) {
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        if (!isAsciiDigit(line[i])) {
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && isAsciiDigit(line[j])) ++j;
        if (j < n && line[j] == u'=') {
            *id = line.mid(i, j - i);
            *text = line.mid(j + 1);
            return true;
        }
        i = j;
    }
    return false;
}

}  // namespace

CLanguage::CLanguage(QObject* parent, const QString& name, const QString& folder) : QObject(parent), m_folder(folder) {
    load(name);
}

CLanguage::~CLanguage() {
    CLanguage* self = this;
    if (g_current.compare_exchange_strong(self, nullptr)) kr::gui::setTextSource({});
}

QString CLanguage::defaultFolder() {
    const QString appFolder = QDir(platform::appDataDir()).filePath(QStringLiteral("Language"));
    for (const QString& path : languageFiles(appFolder))
        if (!declaredName(path).isEmpty()) return appFolder;
    return QDir(platform::exeDir()).filePath(QStringLiteral("Language"));
}

bool CLanguage::load(const QString& name) {
    QMutexLocker lock(&m_lock);
    if (!m_name.isEmpty() && name == m_name) return true;  // the loaded language is not read again
    scanLocked();
    if (!m_names.contains(name)) return false;
    QString text;
    if (!readText(m_files.value(name), &text)) return false;
    QMap<QString, QString> texts;
    QString id, value;
    for (const QString& line : splitLines(text))
        if (parseTextLine(line, &id, &value)) texts.insert(id, value);
    m_texts = std::move(texts);
    m_missing.clear();
    m_name = name;
    return true;
}

QString CLanguage::text(const QString& id) {
    QMutexLocker lock(&m_lock);
    const auto it = m_texts.constFind(id);
    if (it != m_texts.constEnd()) return *it;
    return m_missing[id];
}

void CLanguage::scan() {
    QMutexLocker lock(&m_lock);
    scanLocked();
}

void CLanguage::scanLocked() {
    const QStringList paths = languageFiles(m_folder);
    QStringList names;
    QMap<QString, QString> files;
    const int n = int(paths.size());
#pragma omp parallel for schedule(static) if (kParallelScan && n > 1)
    for (int i = 0; i < n; ++i) {
        const QString name = declaredName(paths[i]);
        if (name.isEmpty()) continue;
#pragma omp critical(kr_language_scan)
        {
            names << name;
            files.insert(name, paths[i]);
        }
    }
    m_names = std::move(names);
    m_files = std::move(files);
}

QString CLanguage::name() const {
    QMutexLocker lock(&m_lock);
    return m_name;
}

QStringList CLanguage::names() const {
    QMutexLocker lock(&m_lock);
    return m_names;
}

QString CLanguage::folder() const {
    QMutexLocker lock(&m_lock);
    return m_folder;
}

void CLanguage::makeCurrent() {
    g_current.store(this);
    kr::gui::setTextSource([this](int id) { return text(QString::number(id)); });
}

CLanguage* CLanguage::current() { return g_current.load(); }
