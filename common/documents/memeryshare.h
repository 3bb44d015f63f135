// The two named memory blocks the programs share: the status block "Global\KR_SMT_INDEX" (1024 bytes, written by
// the service, read by the window) and the counts block "Global\KR_SMT_NDIHELPER" (4096 bytes, the network-drive
// helper's per-extension file counts for the service).
//
// A block exists while at least one CMemeryShare in any process holds it; the first opener after the last holder
// closed (or was killed) finds it freshly initialised. Holders keep a shared lock on the block's holders file; an
// opener that can take that lock exclusively is alone and initialises the block. Openers and closers serialise
// on the block's gate file, so the check and the initialisation are atomic with respect to each other. The last
// holder to close removes the block and both lock files (a holder that was killed leaves them to the next one).
#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>
#include <memory>

namespace platform {
class CFileLock;
class CSharedMemory;
}  // namespace platform

// Byte layout of the status block (little-endian, 1024 bytes). There is no lock: the state bytes are single-byte
// writes and each counter one aligned 32-bit word, so a reader may see the two counters from different moments.
struct SmtIndexBlock {
    quint8 indexState;      // 2 = busy, 4 = idle; 4 when created
    quint8 reserved1[3];
    quint32 docsFound;      // documents taken in as new since the indexer started
    quint32 docsDone;       // documents found unchanged plus documents inserted since then
    quint8 checkState;      // consistency pass: 2 = running, 4 = finished; 4 when created
    quint8 reserved2[1011];
};
static_assert(sizeof(SmtIndexBlock) == 1024, "status block layout");

class CMemeryShare {
public:
    enum Kind { StatusBlock = 0, CountsBlock = 1 };
    enum : quint8 { StateBusy = 2, StateIdle = 4 };

    // Opens the block of `kind` (0: "Global\KR_SMT_INDEX", 1024 bytes; 1: "Global\KR_SMT_NDIHELPER", 4096 bytes),
    // creating and initialising it when no other holder exists. Check view() for success.
    explicit CMemeryShare(int kind);
    // The same under another name (tests, side-by-side installations); the size and layout follow `kind`.
    CMemeryShare(int kind, const QString& name);
    // Unmaps the view; the last holder also removes the block.
    virtual ~CMemeryShare();
    CMemeryShare(const CMemeryShare&) = delete;
    CMemeryShare& operator=(const CMemeryShare&) = delete;

    // True when a view exists afterwards. A created block is zero-filled; the status block then has
    // indexState = checkState = 4. Without a view nothing is written and users must not touch the view.
    bool open();

    // The mapped bytes (size() of them), null when there is no view. Users read and write them directly.
    void* view() const;
    quint32 size() const { return m_size; }
    int kind() const { return m_kind; }
    const QString& name() const { return m_name; }
    // The view as the status block; null unless this is an open kind-0 block.
    SmtIndexBlock* status() const;

    // Counts block, writer side: saves `counts` (extensions as Latin-1) as the XML archive text of the object
    // "m_extCount" and copies it to offset 0 without terminator when it is at most 4096 bytes. A longer text
    // does not fit: the block is cleared to zero and false returned. False also without a view or on kind 0.
    bool writeExtCounts(const QMap<QString, int>& counts);
    // Counts block, reader side: reads the archive text from offset 0 up to the first zero byte or the end of
    // the block and loads it as the object "netdriveExt" (the outer name is not compared). False, `counts`
    // unchanged, for an empty, cut or malformed text.
    bool readExtCounts(QMap<QString, int>& counts) const;

    // The archive text of `counts` under the object name `element`, without the archive's closing root tag,
    // as the writer places it in the block. Empty on failure.
    static QByteArray extCountsText(const QMap<QString, int>& counts, const char* element = "m_extCount");
    // Loads counts from archive text (bytes after the map's element are ignored). False on failure.
    static bool parseExtCounts(const QByteArray& text, QMap<QString, int>& counts);

private:
    void close();

    std::unique_ptr<platform::CSharedMemory> m_memory;
    std::unique_ptr<platform::CFileLock> m_holders;
    int m_kind;
    quint32 m_size;
    QString m_name;
};
