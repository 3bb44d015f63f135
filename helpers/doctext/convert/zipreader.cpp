/*
 * Opens a zip archive held in memory through libzip and streams the inflated bytes of named
 * entries to a callback, counting only bytes really inflated against the bounds of limits.h. open
 * has to succeed first: until then m_zip is null, contains is false and read returns Missing.
 * m_inflated is never reset, so the archive-wide bound adds up over all entries read through one
 * reader. resolvePartPath does not use the reader at all.
 */
#include "helpers/doctext/convert/zipreader.h"

#include <zip.h>

#include <algorithm>
#include <cctype>

#include "helpers/doctext/convert/limits.h"

namespace kr::doctext {

CZipReader::~CZipReader() {
    // zip_discard also frees the buffer source the archive took over in open, and it writes
    // nothing back.
    if (m_zip) zip_discard(m_zip);
}

bool CZipReader::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // A zero freep flag makes libzip read the caller's bytes in place without freeing them, which
    // is why `bytes` must outlive the reader.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return false;
    }
    m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!m_zip) {
        // A failed zip_open_from_source leaves the source with the caller; once opening succeeds,
        // the archive owns it.
        zip_source_free(source);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        m_names.emplace_back(name ? name : "");
    }
    return true;
}

bool CZipReader::contains(const std::string& name) const {
    return m_zip && zip_name_locate(m_zip, name.c_str(), ZIP_FL_ENC_GUESS) >= 0;
}

CZipReader::Result CZipReader::read(const std::string& name, const std::function<bool(std::string_view)>& consume) {
    if (!m_zip) return Result::Missing;
    const zip_int64_t index = zip_name_locate(m_zip, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return Result::Missing;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &st) != 0) return Result::Failed;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return Result::Encrypted;
    // This is zero when the directory gives no compressed size; the max in the ratio bound then
    // leaves kFreeInflateBytes as the entry's allowance.
    const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;

    zip_file_t* file = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
    if (!file) {
        const zip_error_t* e = zip_get_error(m_zip);
        return zip_error_code_zip(e) == ZIP_ER_NOPASSWD || zip_error_code_zip(e) == ZIP_ER_WRONGPASSWD
                   ? Result::Encrypted
                   : Result::Failed;
    }
    Result result = Result::Ok;
    std::uint64_t entryBytes = 0;
    char buffer[64 * 1024];
    for (;;) {
        if (deadlinePassed()) {
            result = Result::Capped;
            break;
        }
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            result = Result::Failed;
            break;
        }
        if (got == 0) break;
        std::uint64_t take = std::uint64_t(got);
        // Bounds on what has really been inflated: per entry, by ratio past the first MiB, per archive.
        std::uint64_t allowed = kMaxEntryBytes - entryBytes;
        // The ratio check starts only when this piece would take the entry past the free
        // allowance. A ratio bound already below entryBytes gives zero rather than wrapping the
        // unsigned subtraction.
        if (entryBytes + take > kFreeInflateBytes) {
            const std::uint64_t ratioBound = std::max(kFreeInflateBytes, compressed * kMaxInflateRatio);
            allowed = std::min(allowed, ratioBound > entryBytes ? ratioBound - entryBytes : 0);
        }
        allowed = std::min(allowed, kMaxDocumentBytes - m_inflated);
        // capped is decided before trimming, so the allowed part of an oversized piece is still
        // delivered before the loop ends with Capped. With nothing allowed, consume is skipped.
        const bool capped = take > allowed;
        take = std::min(take, allowed);
        entryBytes += take;
        m_inflated += take;
        if (take && !consume(std::string_view(buffer, take))) {
            result = Result::Capped;
            break;
        }
        if (capped) {
            result = Result::Capped;
            break;
        }
    }
    zip_fclose(file);
    return result;
}

CZipReader::Result CZipReader::readAll(const std::string& name, std::string& out) {
    // out is cleared first, so Missing or Encrypted leaves it empty; Capped and Failed leave the
    // bytes delivered up to that point.
    out.clear();
    return read(name, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
}

namespace {

std::string percentDecoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "a%20b" becomes "a b", while "%zz" or
        // a trailing "%4" stays as written.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string resolvePartPath(const std::string& basePart, const std::string& target) {
    std::string t = percentDecoded(target);
    const std::size_t hash = t.find('#');
    if (hash != std::string::npos) t.resize(hash);
    std::vector<std::string> parts;
    if (t.empty() || t[0] != '/') {
        const std::size_t slash = basePart.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : basePart.substr(0, slash);
        std::size_t start = 0;
        while (start < folder.size()) {
            std::size_t end = folder.find('/', start);
            if (end == std::string::npos) end = folder.size();
            if (end > start) parts.push_back(folder.substr(start, end - start));
            start = end + 1;
        }
    }
    std::size_t start = 0;
    // The loop runs while start <= size, so the segment after the last slash is taken too, and
    // ".." above the root is ignored. Traced: "ppt/slides/slide1.xml" + "../notesSlides/n.xml"
    // starts from [ppt, slides], pops to [ppt], then adds notesSlides and n.xml.
    while (start <= t.size()) {
        std::size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        const std::string piece = t.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

}  // namespace kr::doctext
