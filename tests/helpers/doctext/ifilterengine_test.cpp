// The IFilter engine: the fold table, the chunk loop driven by a scripted filter, and the PDF filter on real PDFs.
#include "helpers/doctext/ifilterengine.h"

#include <gtest/gtest.h>

#include <QFile>
#include <vector>

#include "helpers/doctext/pdffilter.h"
#include "platform/drivetable.h"
#include "platform/ifilter.h"
#include "support/docfixtures.h"
#include "support/qstringprint.h"
#include "support/testutil.h"

using platform::ChunkBreak;
using platform::FilterResult;

namespace {

// ---- fold ----

struct FoldRow {
    // An inclusive range of UTF-16 units. Only its two end units are checked against the expected
    // outputs.
    char16_t first, last;
    // For a range row such as {0x00B2, 0x00B3, '2', '3'}, each end is folded separately: 0x00B2 to
    // '2' and 0x00B3 to '3'.
    char16_t outFirst, outLast;  // what the first and the last unit of the row fold to
};
// The blank that units with no printable form fold to.
constexpr char16_t B = u' ';
// Every row of the fold table; "unchanged" rows map to themselves.
constexpr FoldRow kRows[] = {
    {0x0000, 0x0000, B, B},           {0x0001, 0x0008, B, B},           {0x000B, 0x000B, B, B},
    {0x000C, 0x000C, B, B},           {0x000E, 0x001F, B, B},           {0x0009, 0x0009, 0x0009, 0x0009},
    {0x000A, 0x000A, 0x000A, 0x000A}, {0x000D, 0x000D, 0x000D, 0x000D}, {0x0020, 0x00A0, 0x0020, 0x00A0},
    {0x00A1, 0x00A1, '!', '!'},       {0x00A2, 0x00A5, 0x00A2, 0x00A5}, {0x00A8, 0x00A8, 0x00A8, 0x00A8},
    {0x00AA, 0x00AA, 0x00AA, 0x00AA}, {0x00AF, 0x00AF, 0x00AF, 0x00AF}, {0x00B1, 0x00B1, 0x00B1, 0x00B1},
    {0x00B4, 0x00B4, 0x00B4, 0x00B4}, {0x00B8, 0x00B8, 0x00B8, 0x00B8}, {0x00BA, 0x00BA, 0x00BA, 0x00BA},
    {0x00BC, 0x00BE, 0x00BC, 0x00BE}, {0x00A6, 0x00A6, '|', '|'},       {0x00A7, 0x00A7, ':', ':'},
    {0x00A9, 0x00A9, 'c', 'c'},       {0x00AB, 0x00AB, '"', '"'},       {0x00BB, 0x00BB, '"', '"'},
    {0x00AC, 0x00AC, '!', '!'},       {0x00AD, 0x00AD, '-', '-'},       {0x00B7, 0x00B7, '-', '-'},
    {0x00AE, 0x00AE, 'r', 'r'},       {0x00B0, 0x00B0, '\'', '\''},     {0x00B2, 0x00B3, '2', '3'},
    {0x00B5, 0x00B5, 'u', 'u'},       {0x00B6, 0x00B6, '\n', '\n'},     {0x00B9, 0x00B9, '1', '1'},
    {0x00BF, 0x00BF, '?', '?'},       {0x00C0, 0x1FFF, 0x00C0, 0x1FFF}, {0x2000, 0x200D, B, B},
    {0x202F, 0x202F, B, B},           {0x200E, 0x200F, 0x200E, 0x200F}, {0x202A, 0x202E, 0x202A, 0x202E},
    {0x2047, 0x206F, 0x2047, 0x206F}, {0x2010, 0x2015, '-', '-'},       {0x2027, 0x2027, '-', '-'},
    {0x2043, 0x2043, '-', '-'},       {0x2016, 0x2016, '|', '|'},       {0x2017, 0x2017, '_', '_'},
    {0x203E, 0x2040, '_', '_'},       {0x2018, 0x201B, '\'', '\''},     {0x2032, 0x2032, '\'', '\''},
    {0x2035, 0x2035, '\'', '\''},     {0x2039, 0x203A, '\'', '\''},     {0x201C, 0x201F, '"', '"'},
    {0x2033, 0x2034, '"', '"'},       {0x2036, 0x2037, '"', '"'},       {0x2020, 0x2023, ':', ':'},
    {0x203B, 0x203B, ':', ':'},       {0x2024, 0x2026, '.', '.'},       {0x2028, 0x2029, '\n', '\n'},
    {0x2030, 0x2031, '%', '%'},       {0x2038, 0x2038, '^', '^'},       {0x2041, 0x2041, '^', '^'},
    {0x203C, 0x203D, '!', '!'},       {0x2042, 0x2042, '*', '*'},       {0x2044, 0x2044, '/', '/'},
    {0x2045, 0x2046, '[', ']'},       {0x2070, 0x2070, '0', '0'},       {0x2071, 0x2073, 0x2071, 0x2073},
    {0x207B, 0x207F, 0x207B, 0x207F}, {0x2074, 0x2079, '4', '9'},       {0x207A, 0x207A, '+', '+'},
    {0x208A, 0x208A, '+', '+'},       {0x2080, 0x2089, '0', '9'},       {0x208B, 0x208B, '-', '-'},
    {0x208C, 0x208C, '=', '='},       {0x208D, 0x208E, '(', ')'},       {0x208F, 0x245F, 0x208F, 0x245F},
    {0x2460, 0x2468, '1', '9'},       {0x2474, 0x247C, '1', '9'},       {0x2488, 0x2490, '1', '9'},
    {0x2469, 0x2473, 0x2469, 0x2473}, {0x247D, 0x2487, 0x247D, 0x2487}, {0x2491, 0x249B, 0x2491, 0x249B},
    {0x24EB, 0x24FF, 0x24EB, 0x24FF}, {0x249C, 0x24B5, 'a', 'z'},       {0x24D0, 0x24E9, 'a', 'z'},
    {0x24B6, 0x24CF, 'A', 'Z'},       {0x24EA, 0x24EA, '0', '0'},       {0x2500, 0x257F, '|', '|'},
    {0x2580, 0x259F, '#', '#'},       {0x25A0, 0x25FF, '*', '*'},       {0x2600, 0x267F, '.', '.'},
    {0x2680, 0x2FFF, 0x2680, 0x2FFF}, {0x3000, 0x3000, B, B},           {0x3001, 0x3001, ',', ','},
    {0x3002, 0x3002, '.', '.'},       {0x3003, 0x3003, '"', '"'},       {0x301D, 0x301F, '"', '"'},
    {0x3004, 0x3006, 0x3004, 0x3006}, {0x300C, 0x300F, 0x300C, 0x300F}, {0x3012, 0x3013, 0x3012, 0x3013},
    {0x3020, 0x3020, 0x3020, 0x3020}, {0x302A, 0x302F, 0x302A, 0x302F}, {0x3007, 0x3007, '0', '0'},
    {0x3008, 0x3008, '<', '<'},       {0x300A, 0x300A, '<', '<'},       {0x3009, 0x3009, '>', '>'},
    {0x300B, 0x300B, '>', '>'},       {0x3010, 0x3010, '[', '['},       {0x3016, 0x3016, '[', '['},
    {0x301A, 0x301A, '[', '['},       {0x3011, 0x3011, ']', ']'},       {0x3017, 0x3017, ']', ']'},
    {0x301B, 0x301B, ']', ']'},       {0x3014, 0x3014, '(', '('},       {0x3018, 0x3018, '(', '('},
    {0x3015, 0x3015, ')', ')'},       {0x3019, 0x3019, ')', ')'},       {0x301C, 0x301C, '~', '~'},
    {0x3030, 0x3030, '~', '~'},       {0x3021, 0x3029, '1', '9'},       {0x3220, 0x3228, '1', '9'},
    {0x3280, 0x3288, '1', '9'},       {0x3031, 0x321F, 0x3031, 0x321F}, {0x3229, 0x327F, 0x3229, 0x327F},
    {0x3289, 0xD7FF, 0x3289, 0xD7FF}, {0xD800, 0xF8FE, B, B},           {0xF8FF, 0xFE2F, 0xF8FF, 0xFE2F},
    {0xFE30, 0xFE30, '.', '.'},       {0xFE52, 0xFE52, '.', '.'},       {0xFE31, 0xFE32, '-', '-'},
    {0xFE58, 0xFE58, '-', '-'},       {0xFE63, 0xFE63, '-', '-'},       {0xFE33, 0xFE33, '_', '_'},
    {0xFE49, 0xFE4A, '_', '_'},       {0xFE4D, 0xFE4E, '_', '_'},       {0xFE34, 0xFE34, '~', '~'},
    {0xFE4B, 0xFE4C, '~', '~'},       {0xFE4F, 0xFE4F, '~', '~'},       {0xFE35, 0xFE35, '(', '('},
    {0xFE39, 0xFE39, '(', '('},       {0xFE59, 0xFE59, '(', '('},       {0xFE5D, 0xFE5D, '(', '('},
    {0xFE36, 0xFE36, ')', ')'},       {0xFE3A, 0xFE3A, ')', ')'},       {0xFE5A, 0xFE5A, ')', ')'},
    {0xFE5E, 0xFE5E, ')', ')'},       {0xFE37, 0xFE37, '{', '{'},       {0xFE5B, 0xFE5B, '{', '{'},
    {0xFE38, 0xFE38, '}', '}'},       {0xFE5C, 0xFE5C, '}', '}'},       {0xFE3B, 0xFE3B, '[', '['},
    {0xFE41, 0xFE41, '[', '['},       {0xFE43, 0xFE43, '[', '['},       {0xFE3C, 0xFE3C, ']', ']'},
    {0xFE42, 0xFE42, ']', ']'},       {0xFE44, 0xFE44, ']', ']'},       {0xFE3D, 0xFE3D, '<', '<'},
    {0xFE3F, 0xFE3F, '<', '<'},       {0xFE64, 0xFE64, '<', '<'},       {0xFE3E, 0xFE3E, '>', '>'},
    {0xFE40, 0xFE40, '>', '>'},       {0xFE65, 0xFE65, '>', '>'},       {0xFE45, 0xFE48, 0xFE45, 0xFE48},
    {0xFE53, 0xFE53, 0xFE53, 0xFE53}, {0xFE67, 0xFE67, 0xFE67, 0xFE67}, {0xFE6C, 0xFF00, 0xFE6C, 0xFF00},
    {0xFF5F, 0xFFFD, 0xFF5F, 0xFFFD}, {0xFE50, 0xFE51, ',', ','},       {0xFE54, 0xFE54, ';', ';'},
    {0xFE55, 0xFE55, ':', ':'},       {0xFE56, 0xFE56, '?', '?'},       {0xFE57, 0xFE57, '!', '!'},
    {0xFE5F, 0xFE5F, '#', '#'},       {0xFE60, 0xFE60, '&', '&'},       {0xFE61, 0xFE61, '*', '*'},
    {0xFE62, 0xFE62, '+', '+'},       {0xFE66, 0xFE66, '=', '='},       {0xFE68, 0xFE68, '\\', '\\'},
    {0xFE69, 0xFE69, '$', '$'},       {0xFE6A, 0xFE6A, '%', '%'},       {0xFE6B, 0xFE6B, '@', '@'},
    {0xFF01, 0xFF5E, 0x0021, 0x007E}, {0xFFFE, 0xFFFF, B, B},
};

// True for tab, LF, CR, 0x20-0xD7FF and 0xF8FF-0xFFFD. All other C0 controls, 0xD800-0xF8FE,
// 0xFFFE and 0xFFFF are not printable.
bool printable(char16_t u) {
    return u == u'\t' || u == u'\n' || u == u'\r' || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xF8FF && u <= 0xFFFD);
}

}  // namespace

