// Named shared memory for the system's named blocks ("Global\KR_SMT_INDEX", "KRSM<n>", ...), as per-user POSIX
// shared memory objects created with mode 0600. A Windows-style name is mapped to a per-user object name, so two
// users never share a block and "Global\" needs no privilege; the name also follows the runtime folder
// (platform/filelock.h), so programs given another XDG_RUNTIME_DIR have blocks of their own.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>

namespace platform {

class CSharedMemory {
public:
    // CreateOrOpen: open the block, creating it when missing. OpenOnly: open an existing block only.
    // CreateNew: create the block, failing when one of that name exists.
    enum class Mode { CreateOrOpen, OpenOnly, CreateNew };

    CSharedMemory() = default;
    ~CSharedMemory();  // unmaps; never removes the object
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // Maps the block `name` of `size` bytes read-write. A created block is zero-filled and has mode 0600 whatever
    // the umask; an existing block smaller than `size` is grown. An existing block that belongs to another user or
    // that others may read or write (a mode wider than 0600) is refused: another user could have planted it. With
    // OpenOnly, a `size` of 0 maps the existing block at its current size. created() tells whether this call
    // created it. False on failure (errorText() says why).
    bool open(const QString& name, std::size_t size, Mode mode);
    void close();

    // Removes the name so no later open finds it; mappings stay valid until closed.
    static bool remove(const QString& name);
    // The POSIX object name used for `name`: "/kr-<uid>-<hash of the runtime folder and its secret>-<name with
    // '\' and '/' replaced by '_'>", so that blocks, like lock files, belong to one runtime folder, and no other user
    // can know the name (the secret is a random file in the private runtime folder).
    static QString objectName(const QString& name);
    // The names (as given to open) of this user's blocks whose name starts with `prefix`.
    static QStringList list(const QString& prefix);

    void* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool isOpen() const { return m_data != nullptr; }
    bool created() const { return m_created; }
    const QString& errorText() const { return m_error; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_created = false;
    QString m_error;
};

}  // namespace platform
