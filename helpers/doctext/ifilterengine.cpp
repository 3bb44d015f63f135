/*
 * Reads a document through its registered filter and folds every text piece through one lookup
 * table. The table covers all 65536 UTF-16 units and is built on first use: each unit first passes
 * blankUnprintable, then the rows of kFoldRows overwrite their ranges in order. extractWithIFilter
 * walks the chunks and writes a break mark before each text chunk. It reads the chunk's text into
 * a zeroed buffer one piece at a time and folds each piece with normalizeFilterText before
 * appending it. FilterSession ties COM initialisation and both interfaces to the function's scope.
 */
#include "helpers/doctext/ifilterengine.h"

#include <QFileInfo>
#include <algorithm>
#include <array>
#include <vector>

#include "helpers/doctext/convert/limits.h"
#include "platform/ifilter.h"
#include "platform/paths.h"

namespace {

// One row of the fold table: the units first..last map to `out` (every one of them), or, when `sequential`, the
// n-th unit to out + n. Rows are applied in order over blankUnprintable's result, so a later row wins.
struct FoldRow {
    // Both ends of the range are inclusive.
    char16_t first, last;
    char16_t out;
    bool sequential;
};

constexpr char16_t kBlank = u' ';

// Sequential rows trace like this: {0x00B2, 0x00B3, '2', true} gives U+00B2 -> '2' and U+00B3 ->
// '3', and the last row maps U+FF01..U+FF5E one to one onto '!'..'~'. Every output is an ASCII
// unit.
constexpr FoldRow kFoldRows[] = {
    {0x00A1, 0x00A1, u'!', false},  {0x00A6, 0x00A6, u'|', false},   {0x00A7, 0x00A7, u':', false},
    {0x00A9, 0x00A9, u'c', false},  {0x00AB, 0x00AB, u'"', false},   {0x00BB, 0x00BB, u'"', false},
    {0x00AC, 0x00AC, u'!', false},  {0x00AD, 0x00AD, u'-', false},   {0x00B7, 0x00B7, u'-', false},
    {0x00AE, 0x00AE, u'r', false},  {0x00B0, 0x00B0, u'\'', false},  {0x00B2, 0x00B3, u'2', true},
    {0x00B5, 0x00B5, u'u', false},  {0x00B6, 0x00B6, u'\n', false},  {0x00B9, 0x00B9, u'1', false},
    {0x00BF, 0x00BF, u'?', false},  {0x2000, 0x200D, kBlank, false}, {0x202F, 0x202F, kBlank, false},
    {0x2010, 0x2015, u'-', false},  {0x2027, 0x2027, u'-', false},   {0x2043, 0x2043, u'-', false},
    {0x2016, 0x2016, u'|', false},  {0x2017, 0x2017, u'_', false},   {0x203E, 0x2040, u'_', false},
    {0x2018, 0x201B, u'\'', false}, {0x2032, 0x2032, u'\'', false},  {0x2035, 0x2035, u'\'', false},
    {0x2039, 0x203A, u'\'', false}, {0x201C, 0x201F, u'"', false},   {0x2033, 0x2034, u'"', false},
    {0x2036, 0x2037, u'"', false},  {0x2020, 0x2023, u':', false},   {0x203B, 0x203B, u':', false},
    {0x2024, 0x2026, u'.', false},  {0x2028, 0x2029, u'\n', false},  {0x2030, 0x2031, u'%', false},
    {0x2038, 0x2038, u'^', false},  {0x2041, 0x2041, u'^', false},   {0x203C, 0x203D, u'!', false},
    {0x2042, 0x2042, u'*', false},  {0x2044, 0x2044, u'/', false},   {0x2045, 0x2045, u'[', false},
    {0x2046, 0x2046, u']', false},  {0x2070, 0x2070, u'0', false},   {0x2074, 0x2079, u'4', true},
    {0x207A, 0x207A, u'+', false},  {0x208A, 0x208A, u'+', false},   {0x2080, 0x2089, u'0', true},
    {0x208B, 0x208B, u'-', false},  {0x208C, 0x208C, u'=', false},   {0x208D, 0x208E, u'(', true},
    {0x2460, 0x2468, u'1', true},   {0x2474, 0x247C, u'1', true},    {0x2488, 0x2490, u'1', true},
    {0x249C, 0x24B5, u'a', true},   {0x24D0, 0x24E9, u'a', true},    {0x24B6, 0x24CF, u'A', true},
    {0x24EA, 0x24EA, u'0', false},  {0x2500, 0x257F, u'|', false},   {0x2580, 0x259F, u'#', false},
    {0x25A0, 0x25FF, u'*', false},  {0x2600, 0x267F, u'.', false},   {0x3000, 0x3000, kBlank, false},
    {0x3001, 0x3001, u',', false},  {0x3002, 0x3002, u'.', false},   {0x3003, 0x3003, u'"', false},
    {0x301D, 0x301F, u'"', false},  {0x3007, 0x3007, u'0', false},   {0x3008, 0x3008, u'<', false},
    {0x300A, 0x300A, u'<', false},  {0x3009, 0x3009, u'>', false},   {0x300B, 0x300B, u'>', false},
    {0x3010, 0x3010, u'[', false},  {0x3016, 0x3016, u'[', false},   {0x301A, 0x301A, u'[', false},
    {0x3011, 0x3011, u']', false},  {0x3017, 0x3017, u']', false},   {0x301B, 0x301B, u']', false},
    {0x3014, 0x3014, u'(', false},  {0x3018, 0x3018, u'(', false},   {0x3015, 0x3015, u')', false},
    {0x3019, 0x3019, u')', false},  {0x301C, 0x301C, u'~', false},   {0x3030, 0x3030, u'~', false},
    {0x3021, 0x3029, u'1', true},   {0x3220, 0x3228, u'1', true},    {0x3280, 0x3288, u'1', true},
    {0xFE30, 0xFE30, u'.', false},  {0xFE52, 0xFE52, u'.', false},   {0xFE31, 0xFE32, u'-', false},
    {0xFE58, 0xFE58, u'-', false},  {0xFE63, 0xFE63, u'-', false},   {0xFE33, 0xFE33, u'_', false},
    {0xFE49, 0xFE4A, u'_', false},  {0xFE4D, 0xFE4E, u'_', false},   {0xFE34, 0xFE34, u'~', false},
    {0xFE4B, 0xFE4C, u'~', false},  {0xFE4F, 0xFE4F, u'~', false},   {0xFE35, 0xFE35, u'(', false},
    {0xFE39, 0xFE39, u'(', false},  {0xFE59, 0xFE59, u'(', false},   {0xFE5D, 0xFE5D, u'(', false},
    {0xFE36, 0xFE36, u')', false},  {0xFE3A, 0xFE3A, u')', false},   {0xFE5A, 0xFE5A, u')', false},
    {0xFE5E, 0xFE5E, u')', false},  {0xFE37, 0xFE37, u'{', false},   {0xFE5B, 0xFE5B, u'{', false},
    {0xFE38, 0xFE38, u'}', false},  {0xFE5C, 0xFE5C, u'}', false},   {0xFE3B, 0xFE3B, u'[', false},
    {0xFE41, 0xFE41, u'[', false},  {0xFE43, 0xFE43, u'[', false},   {0xFE3C, 0xFE3C, u']', false},
    {0xFE42, 0xFE42, u']', false},  {0xFE44, 0xFE44, u']', false},   {0xFE3D, 0xFE3D, u'<', false},
    {0xFE3F, 0xFE3F, u'<', false},  {0xFE64, 0xFE64, u'<', false},   {0xFE3E, 0xFE3E, u'>', false},
    {0xFE40, 0xFE40, u'>', false},  {0xFE65, 0xFE65, u'>', false},   {0xFE50, 0xFE51, u',', false},
    {0xFE54, 0xFE54, u';', false},  {0xFE55, 0xFE55, u':', false},   {0xFE56, 0xFE56, u'?', false},
    {0xFE57, 0xFE57, u'!', false},  {0xFE5F, 0xFE5F, u'#', false},   {0xFE60, 0xFE60, u'&', false},
    {0xFE61, 0xFE61, u'*', false},  {0xFE62, 0xFE62, u'+', false},   {0xFE66, 0xFE66, u'=', false},
    {0xFE68, 0xFE68, u'\\', false}, {0xFE69, 0xFE69, u'$', false},   {0xFE6A, 0xFE6A, u'%', false},
    {0xFE6B, 0xFE6B, u'@', false},  {0xFF01, 0xFF5E, u'!', true},
};

const std::array<char16_t, 0x10000>& foldTable() {
    // The table is a function-local static, so it is built once, on the first call, even with
    // several threads.
    static const std::array<char16_t, 0x10000> table = [] {
        std::array<char16_t, 0x10000> t{};
        // The counter is 32-bit because a char16_t counter would wrap after 0xFFFF and the loop
        // would never end.
        for (std::uint32_t u = 0; u < 0x10000; ++u) {
            char16_t c = char16_t(u);
            blankUnprintable(c);
            t[u] = c;
        }
        // row.out plus the offset is cut back to char16_t, so U+2076 in {0x2074, 0x2079, '4',
        // true} gets '4' + 2 = '6'.
        for (const FoldRow& row : kFoldRows)
            for (std::uint32_t u = row.first; u <= row.last; ++u)
                t[u] = row.sequential ? char16_t(row.out + (u - row.first)) : row.out;
        return t;
    }();
    return table;
}

// The break mark written before a text chunk.
const char16_t* breakMark(platform::ChunkBreak type) {
    // A word break gives a blank and the three larger breaks give CR LF; NoBreak and any value
    // outside the enum give an empty mark.
    switch (type) {
        case platform::ChunkBreak::EndOfWord:
            return u" ";
        case platform::ChunkBreak::EndOfSentence:
        case platform::ChunkBreak::EndOfParagraph:
        case platform::ChunkBreak::EndOfChapter:
            return u"\r\n";
        case platform::ChunkBreak::NoBreak:
            break;
    }
    return u"";
}

// Releases what was obtained and balances COM on every way out.
struct FilterSession {
    // Each pointer is set only once its interface is obtained, so the destructor releases just
    // what exists.
    platform::IUnknown* unknown = nullptr;
    platform::IFilter* filter = nullptr;
    FilterSession() { platform::coInitialize(); }
    ~FilterSession() {
        // Both interfaces are released before coUninitialize, since COM objects are not to be
        // released after their thread has left COM.
        if (filter) filter->release();
        if (unknown) unknown->release();
        platform::coUninitialize();
    }
    FilterSession(const FilterSession&) = delete;
    FilterSession& operator=(const FilterSession&) = delete;
};

constexpr std::uint32_t kInitFlags = platform::kInitCanonParagraphs | platform::kInitCanonHyphens |
                                     platform::kInitCanonSpaces | platform::kInitApplyIndexAttributes |
                                     platform::kInitIndexingOnly;
// Pins the combined flag value, so a change to any of these constants in platform/ifilter.h stops
// the build.
static_assert(kInitFlags == 0x5D);

}  // namespace

