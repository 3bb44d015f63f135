#include "gui/shell/fileiconhelper.h"

#include <QFileIconProvider>
#include <QMimeDatabase>
#include <QMutex>
#include <QStandardPaths>
#include <mutex>

namespace {

const QString kNoExtension = QStringLiteral("*");

// Qt's icon loader and the widget style keep caches of their own without locks; every call into them is made
// under this one lock so that icons can be asked for from any thread.
QMutex g_iconLoaderLock;

// The MIME type registered for an extension (".docx", any case); invalid or the default type when none is.
QMimeType mimeTypeOfExtension(const QString& ext) {
    static const QMimeDatabase db;  // QMimeDatabase is thread-safe
    return db.mimeTypeForFile(QStringLiteral("file") + ext.toLower(), QMimeDatabase::MatchExtension);
}

bool isRegistered(const QMimeType& type) { return type.isValid() && !type.isDefault(); }

// Desktops name their icon theme; without one (a bare X session, the offscreen platform) Qt knows no theme and
// no icon folder, and every file would show the generic icon. The freedesktop icon folders are then searched and
// Adwaita stands in: as the theme when there is none, else as the fallback of a theme that has no parent theme.
// REQUIRES: g_iconLoaderLock held.
void useAdwaitaWhereThemeLacks() {
    static bool done = false;
    if (done) return;
    done = true;
    QStringList paths = QIcon::themeSearchPaths();
    const QStringList standard =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory);
    for (const QString& dir : standard)
        if (!paths.contains(dir)) paths << dir;
    QIcon::setThemeSearchPaths(paths);
    const QString adwaita = QStringLiteral("Adwaita");
    if (QIcon::themeName().isEmpty()) QIcon::setThemeName(adwaita);
    const QString fallback = QIcon::fallbackThemeName();
    if (fallback.isEmpty() || fallback == QLatin1String("hicolor")) QIcon::setFallbackThemeName(adwaita);
}

// REQUIRES: g_iconLoaderLock held.
QIcon genericFileIcon() {
    static QIcon generic;
    if (generic.isNull()) generic = QFileIconProvider().icon(QAbstractFileIconProvider::File);
    if (generic.isNull()) generic = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    return generic;
}

}  // namespace

CFileIconHelper& CFileIconHelper::instance() {
    static CFileIconHelper* helper = new CFileIconHelper;  // lives as long as the process
    return *helper;
}

QString CFileIconHelper::extensionKey(const QString& path) {
    // As the shell reads it: a separator or a blank after a dot ends that dot's claim to be the extension.
    qsizetype dot = -1;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        if (c == u'\\' || c == u'/' || c == u' ') dot = -1;
        else if (c == u'.') dot = i;
    }
    return dot < 0 ? kNoExtension : path.mid(dot).toUpper();
}

QIcon CFileIconHelper::icon(const QString& path) {
    const QString key = extensionKey(path);
    {
        std::shared_lock lock(m_iconLock);
        const auto it = m_icons.constFind(key);
        if (it != m_icons.constEnd()) return *it;
    }
    const QIcon found = extIcon(key);  // outside the cache locks: two threads may both ask, the last answer stays
    std::unique_lock lock(m_iconLock);
    m_icons.insert(key, found);
    return found;
}

QString CFileIconHelper::typeName(const QString& path) {
    const QString key = extensionKey(path);
    {
        std::shared_lock lock(m_typeLock);
        const auto it = m_typeNames.constFind(key);
        if (it != m_typeNames.constEnd()) return *it;
    }
    std::unique_lock lock(m_typeLock);
    const auto it = m_typeNames.constFind(key);  // another thread may have entered it meanwhile
    if (it != m_typeNames.constEnd()) return *it;
    const QString name = extTypeName(key);
    m_typeNames.insert(key, name);
    return name;
}

QString fileTypeName(const QString& name) { return extTypeName(CFileIconHelper::extensionKey(name)); }

QString extTypeName(const QString& ext) {
    if (ext == kNoExtension || !ext.startsWith(u'.')) return {};
    const QMimeType type = mimeTypeOfExtension(ext);
    if (isRegistered(type)) return type.comment();
    return ext.mid(1).toUpper();
}

QIcon extIcon(const QString& ext) {
    QMutexLocker lock(&g_iconLoaderLock);
    useAdwaitaWhereThemeLacks();
    if (ext != kNoExtension && ext.startsWith(u'.')) {
        const QMimeType type = mimeTypeOfExtension(ext);
        if (isRegistered(type)) {
            for (const QString& name : {type.iconName(), type.genericIconName()})
                if (!name.isEmpty() && QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
        }
    }
    return genericFileIcon();
}
