/*
 * Routes each change the directory watcher reports to the service watcher's handler for its
 * action, pairing the two halves of a rename through the kept old name.
 */
#include "service/program/changelistener.h"

#include "service/program/watcher.h"

#include <QDebug>

void CChangeListener::onFileAction(int, const QString& directory, const QString& fileName, int action) {
    // No separator is inserted, so "C:\docs\" and "a.txt" give "C:\docs\a.txt".
    const QString path = directory + fileName;
    switch (action) {
    case FW::Added:
        m_watcher->onAdd(path);
        break;
    case FW::Removed:
        m_watcher->onRemove(path);
        break;
    case FW::Modified:
        m_watcher->onModify(path);
        break;
    case FW::RenamedOld:
        m_oldName = path;
        break;
    case FW::RenamedNew:
        // The kept old name is not cleared here; it stays until the next RenamedOld replaces it.
        m_watcher->onRename(m_oldName, path);
        break;
    default:
        qDebug().noquote() << QStringLiteral("File: ") + path + QStringLiteral(" has an unknown event.");
        break;
    }
}