void blankUnprintable(char16_t& unit) {
    // A character outside the BMP arrives as two surrogate units and so comes out as two blanks;
    // U+0007 or U+E000 becomes one blank.
    const bool keep = unit == u'\t' || unit == u'\n' || unit == u'\r' || (unit >= 0x0020 && unit <= 0xD7FF) ||
                      (unit >= 0xF8FF && unit <= 0xFFFD);
    if (!keep) unit = kBlank;
}

// Any char16_t is a valid index into the 0x10000-entry table.
char16_t foldFilterUnit(char16_t unit) { return foldTable()[unit]; }

void normalizeFilterText(std::uint32_t count, char16_t* buffer) {
    // The caller needs room for count + 1 units; extractWithIFilter allocates kFilterReadUnits + 1
    // for this zero.
    buffer[count] = 0;
    const auto& table = foldTable();
    for (std::uint32_t i = 0; i < count; ++i) buffer[i] = table[buffer[i]];
}

bool extractWithIFilter(const QString& path, QString& text) {
    text.clear();
    const QString native = platform::toNativePath(path);
    // Only this existence check uses the native path; the filter is loaded with the Windows-form
    // path as given.
    if (native.isEmpty() || !QFileInfo::exists(native)) return false;

    FilterSession session;
    if (platform::loadIFilter(path, nullptr, &session.unknown) != platform::FilterResult::Ok || !session.unknown)
        return false;
    void* filter = nullptr;
    if (session.unknown->queryInterface(platform::InterfaceId::Filter, &filter) != platform::FilterResult::Ok ||
        !filter)
        return false;
    session.filter = static_cast<platform::IFilter*>(filter);
    std::uint32_t outFlags = 0;
    if (!platform::succeeded(session.filter->init(kInitFlags, 0, nullptr, &outFlags))) return false;

    QString collected;
    std::vector<char16_t> buffer(kFilterReadUnits + 1);
    const auto capped = [&] { return collected.size() > kMaxFilterTextUnits || kr::doctext::deadlinePassed(); };
    while (!capped()) {
        platform::StatChunk chunk;
        const platform::FilterResult got = session.filter->getChunk(&chunk);
        if (got == platform::FilterResult::EndOfChunks) break;
        // An embedded object or link the filter cannot reach skips only that chunk. Any other
        // failure returns false, leaving text cleared and dropping what was collected.
        if (got == platform::FilterResult::EmbeddingUnavailable || got == platform::FilterResult::LinkUnavailable)
            continue;
        if (!platform::succeeded(got)) return false;
        // Chunks that are not text get no break mark.
        if (!(chunk.flags & platform::kChunkText)) continue;
        // The mark is written before any text is read, so a text chunk that yields nothing still
        // leaves its mark.
        collected += QString::fromUtf16(breakMark(chunk.breakType));
        for (;;) {
            // Units the filter leaves unwritten stay zero, and the fold turns a zero into a blank.
            std::fill(buffer.begin(), buffer.end(), char16_t(0));
            std::uint32_t count = kFilterReadUnits;
            const platform::FilterResult read = session.filter->getText(&count, buffer.data());
            if (read == platform::FilterResult::NoMoreText) break;
            if (!platform::succeeded(read)) return false;
            // A filter reporting more than was asked is held to the buffer; one reporting success without any
            // text has nothing more to give for this chunk.
            count = std::min(count, kFilterReadUnits);
            if (count == 0) break;
            normalizeFilterText(count, buffer.data());
            collected += QString::fromUtf16(buffer.data(), qsizetype(count));
            // LastText means this piece ends the chunk, so no further GetText call is made for it.
            if (read == platform::FilterResult::LastText || capped()) break;
        }
    }
    // text is filled only here, after a run that reached the end, the size cap or the deadline.
    text = collected;
    return true;
}
