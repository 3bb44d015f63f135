// Icons and type names of files, by extension, as the file manager shows them: read from the freedesktop MIME
// database (type and its comment) and the icon theme (the type's icon), through Qt. The result list asks for every
// row, so CFileIconHelper keeps one icon and one type name per extension; the free functions below ask without a
// cache (the file type manager lists few extensions and wants current answers).
//
// Extension key of a path: the extension as the Windows shell finds it (from the last dot of the file name, dot
// included), upper-cased; "*" when there is none. A blank or a separator ('\' or '/') after the last dot means
// there is none:
//     C:\a\Report.docx -> ".DOCX"    README -> "*"    C:\x.y\file -> "*"    "a.b c" -> "*"    a.TXT, b.txt -> ".TXT"
//
// Icons come from the current icon theme; where the desktop names none, or its theme lacks an icon, the Adwaita
// theme (installed with the program's packages) stands in, then Qt's generic file icon, so an icon is never null.
// The first icon asked for sets this up for the whole process (QIcon's theme settings).
// REQUIRES (icons): a QApplication exists. Type names need only the MIME database.
#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QString>
#include <shared_mutex>

class CFileIconHelper : public QObject {
    Q_OBJECT

public:
    // The process-wide helper; made on first use and never destroyed. Thread-safe.
    static CFileIconHelper& instance();

    // The icon of the path's extension key, cached: the first lookup of a key decides it for every later path
    // with that key. Never null. May be called from any thread.
    QIcon icon(const QString& path);

    // The type name of the path's extension key, cached ("Plain text document" for .TXT). An extension without a
    // registered type gives its upper-case text without the dot ("XYZ"); the key "*" gives "". May be called from
    // any thread.
    QString typeName(const QString& path);

    // The extension key of a path (see above).
    static QString extensionKey(const QString& path);

private:
    CFileIconHelper() = default;

    // Read-write locks: look-ups share them, insertions take them alone. (std::shared_mutex rather than
    // QReadWriteLock, whose inner workings ThreadSanitizer cannot see.)
    std::shared_mutex m_iconLock;         // guards m_icons
    QHash<QString, QIcon> m_icons;        // icon per extension key
    std::shared_mutex m_typeLock;         // guards m_typeNames
    QHash<QString, QString> m_typeNames;  // type name per extension key
};

// The type name of a file name, judged by its extension only (the file need not exist); "" when the name has no
// extension. Uncached. Thread-safe.
QString fileTypeName(const QString& name);

// fileTypeName of an extension such as ".docx" (any letter case), or "" for "*". Uncached. Thread-safe.
QString extTypeName(const QString& ext);

// The icon of an extension such as ".docx" (any letter case); for "*", or an extension without a registered
// type, the generic file icon. Never null. Uncached. Thread-safe.
QIcon extIcon(const QString& ext);
