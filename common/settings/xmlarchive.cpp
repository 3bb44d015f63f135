/*
 * Reads the archive header so that loadXmlArchive can reject text before Boost parses it.
 */
#include "common/settings/xmlarchive.h"

#include <regex>

namespace kr {

std::optional<unsigned> xmlArchiveVersion(const std::string& text, std::size_t& body) {
    const std::size_t start = text.find("<boost_serialization");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = text.find('>', start);
    if (end == std::string::npos) return std::nullopt;
    // The tag runs from "<boost_serialization" up to, but not including, '>', so both patterns
    // match only attributes of that tag.
    const std::string tag = text.substr(start, end - start);
    static const std::regex signature(R"re(\ssignature\s*=\s*"serialization::archive")re");
    // A version has at most five digits (99999), so stoul fits in unsigned.
    static const std::regex version(R"re(\sversion\s*=\s*"([0-9]{1,5})")re");
    std::smatch m;
    if (!std::regex_search(tag, signature) || !std::regex_search(tag, m, version)) return std::nullopt;
    body = end + 1;
    return unsigned(std::stoul(m[1].str()));
}

}  // namespace kr
