// The volume calls the enumerators make, in the form the Windows volume controls give them: the drive type, a
// handle on a volume, its file-system name, a file's index, the change-journal enumeration of the file table,
// one file record by reference, the find-file look-up and the attribute look-up of a path. Every path here is in
// Windows form ("D:\dir\a.pdf"); the drive table (platform/drivetable.h) says which folder stands for a letter.
//
// CVolumeApi::system() is the Linux implementation (platform/linuxvolumeapi.h says how it emulates the file
// table over a folder walk). CVolumeApiWrapper forwards every call to another CVolumeApi, so a test overrides one
// call and inherits the rest; the wrapper passes handles through untouched, so handles always come from the
// implementation at the end of the chain.
//
// Byte layouts (little-endian), as the callers parse them:
//
//   Change-journal enumeration (enumUsnData). Input: MftEnumData (start file reference, lowest and highest USN).
//   Output: 8 bytes, the file reference at which the next call starts, then records back to back, each 8-aligned:
//     +0 record length (u32)   +4 major version 2 (u16)   +6 minor version 0 (u16)
//     +8 file reference (u64)  +16 parent file reference (u64)   +24 USN   +32 time stamp   +40 reason
//     +44 source info          +48 security id            +52 file attributes (u32)
//     +56 name length in bytes (u16)   +58 name offset from the record start (u16, 60)   +60 name (UTF-16LE)
//
//   File record by reference (ntfsFileRecord). Output: 8 bytes file reference, 4 bytes record length, then the
//   file record from offset 12. In the record: +0x14 offset of the first attribute (u16). Each attribute:
//     +0 type (u32; 0xFFFFFFFF ends the list)   +4 length (u32)   +8 non-resident flag (byte)
//     resident:     +16 value length (u32)   +20 value offset (u16)
//     non-resident: +40 allocated size (u64) +48 data size (u64) +56 initialised size (u64)
//   Values: $STANDARD_INFORMATION (0x10): +0 creation, +8 last write, +16 record change, +24 last access
//   (FILETIME), +32 attributes. $FILE_NAME (0x30): +0 parent reference, +8..+32 the four times, +40 allocated
//   size, +48 real size, +56 attributes, +64 name length in characters (byte), +65 name space, +66 name.
//   $DATA (0x80): resident (its value length is the file's size) or non-resident.
//
// FILETIME: 100-nanosecond ticks since 1601-01-01 00:00 UTC, signed 64-bit.
//
// Thread rules: every call of CVolumeApi::system() may be made from any thread; one handle is used by one thread
// at a time (its enumeration position and snapshot are its own), except that once its enumeration has ended,
// ntfsFileRecord may be called on it from several threads at once (it only reads the handle).
#pragma once

#include <QChar>
#include <QString>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/drivetable.h"