// `covered` has one flag per unit. The loop variable is 32-bit, so the loop over the last row,
// which ends at 0xFFFF, can finish without wrapping.
TEST(FilterFold, FirstAndLastUnitOfEveryRow) {
    std::vector<bool> covered(0x10000, false);
    for (const FoldRow& r : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << "row " << int(r.first) << "-" << int(r.last));
        EXPECT_EQ(foldFilterUnit(r.first), r.outFirst);
        EXPECT_EQ(foldFilterUnit(r.last), r.outLast);
        for (std::uint32_t u = r.first; u <= r.last; ++u) covered[u] = true;
    }
    // The rows cover every unit.
    for (std::uint32_t u = 0; u < 0x10000; ++u) EXPECT_TRUE(covered[u]) << std::hex << u;
}

// Across all 65536 units, a folded unit must be printable and fold to itself again. Any unit that
// changes must become ASCII. blankUnprintable must replace exactly the unprintable units with the
// blank.
TEST(FilterFold, InvariantsOverAllUnits) {
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        const char16_t in = char16_t(u);
        const char16_t out = foldFilterUnit(in);
        EXPECT_TRUE(printable(out)) << std::hex << u;
        EXPECT_EQ(foldFilterUnit(out), out) << std::hex << u;  // folding twice changes nothing
        if (out != in) {
            EXPECT_LT(out, 0x80) << std::hex << u;  // a changed unit becomes ASCII
        }
        char16_t blanked = in;
        blankUnprintable(blanked);
        EXPECT_EQ(blanked, printable(in) ? in : B) << std::hex << u;
    }
    // normalizeFilterText folds in place and stores a zero after the count.
    char16_t buffer[] = {0xFF21, 0xFF22, 0xFF23, 0xFF11, 0xFF12, 0xFF13, 0x2460, 0xD83D, 0xDE00, 0xFFFE, 'x', 'y'};
    normalizeFilterText(10, buffer);
    EXPECT_EQ(std::u16string(buffer), u"ABC1231   ");
    EXPECT_EQ(buffer[11], u'y');
}

