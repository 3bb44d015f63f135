// PowerPoint 97-2003 binary presentations (ppt, pps, and dps files, which are the same format).
//
// Records: a header of verAndInstance (u16: version in the low 4 bits, 0xF for a container; instance above),
// type (u16) and length (u32), then the data. The "Current User" stream gives the offset of the newest
// UserEditAtom in the "PowerPoint Document" stream; the chain of UserEditAtoms gives the persist directories
// (persist id -> stream offset) and the DocumentContainer. In it, the SlideListWithText of instance 0 lists the
// slides in order (a SlidePersistAtom each, followed by the text atoms of its placeholders) and that of instance 2
// the notes. The text of other shapes lies in each slide's or notes page's own container.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helpers/doctext/convert/compoundfile.h"
#include "helpers/doctext/convert/formats.h"

namespace kr::doctext {

namespace {

enum : std::uint16_t {
    kDocument = 0x03E8,
    kSlide = 0x03EE,
    kNotes = 0x03F0,
    kSlidePersist = 0x03F3,
    kTextChars = 0x0FA0,
    kTextBytes = 0x0FA8,
    kSlideListWithText = 0x0FF0,
    kUserEdit = 0x0FF5,
    kPersistDirectory = 0x1772,
};

constexpr std::uint32_t kEncryptedToken = 0xF3D1C4DF;
constexpr int kMaxRecordDepth = 64;

struct RecordHeader {
    std::uint16_t instance = 0, type = 0;
    bool container = false;
    std::size_t data = 0, length = 0;  // offset and size of the record's data
};

bool headerAt(CByteReader& in, std::size_t pos, std::size_t limit, RecordHeader& h) {
    if (pos + 8 > limit || !in.has(pos, 8)) return false;
    const std::uint16_t verInst = in.u16(pos);
    h.container = (verInst & 0x000F) == 0x000F;
    h.instance = std::uint16_t(verInst >> 4);
    h.type = in.u16(pos + 2);
    h.length = in.u32(pos + 4);
    h.data = pos + 8;
    return h.length <= limit - h.data;
}

// The text of one text atom: paragraph and line ends become line feeds.
std::u16string atomText(CByteReader& in, const RecordHeader& h) {
    std::u16string out;
    const std::string_view data = in.slice(h.data, h.length);
    if (h.type == kTextChars) {
        for (std::size_t k = 0; k + 1 < data.size(); k += 2)
            out += char16_t(static_cast<unsigned char>(data[k]) | (static_cast<unsigned char>(data[k + 1]) << 8));
    } else {
        for (const char c : data) out += char16_t(static_cast<unsigned char>(c));  // the low bytes of UTF-16 units
    }
    for (char16_t& c : out) {
        if (c == u'\r' || c == 0x0B)
            c = u'\n';
        else if (c < 0x20 && c != u'\t' && c != u'\n')
            c = u' ';
    }
    return out;
}

class CPresentation {
public:
    CPresentation(std::string_view stream, CTextSink& sink) : m_stream(stream), m_in(stream), m_sink(sink) {}

