// The service's listener of the directory watcher: turns each change into a call of the watcher's handlers.
#pragma once

#include "service/program/filewatcher.h"

#include <QString>

class CWatcher;

class CChangeListener : public FW::IFileWatchListener {
public:
    explicit CChangeListener(CWatcher* watcher) : m_watcher(watcher) {}

    // path := directory followed directly by the file name. Added: onAdd; removed: onRemove; modified: onModify;
    // renamed (old name): kept until the new name comes; renamed (new name): onRename with the kept old name;
    // anything else: a debug message.
    void onFileAction(int watchId, const QString& directory, const QString& fileName, int action) override;

private:
    QString m_oldName;  // the old name of the rename in progress
    CWatcher* m_watcher;
};