namespace {

// ---- a scripted filter ----

struct Read {
    // What getText returns for this read and the units it copies.
    FilterResult result;
    std::u16string text;
    // A nonzero value is reported instead of the copied count; the clamping row uses 100000 with a
    // shorter text.
    std::uint32_t reported = 0;  // the count the filter claims; 0: the units it copied
};
struct Chunk {
    FilterResult result = FilterResult::Ok;
    ChunkBreak breakType = ChunkBreak::NoBreak;
    std::uint32_t flags = platform::kChunkText;
    // getText clamps its read index to the last entry, so the last read is replayed for every
    // further call.
    std::vector<Read> reads;  // the last one repeats once the list is used up
};
struct Script {
    FilterResult init = FilterResult::Ok;
    // Once every chunk has been handed out, getChunk returns EndOfChunks.
    std::vector<Chunk> chunks;  // EndOfChunks after them
};

// The filter is made by a factory that takes no script, so the script and the counters live at
// file scope. g_made counts constructions, g_live counts objects not yet destroyed and
// g_getTextCalls counts reads.
Script g_script;
int g_made = 0, g_live = 0, g_getTextCalls = 0;

class CScriptedFilter : public platform::CFilterBase {
public:
    CScriptedFilter() {
        ++g_made;
        ++g_live;
    }
    ~CScriptedFilter() override { --g_live; }
    // Fails the test unless the engine passes exactly 0x5D as the init flags. The test's result is
    // init's scripted result.
    FilterResult init(std::uint32_t flags, std::uint32_t, const void*, std::uint32_t*) override {
        EXPECT_EQ(flags, 0x5Du);
        return g_script.init;
    }
    // m_chunk starts at -1, so the first call hands out chunk 0. Each new chunk restarts its
    // reads. The chunk's own result is returned, including Failed or an unavailable embedding.
    FilterResult getChunk(platform::StatChunk* chunk) override {
        if (++m_chunk >= int(g_script.chunks.size())) return FilterResult::EndOfChunks;
        m_read = 0;
        const Chunk& c = g_script.chunks[std::size_t(m_chunk)];
        chunk->breakType = c.breakType;
        chunk->flags = c.flags;
        return c.result;
    }
    // An empty read list means the chunk has no text. At most *count units are copied. The count
    // written back is the scripted claim if there is one, else the units copied.
    FilterResult getText(std::uint32_t* count, char16_t* buffer) override {
        ++g_getTextCalls;
        const auto& reads = g_script.chunks[std::size_t(m_chunk)].reads;
        if (reads.empty()) return FilterResult::NoMoreText;
        const Read& r = reads[std::min(m_read++, reads.size() - 1)];
        const std::size_t n = std::min<std::size_t>(r.text.size(), *count);
        std::copy_n(r.text.data(), n, buffer);
        *count = r.reported ? r.reported : std::uint32_t(n);
        return r.result;
    }
    // The factory registered for the "fake" type. g_live only returns to 0 if the engine destroys
    // every filter it got.
    static platform::IFilter* create(const QString&) { return new CScriptedFilter; }

private:
    int m_chunk = -1;
    std::size_t m_read = 0;
};

Chunk textChunk(ChunkBreak b, std::vector<Read> reads) {
    Chunk c;
    c.breakType = b;
    c.reads = std::move(reads);
    return c;
}

}  // namespace

