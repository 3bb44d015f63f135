// Streams of an OLE compound file (Word, Excel and PowerPoint 97-2003) held in memory, read through libgsf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/doctext/convert/limits.h"

namespace kr::doctext {

class CCompoundFile {
public:
    CCompoundFile() = default;
    ~CCompoundFile();
    CCompoundFile(const CCompoundFile&) = delete;
    CCompoundFile& operator=(const CCompoundFile&) = delete;

    // True when `bytes` start with the compound-file signature.
    static bool hasSignature(std::string_view bytes);

    // Opens the compound file held in `bytes`, which must outlive this object.
    bool open(std::string_view bytes);
    // True when a stream of that name exists in the root storage.
    bool hasStream(const char* name) const;
    // Reads the stream `name` of the root storage, at most `maxBytes` of it. False when it is missing or cannot be
    // read (then `out` is empty).
    bool readStream(const char* name, std::string& out, std::uint64_t maxBytes = kMaxEntryBytes) const;

private:
    void* m_input = nullptr;    // GsfInput over the bytes
    void* m_storage = nullptr;  // GsfInfile of the root storage
};

// Little-endian readers over a byte string; out-of-range reads give 0 and clear `ok`.
class CByteReader {
public:
    explicit CByteReader(std::string_view data) : m_data(data) {}
    std::uint8_t u8(std::size_t at) { return std::uint8_t(byte(at)); }
    std::uint16_t u16(std::size_t at) { return std::uint16_t(byte(at) | (byte(at + 1) << 8)); }
    std::uint32_t u32(std::size_t at) { return u16(at) | (std::uint32_t(u16(at + 2)) << 16); }
    bool has(std::size_t at, std::size_t n) const { return at <= m_data.size() && n <= m_data.size() - at; }
    std::size_t size() const { return m_data.size(); }
    std::string_view slice(std::size_t at, std::size_t n) {
        if (!has(at, n)) {
            m_ok = false;
            return {};
        }
        return m_data.substr(at, n);
    }
    bool ok() const { return m_ok; }

private:
    unsigned byte(std::size_t at) {
        if (at >= m_data.size()) {
            m_ok = false;
            return 0;
        }
        return static_cast<unsigned char>(m_data[at]);
    }
    std::string_view m_data;
    bool m_ok = true;
};

}  // namespace kr::doctext
