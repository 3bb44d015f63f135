// readDocumentFile (converter.h) on its own: the helper's PDF filter reads files without linking every converter.
#include <filesystem>
#include <fstream>

#include "helpers/doctext/convert/converter.h"

namespace kr::doctext {

bool readDocumentFile(const std::string& path, std::string& bytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxDocumentBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::size_t(size), '\0');
    in.read(bytes.data(), std::streamsize(size));
    bytes.resize(std::size_t(in.gcount()));
    return !in.bad();
}

}  // namespace kr::doctext