namespace platform {

// Values of the Windows interface.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kFileAttributeHidden = 0x02;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeFileName = 0x30;
inline constexpr std::uint32_t kAttributeData = 0x80;
inline constexpr std::uint32_t kAttributeEnd = 0xFFFFFFFF;
// FILETIME of 1970-01-01 00:00 UTC.
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Reads a field of a volume answer at any alignment.
template <class T>
T readField(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Input of the change-journal enumeration (24 bytes).
struct MftEnumData {
    std::uint64_t startFileReference = 0;
    std::int64_t lowUsn = 0;
    std::int64_t highUsn = 0x7FFFFFFFFFFFFFFFLL;
};

// What the find-file look-up reports of a path.
struct FindData {
    std::uint32_t attributes = 0;
    std::int64_t creationTime = 0;    // FILETIME
    std::int64_t lastAccessTime = 0;  // FILETIME
    std::int64_t lastWriteTime = 0;   // FILETIME
    std::uint32_t fileSizeHigh = 0;
    std::uint32_t fileSizeLow = 0;
    QString fileName;
};

// An open volume. Owned by the caller of openVolume; closing is destroying it.
class CVolumeHandle {
public:
    explicit CVolumeHandle(QChar letter) : m_letter(letter) {}
    virtual ~CVolumeHandle() = default;
    CVolumeHandle(const CVolumeHandle&) = delete;
    CVolumeHandle& operator=(const CVolumeHandle&) = delete;

    QChar letter() const { return m_letter; }

    // Asked between steps of long work done for this handle (the Linux emulation's folder walk asks it between
    // folders): when it returns true the work ends and the call that needed it fails. Set by the handle's user
    // before the call; not thread-safe with respect to a running call.
    void setInterrupt(std::function<bool()> interrupt) { m_interrupt = std::move(interrupt); }
    bool interrupted() const { return m_interrupt && m_interrupt(); }

    // What the volume's file table holds once the enumeration has read it: its folders and files, and the UTF-16
    // units of all their names, for a reader that sizes its own copy of the table at once. False when not known
    // (not read yet, or the system does not tell).
    virtual bool tableSize(std::uint64_t* entries, std::uint64_t* nameUnits) const { return false; }

private:
    QChar m_letter;
    std::function<bool()> m_interrupt;
};

class CVolumeApi {
public:
    virtual ~CVolumeApi() = default;

    // The Linux implementation, process-wide; never null, never destroyed.
    static CVolumeApi* system();

    // GetDriveTypeW of "X:\": the drive table's type; Unknown for a letter not in it.
    virtual DriveType driveType(QChar letter) = 0;

    // CreateFileW of "\\.\X:": a read-only handle on the volume. Null for a letter not in the drive table or a
    // root that cannot be opened.
    virtual std::unique_ptr<CVolumeHandle> openVolume(QChar letter) = 0;

    // GetVolumeInformationW of "X:\": the file-system name. False (name unchanged) for a letter not in the drive
    // table or an unreadable root.
    virtual bool volumeFileSystemName(QChar letter, QString* name) = 0;

    // The file's index on its volume (the file reference number): getFileIndex of a path. 0 when it cannot be
    // reached.
    virtual std::uint64_t fileIndex(const QString& windowsPath) = 0;

    // FSCTL_ENUM_USN_DATA: fills `out` (outSize bytes) with the 8-byte next start and the records of references
    // from input.startFileReference on, in reference order, as many as fit; `*returned` is the byte count. False
    // when no record is left, when not even one record fits, or on failure (nothing written to *returned then).
    virtual bool enumUsnData(CVolumeHandle& volume, const MftEnumData& input, void* out, std::uint32_t outSize,
                             std::uint32_t* returned) = 0;

    // FSCTL_GET_NTFS_FILE_RECORD: the file record of `fileReference` into `out`; `*returned` is the byte count
    // (12 plus the record's used size). False when there is no such file or the record does not fit.
    virtual bool ntfsFileRecord(CVolumeHandle& volume, std::uint64_t fileReference, void* out, std::uint32_t outSize,
                                std::uint32_t* returned) = 0;

    // FindFirstFileW of a path naming one file or folder (no wildcards): its attributes, times, 64-bit size
    // and name. A symbolic link is reported as itself, never followed. False when nothing is found.
    virtual bool findFile(const QString& windowsPath, FindData* data) = 0;

    // GetFileAttributesW: true, with the attributes, when the path names a file or folder.
    virtual bool fileAttributes(const QString& windowsPath, std::uint32_t* attributes) = 0;
};

// Forwards every call to `target` (not owned; it must outlive the wrapper). Tests derive from it.
class CVolumeApiWrapper : public CVolumeApi {
public:
    explicit CVolumeApiWrapper(CVolumeApi* target = CVolumeApi::system()) : m_target(target) {}
    CVolumeApi* target() const { return m_target; }

    DriveType driveType(QChar letter) override { return m_target->driveType(letter); }
    std::unique_ptr<CVolumeHandle> openVolume(QChar letter) override { return m_target->openVolume(letter); }
    bool volumeFileSystemName(QChar letter, QString* name) override {
        return m_target->volumeFileSystemName(letter, name);
    }
    std::uint64_t fileIndex(const QString& windowsPath) override { return m_target->fileIndex(windowsPath); }
    bool enumUsnData(CVolumeHandle& volume, const MftEnumData& input, void* out, std::uint32_t outSize,
                     std::uint32_t* returned) override {
        return m_target->enumUsnData(volume, input, out, outSize, returned);
    }
    bool ntfsFileRecord(CVolumeHandle& volume, std::uint64_t fileReference, void* out, std::uint32_t outSize,
                        std::uint32_t* returned) override {
        return m_target->ntfsFileRecord(volume, fileReference, out, outSize, returned);
    }
    bool findFile(const QString& windowsPath, FindData* data) override { return m_target->findFile(windowsPath, data); }
    bool fileAttributes(const QString& windowsPath, std::uint32_t* attributes) override {
        return m_target->fileAttributes(windowsPath, attributes);
    }

private:
    CVolumeApi* m_target;
};

}  // namespace platform