class IFilterEngine : public ::testing::Test {
protected:
    // Only "fake" gets the scripted filter; "doc.nofilter" exists but has no registered filter.
    void SetUp() override {
        platform::CDriveTable::setInstance(platform::parseDriveList("C=" + m_drive.path()));
        platform::registerFilter("fake", &CScriptedFilter::create);
        kr::test::writeFile(m_drive.file("doc.fake"), "anything");
        kr::test::writeFile(m_drive.file("doc.nofilter"), "anything");
    }
    // Registering nullptr removes the "fake" filter again.
    void TearDown() override { platform::registerFilter("fake", nullptr); }
    kr::test::TempDir m_drive;
};

// Each row checks the result, the text, how many filters were made, and that nothing is left alive
// or initialised. A paragraph or sentence break yields "\r\n" and a word break a blank.
// Unavailable embeddings and links are skipped, and text read through the filter is folded, so
// curly quotes become '"' and 0xFF21 becomes 'A'. A failed chunk or read makes the call return
// false with an empty text, even after "lost" was read.
TEST_F(IFilterEngine, ChunkLoop) {
    const std::u16string full(kFilterReadUnits, u'x');
    struct Row {
        const char* name;
        QString path;
        Script script;
        bool ok;
        QString text;
        int filtersMade;
    };
    const Row rows[] = {
        {"missing file", "C:\\absent.fake", {}, false, "", 0},
        {"no filter for the type", "C:\\doc.nofilter", {}, false, "", 0},
        {"init fails", "C:\\doc.fake", {FilterResult::Failed, {}}, false, "", 1},
        {"only value chunks",
         "C:\\doc.fake",
         {FilterResult::Ok, {[] {
              Chunk c;
              c.flags = platform::kChunkValue;
              return c;
          }()}},
         true,
         "",
         1},
        {"paragraph break between two chunks",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::LastText, u"first"}}),
           textChunk(ChunkBreak::EndOfParagraph, {{FilterResult::LastText, u"second"}})}},
         true,
         "first\r\nsecond",
         1},
        {"word break, pieces until no more text, folded",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::Ok, u"a"}, {FilterResult::NoMoreText, u""}}),
           textChunk(ChunkBreak::EndOfWord, {{FilterResult::Ok, u"\u201Cq\u201D"},
                                             {FilterResult::Ok, u"\uFF21"},
                                             {FilterResult::NoMoreText, u""}})}},
         true,
         "a \"q\"A",
         1},
        {"unavailable embedding skipped",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::LastText, u"one"}}),
           [] {
               Chunk c;
               c.result = FilterResult::EmbeddingUnavailable;
               return c;
           }(),
           [] {
               Chunk c;
               c.result = FilterResult::LinkUnavailable;
               return c;
           }(),
           textChunk(ChunkBreak::EndOfSentence, {{FilterResult::LastText, u"two"}})}},
         true,
         "one\r\ntwo",
         1},
        {"failing chunk",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::LastText, u"lost"}}),
           [] {
               Chunk c;
               c.result = FilterResult::Failed;
               return c;
           }()}},
         false,
         "",
         1},
        {"failing read",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::Ok, u"lost"}, {FilterResult::Failed, u""}})}},
         false,
         "",
         1},
        {"count above what was asked is clamped",
         "C:\\doc.fake",
         {FilterResult::Ok, {textChunk(ChunkBreak::NoBreak, {{FilterResult::LastText, full, 100000}})}},
         true,
         QString(qsizetype(kFilterReadUnits), 'x'),
         1},
        {"success without units ends the chunk",
         "C:\\doc.fake",
         {FilterResult::Ok,
          {textChunk(ChunkBreak::NoBreak, {{FilterResult::Ok, u"a"}, {FilterResult::Ok, u""}}),
           textChunk(ChunkBreak::EndOfParagraph, {{FilterResult::LastText, u"b"}})}},
         true,
         "a\r\nb",
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_script = r.script;
        g_made = 0;
        // The text starts as "stale", so each row shows that extractWithIFilter replaces it, also
        // on failure.
        QString text = "stale";
        EXPECT_EQ(extractWithIFilter(r.path, text), r.ok);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(g_made, r.filtersMade);
        // Every filter made must be destroyed and every COM initialisation undone, on success and
        // failure alike.
        EXPECT_EQ(g_live, 0);                    // every interface released
        EXPECT_EQ(platform::comInitCount(), 0);  // every coInitialize balanced
    }
}

