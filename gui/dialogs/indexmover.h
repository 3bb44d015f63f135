// Moving the drive indexes ("A.db" to "Z.db") to another folder when the user picks a new index folder. The move
// loses nothing whatever fails: the new folder gets verified copies before the setting IndexPath changes, and the
// old files are deleted only after it has.
//
// The steps of move(), in order:
//   1. The new folder and the current one (IndexPath) are compared by device and inode when both exist, else
//      normalised (absolute, cleaned, symbolic links resolved): the same folder is refused as Unchanged.
//   2. The service is told to stop and its end is awaited (isRunning polled, at most Timing::stopWaitMs). Still
//      running: ServiceStillRunning, nothing else done.
//   3. closeIndexes() (the window cancels its searches and closes its connections); then every "<letter>.db" of
//      the current folder is checkpointed ("PRAGMA wal_checkpoint(TRUNCATE)" with the index key), so the main file
//      holds every row.
//   4. Each file is copied into the new folder (made private, mode 0700, when missing) under a private (0600) temporary name (".<name>.moving"), synced and compared byte
//      for byte with its source; once all are, each is renamed over any stale file of its name.
//   5. IndexPath becomes the new folder; the damage flags stored under the old database paths move to the new
//      ones; the old files with their "-wal" and "-shm" are deleted (never one that is its placed copy under another
//      name) and the old folder is removed when empty.
// On a failure in steps 3 to 5 the copies are removed, IndexPath and the old files stay, and the result is Failed;
// the window's databases are closed by then (databasesClosed()), so the window restarts. cancel() during the
// copies of step 4 ends the move the same way with Cancelled. While step 4 copies, its target folder is stored, so
// the copies of a move that never ended (the window killed) are removed at the next move or start
// (removeInterruptedCopies).
//
// move() runs on a thread of its own (it waits for the service and copies for as long as that takes); cancel()
// from any thread; the progress callback runs on move()'s thread. Paths are native.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class IServiceControl;

class CIndexMover {
public:
    enum class Result { Unchanged, ServiceStillRunning, Failed, Cancelled, Moved };
    struct Timing {
        int stopWaitMs = 60000;  // longest wait for the service's end
        int pollMs = 200;        // pause between two looks
    };

    // service: not owned, must outlive the mover. closeIndexes: closes every connection this program holds on the
    // index databases; false when one could not be closed (the move then fails).
    CIndexMover(IServiceControl& service, std::function<bool()> closeIndexes);
    virtual ~CIndexMover();
    CIndexMover(const CIndexMover&) = delete;
    CIndexMover& operator=(const CIndexMover&) = delete;

    void setTiming(const Timing& timing) { m_timing = timing; }
    // Called with the bytes copied and the bytes to copy, once before the first byte and after every block.
    void setProgress(std::function<void(qint64 copied, qint64 total)> progress) { m_progress = std::move(progress); }
    // Ends a move that is copying (Cancelled); later steps run to their end. Any thread.
    void cancel() { m_cancel = true; }

    // Removes the copies of a move that did not end, in the folder it was copying into and in the current index
    // folder; their number.
    static int removeInterruptedCopies();

    // A folder as the comparison sees it: absolute, cleaned, and with symbolic links resolved in the longest part
    // of it that exists ("/a/link/new" -> "/a/target/new" when only "new" does not exist yet).
    static QString normalisedFolder(const QString& folder);
    static bool sameFolder(const QString& a, const QString& b);
    // The current index folder (setting IndexPath, native; the application data folder when it is not set).
    static QString currentFolder();

    // Moves the indexes to `newFolder` (native; created when missing). See the top for the steps.
    Result move(const QString& newFolder);

    // True once step 3 has closed the window's connections (the window must then restart).
    bool databasesClosed() const { return m_closed; }
    // What failed, for the log; empty after success.
    const QString& error() const { return m_error; }

protected:
    // Copies `from` to the new file `to` (mode 0600) and makes it durable, reporting progress; false when it failed
    // or was cancelled. A seam for tests that make a copy fail.
    virtual bool copyFile(const QString& from, const QString& to);

private:
    bool fail(const QString& why);
    bool checkpoint(const QString& file);
    static bool sameContents(const QString& a, const QString& b);

    IServiceControl& m_service;
    std::function<bool()> m_closeIndexes;
    Timing m_timing;
    bool m_closed = false;
    QString m_error;
    std::function<void(qint64, qint64)> m_progress;
    std::atomic<bool> m_cancel{false};
    qint64 m_total = 0;   // bytes of the files to copy
    qint64 m_copied = 0;  // bytes copied so far
};
