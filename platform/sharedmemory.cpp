#include "platform/sharedmemory.h"

#include "platform/filelock.h"

#include <QDir>
#include <QFile>
#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kKeyBytes = 16;

// The secret of the runtime folder `dir`: random bytes kept in "shm.key" there (mode 0600 in the 0700 folder), made
// by the first program that asks. Published by a link, so that no reader sees a file half written. Empty when it
// can neither be read nor made.
QByteArray runtimeKey(const QString& dir) {
    if (dir.isEmpty()) return {};
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/shm.key"));
    auto read = [&]() -> QByteArray {
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return {};
        struct stat st {};
        char buf[kKeyBytes];
        const bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
        const ssize_t n = own ? ::read(fd, buf, sizeof buf) : -1;
        ::close(fd);
        return n == kKeyBytes ? QByteArray(buf, kKeyBytes) : QByteArray();
    };
    QByteArray key = read();
    if (!key.isEmpty()) return key;
    char buf[kKeyBytes];
    if (getrandom(buf, sizeof buf, 0) != ssize_t(sizeof buf)) return {};
    const QByteArray part = path + "." + QByteArray::number(getpid()) + "." + QByteArray::number(quint64(&buf), 16);
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    fchmod(fd, 0600);
    const bool written = ::write(fd, buf, sizeof buf) == ssize_t(sizeof buf);
    ::close(fd);
    if (written) (void)::link(part.constData(), path.constData());  // the first one linked is the key
    ::unlink(part.constData());
    return read();
}

}  // namespace

CSharedMemory::~CSharedMemory() { close(); }

QString CSharedMemory::objectName(const QString& name) {
    QString safe = name;
    safe.replace('\\', '_').replace('/', '_');
    // Blocks follow the runtime folder as lock files do: programs that point XDG_RUNTIME_DIR elsewhere (a test
    // machine) never meet the blocks of the user's running programs. The folder's secret makes the name one that
    // another user cannot know, and so cannot create first.
    const QString dir = CFileLock::runtimeDir();
    const QByteArray runtime = dir.toUtf8() + runtimeKey(dir);
    quint64 h = 14695981039346656037ull;
    for (char c : runtime) {
        h ^= quint8(c);
        h *= 1099511628211ull;
    }
    return QStringLiteral("/kr-%1-%2-%3").arg(getuid()).arg(h, 16, 16, QLatin1Char('0')).arg(safe);
}

bool CSharedMemory::open(const QString& name, std::size_t size, Mode mode) {
    close();
    m_error.clear();
    if (size == 0 && mode != Mode::OpenOnly) {
        m_error = QStringLiteral("size 0");
        return false;
    }
    const QByteArray obj = objectName(name).toUtf8();
    int fd = -1;
    m_created = false;
    if (mode != Mode::OpenOnly) {
        fd = shm_open(obj.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) m_created = true;
        else if (errno != EEXIST || mode == Mode::CreateNew) {
            m_error = QString::fromLocal8Bit(strerror(errno));
            return false;
        }
    }
    if (fd < 0) fd = shm_open(obj.constData(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    struct stat st {};
    if (m_created) {
        fchmod(fd, 0600);  // the umask may have taken the owner's bits too
    } else if (fstat(fd, &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        m_error = QStringLiteral("refused: the block belongs to another user or is open to others");
        ::close(fd);
        return false;
    }
    if (fstat(fd, &st) != 0 || (st.st_size < off_t(size) && ftruncate(fd, off_t(size)) != 0)) {
        m_error = QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        if (m_created) shm_unlink(obj.constData());
        return false;
    }
    if (size == 0) {
        if (st.st_size <= 0) {
            m_error = QStringLiteral("empty block");
            ::close(fd);
            return false;
        }
        size = std::size_t(st.st_size);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapErr = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        m_error = QString::fromLocal8Bit(strerror(mapErr));
        if (m_created) shm_unlink(obj.constData());
        return false;
    }
    m_data = p;
    m_size = size;
    return true;
}

void CSharedMemory::close() {
    if (m_data) munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

bool CSharedMemory::remove(const QString& name) { return shm_unlink(objectName(name).toUtf8().constData()) == 0; }

QStringList CSharedMemory::list(const QString& prefix) {
    // POSIX shared memory objects are the files of /dev/shm.
    const QString own = objectName(prefix).mid(1);
    const QString head = objectName(QString()).mid(1);
    QStringList names;
    for (const QString& file : QDir(QStringLiteral("/dev/shm")).entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (file.startsWith(own)) names << file.mid(head.size());
    }
    return names;
}

}  // namespace platform
