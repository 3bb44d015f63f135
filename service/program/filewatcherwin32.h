// The platform watcher. Each watch takes the next id (the number is used up even when the watch fails) and keeps
// a record of the watched folder and its listener. The platform side (platform/directorywatch.h) cannot watch on
// Linux, so watchDrive() gives 0 and no record is ever made; the bookkeeping stays for platforms that can.
#pragma once

#include "service/program/filewatcher.h"

#include <QString>
#include <map>
#include <memory>

namespace FW {

class CFileWatcherWin32 : public IFileWatcherImpl {
public:
    // The change filter of a watch: file names, folder names, sizes.
    static constexpr unsigned kNotifyFilter = 0x0B;

    CFileWatcherWin32() = default;
    ~CFileWatcherWin32() override;  // ends every watch

    int watchDrive(const QString& path, IFileWatchListener* listener) override;
    void unwatch(int watchId) override;
    void unwatchPath(const QString& path) override;
    void poll() override;
    void notify(int watchId, const QString& fileName, int action) override;

    int lastId() const { return m_lastId; }
    int watchCount() const { return int(m_watches.size()); }

private:
    struct Watch {
        int id = 0;
        QString directory;  // the path as given, kept unchanged whatever its characters
        IFileWatchListener* listener = nullptr;
        bool stopNow = false;
    };

    std::map<int, std::unique_ptr<Watch>> m_watches;
    int m_lastId = 0;
};

}  // namespace FW