    // False when the persist structure cannot be followed.
    bool run(std::uint32_t currentEdit) {
        std::uint32_t docRef = 0;
        std::set<std::uint32_t> seen;
        std::uint32_t edit = currentEdit;
        bool first = true;
        while (edit && seen.insert(edit).second && seen.size() < 1000) {
            RecordHeader h;
            if (!headerAt(m_in, edit, m_stream.size(), h) || h.type != kUserEdit || h.length < 0x1C) return !first;
            if (first) {
                if (h.length >= 0x20) return true;  // an encryption session: no text without the password
                docRef = m_in.u32(h.data + 16);
                first = false;
            }
            readPersistDirectory(m_in.u32(h.data + 12));
            edit = m_in.u32(h.data + 8);
        }
        const auto doc = m_persist.find(docRef);
        RecordHeader document;
        if (doc == m_persist.end() || !headerAt(m_in, doc->second, m_stream.size(), document) ||
            document.type != kDocument)
            return false;

        struct Page {
            std::uint32_t persistRef = 0;
            std::u16string text;
        };
        std::vector<Page> slides, notes;
        forChildren(document, [&](const RecordHeader& list) {
            if (list.type != kSlideListWithText || (list.instance != 0 && list.instance != 2)) return;
            std::vector<Page>& pages = list.instance == 0 ? slides : notes;
            forChildren(list, [&](const RecordHeader& r) {
                if (r.type == kSlidePersist && pages.size() < 100000) {
                    pages.push_back({m_in.u32(r.data), {}});
                } else if ((r.type == kTextChars || r.type == kTextBytes) && !pages.empty()) {
                    pages.back().text += atomText(m_in, r);
                    pages.back().text += u'\n';
                }
            });
        });
        for (const std::vector<Page>* pages : {&slides, &notes}) {
            for (const Page& page : *pages) {
                if (m_sink.done()) return true;
                m_sink.appendUtf16(page.text);
                const auto at = m_persist.find(page.persistRef);
                RecordHeader container;
                if (at != m_persist.end() && headerAt(m_in, at->second, m_stream.size(), container) &&
                    (container.type == kSlide || container.type == kNotes))
                    drawingText(container, 0);
                m_sink.lineBreak();
            }
        }
        return true;
    }

    // Without a usable persist structure: every text atom of the stream in order.
    void scanAll() {
        RecordHeader whole;
        whole.container = true;
        whole.data = 0;
        whole.length = m_stream.size();
        drawingText(whole, 0);
    }

private:
    template <typename Fn>
    void forChildren(const RecordHeader& parent, Fn fn) {
        std::size_t pos = parent.data;
        const std::size_t end = parent.data + parent.length;
        RecordHeader child;
        while (headerAt(m_in, pos, end, child)) {
            fn(child);
            pos = child.data + child.length;
        }
    }

    void drawingText(const RecordHeader& container, int depth) {
        if (depth > kMaxRecordDepth) return;
        forChildren(container, [&](const RecordHeader& r) {
            if (m_sink.done()) return;
            if (r.type == kTextChars || r.type == kTextBytes) {
                m_sink.appendUtf16(atomText(m_in, r));
                m_sink.lineBreak();
            } else if (r.container) {
                drawingText(r, depth + 1);
            }
        });
    }

    void readPersistDirectory(std::uint32_t offset) {
        RecordHeader h;
        if (!headerAt(m_in, offset, m_stream.size(), h) || h.type != kPersistDirectory) return;
        std::size_t pos = h.data;
        const std::size_t end = h.data + h.length;
        while (pos + 4 <= end) {
            const std::uint32_t entry = m_in.u32(pos);
            const std::uint32_t id = entry & 0xFFFFF;
            const std::uint32_t count = entry >> 20;
            pos += 4;
            for (std::uint32_t k = 0; k < count && pos + 4 <= end; ++k, pos += 4)
                m_persist.emplace(id + k, m_in.u32(pos));  // newer edits were read first and win
        }
    }

    std::string_view m_stream;
    CByteReader m_in;
    CTextSink& m_sink;
    std::map<std::uint32_t, std::uint32_t> m_persist;
};

}  // namespace

bool convertPowerPoint(std::string_view bytes, CTextSink& sink) {
    CCompoundFile file;
    if (!file.open(bytes)) return false;
    std::string stream, currentUser;
    if (!file.readStream("PowerPoint Document", stream)) return false;
    std::uint32_t currentEdit = 0;
    if (file.readStream("Current User", currentUser)) {
        CByteReader in(currentUser);
        if (in.u32(12) == kEncryptedToken) return true;  // encrypted: no text without the password
        currentEdit = in.u32(16);
    }
    const std::size_t mark = sink.mark();
    CPresentation presentation(stream, sink);
    if (!currentEdit || !presentation.run(currentEdit)) {
        sink.rollback(mark);
        presentation.scanAll();
    }
    return true;
}

}  // namespace kr::doctext
