// The Windows Indexing filter interface (IFilter) as the document text helper calls it, with the pieces of the
// platform around it: LoadIFilter finds the filter registered for a document's extension, and COM initialisation
// is a per-thread counter (there is no COM on Linux; the counter lets callers and tests see that every
// coInitialize is balanced).
//
// Filters are registered by the program that uses them (registerFilter), before its first loadIFilter. A filter is
// made for one document; the caller drives it:
//   loadIFilter(path, nullptr, &unknown); unknown->queryInterface(InterfaceId::Filter, &filter);
//   filter->init(flags, 0, nullptr, &outFlags);
//   while (filter->getChunk(&chunk) succeeds)   // FilterResult::EndOfChunks after the last chunk
//       while (filter->getText(&count, buffer) succeeds) ...   // FilterResult::NoMoreText after the chunk's text
//   filter->release(); unknown->release();
// Every object starts with one reference for the caller; release() destroys it at zero.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

namespace platform {

// Results of the filter calls: our own values; the comments name the Windows results they stand for.
enum class FilterResult : std::int32_t {
    Ok = 0,                // S_OK
    LastText,              // FILTER_S_LAST_TEXT: success, and the chunk has no text after this piece
    EndOfChunks,           // FILTER_E_END_OF_CHUNKS
    NoMoreText,            // FILTER_E_NO_MORE_TEXT
    EmbeddingUnavailable,  // FILTER_E_EMBEDDING_UNAVAILABLE: an embedded object without a filter
    LinkUnavailable,       // FILTER_E_LINK_UNAVAILABLE
    NoFilter,              // no filter is registered for the document's extension (LoadIFilter's failure)
    NoInterface,           // E_NOINTERFACE
    Password,              // FILTER_E_PASSWORD: the document needs a password
    Failed,                // E_FAIL and any other failure
};

inline bool succeeded(FilterResult r) { return r == FilterResult::Ok || r == FilterResult::LastText; }

// IFILTER_INIT flags of init().
enum FilterInitFlags : std::uint32_t {
    kInitCanonParagraphs = 1,
    kInitHardLineBreaks = 2,
    kInitCanonHyphens = 4,
    kInitCanonSpaces = 8,
    kInitApplyIndexAttributes = 16,
    kInitApplyOtherAttributes = 32,
    kInitIndexingOnly = 64,
};

// The break before a chunk (CHUNK_BREAKTYPE).
enum class ChunkBreak : std::uint32_t {
    NoBreak = 0,
    EndOfWord = 1,
    EndOfSentence = 2,
    EndOfParagraph = 3,
    EndOfChapter = 4
};
// What a chunk holds (CHUNKSTATE bits).
enum ChunkState : std::uint32_t { kChunkText = 1, kChunkValue = 2 };

// STAT_CHUNK, as far as callers use it.
struct StatChunk {
    std::uint32_t id = 0;
    ChunkBreak breakType = ChunkBreak::NoBreak;
    std::uint32_t flags = 0;  // ChunkState bits
    std::uint32_t locale = 0;
};

enum class InterfaceId { Unknown, Filter };

class IUnknown {
public:
    // Hands out the object as interface `id` with a new reference (NoInterface when it has no such interface).
    virtual FilterResult queryInterface(InterfaceId id, void** out) = 0;
    virtual std::uint32_t addRef() = 0;
    // Drops a reference; the object destroys itself at zero. Returns the references left.
    virtual std::uint32_t release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IFilter : public IUnknown {
public:
    // Prepares the filter; `flags` are FilterInitFlags. Fails when the document cannot be read.
    virtual FilterResult init(std::uint32_t flags, std::uint32_t attributeCount, const void* attributes,
                              std::uint32_t* outFlags) = 0;
    // Moves to the next chunk and describes it; EndOfChunks after the last.
    virtual FilterResult getChunk(StatChunk* chunk) = 0;
    // Copies up to *count UTF-16 units of the current text chunk into `buffer` and sets *count to the number copied;
    // NoMoreText when the chunk's text is used up.
    virtual FilterResult getText(std::uint32_t* count, char16_t* buffer) = 0;
};

// Reference counting and queryInterface for filter implementations: derive and implement the three IFilter calls.
class CFilterBase : public IFilter {
public:
    FilterResult queryInterface(InterfaceId id, void** out) override;
    std::uint32_t addRef() override;
    std::uint32_t release() override;

protected:
    CFilterBase() = default;

private:
    std::atomic<std::uint32_t> m_references{1};
};

// Makes a filter for the document at `nativePath` (the file is read when the filter is initialised).
using FilterFactory = IFilter* (*)(const QString& nativePath);

// Registers the filter for an extension (without its dot, compared without regard to case); a later registration
// for the same extension replaces the earlier one, a null factory removes it. Thread-safe.
void registerFilter(const QString& extension, FilterFactory factory);

// LoadIFilter: the filter registered for the extension of `path` (a Windows-form path, converted through the drive
// table), made for that document, as IUnknown in *out. NoFilter when no filter is registered or the path's drive
// is unknown. `outer` (aggregation) is not supported and must be null.
FilterResult loadIFilter(const QString& path, IUnknown* outer, IUnknown** out);

// CoInitialize / CoUninitialize: counted per thread. coUninitialize below zero is ignored.
FilterResult coInitialize();
void coUninitialize();
// The calling thread's count of coInitialize calls not yet balanced.
int comInitCount();

}  // namespace platform
