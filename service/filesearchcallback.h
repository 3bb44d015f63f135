// What every enumerator hands on for each file it finds: the service's full enumeration (CEnumer, through its
// volume enumerators) and the network-drive helper's enumerator both report through this interface.
#pragma once

#include <QString>
#include <cstdint>

// One found file, passed by const reference.
struct FileSearchItem {
    std::int64_t lastWriteTime = 0;  // FILETIME: 100-ns ticks since 1601-01-01 00:00 UTC
    QString path;                    // full Windows path with backslashes ("D:\docs\REPORT.PDF")
    QString extension;               // the text after the file name's last dot, as it stands, without the dot ("PDF")
};

class IFileSearchCallback {
public:
    // One found file. May be called from several threads at once.
    virtual void onFile(const FileSearchItem& item) = 0;
    // True once the enumeration must end; enumerators ask before each file (and between volume calls). Any thread.
    virtual bool isStopped() = 0;
    virtual ~IFileSearchCallback() = default;
};