// One chunk whose only read is replayed forever with Ok and a full buffer. The engine must stop on
// its own once the text exceeds kMaxFilterTextUnits, overshooting by at most one read.
TEST_F(IFilterEngine, EndlessTextStopsPastTheCap) {
    g_script = {FilterResult::Ok,
                {textChunk(ChunkBreak::NoBreak, {{FilterResult::Ok, std::u16string(kFilterReadUnits, u'w')}})}};
    g_getTextCalls = 0;
    QString text;
    EXPECT_TRUE(extractWithIFilter("C:\\doc.fake", text));
    EXPECT_GT(text.size(), kMaxFilterTextUnits);
    EXPECT_LE(text.size(), kMaxFilterTextUnits + qsizetype(kFilterReadUnits));
    // Each call adds exactly kFilterReadUnits units, so the number of calls is the text size
    // divided by that.
    EXPECT_EQ(g_getTextCalls, int(text.size() / kFilterReadUnits));
    EXPECT_EQ(g_live, 0);
}

// The real document filters. Pages are joined by "\r\n", a newline inside a page stays "\n", curly
// quotes fold to '"', and the extension is matched in any case. A locked PDF and a PDF with
// nothing after its header both fail, and the locked one leaves an empty text.
TEST_F(IFilterEngine, PdfFilterReadsPagesInOrder) {
    registerDocumentFilters();
    kr::test::writeFile(m_drive.file("two.pdf"),
                        kr::test::makePdf({QString::fromUtf8("First \u201Cpage\u201D\nline two"), "Second page"}));
    kr::test::writeFile(m_drive.file("Upper.PDF"), kr::test::makePdf({"Upper case name"}));
    kr::test::writeFile(m_drive.file("locked.pdf"), kr::test::makePdf({"secret"}, true));
    kr::test::writeFile(m_drive.file("broken.pdf"), "%PDF-1.4 nothing else");
    QString text;
    EXPECT_TRUE(extractWithIFilter("C:\\two.pdf", text));
    EXPECT_EQ(text, "First \"page\"\nline two\r\nSecond page");
    EXPECT_TRUE(extractWithIFilter("C:\\Upper.PDF", text));
    EXPECT_EQ(text, "Upper case name");
    EXPECT_FALSE(extractWithIFilter("C:\\locked.pdf", text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(extractWithIFilter("C:\\broken.pdf", text));
    EXPECT_EQ(platform::comInitCount(), 0);
}
