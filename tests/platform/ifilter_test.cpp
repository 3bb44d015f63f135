// The IFilter platform layer: filters found by extension through the drive table, reference counting, and the COM
// initialisation counter.
#include "platform/ifilter.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/drivetable.h"
#include "support/testutil.h"

using namespace platform;

namespace {

// Counts live CCountedFilter objects, so the test can see when the last release destroys one.
int g_live = 0;
// The native path the factory was last called with.
QString g_madeFor;

class CCountedFilter : public CFilterBase {
public:
    CCountedFilter() { ++g_live; }
    ~CCountedFilter() override { --g_live; }
    FilterResult init(std::uint32_t, std::uint32_t, const void*, std::uint32_t*) override { return FilterResult::Ok; }
    FilterResult getChunk(StatChunk*) override { return FilterResult::EndOfChunks; }
    FilterResult getText(std::uint32_t*, char16_t*) override { return FilterResult::NoMoreText; }
    // Factory handed to registerFilter; the loader calls it with the path already converted to
    // native form.
    static IFilter* create(const QString& nativePath) {
        g_madeFor = nativePath;
        return new CCountedFilter;
    }
};

}  // namespace

TEST(IFilter, LoadsTheFilterRegisteredForTheExtension) {
    kr::test::TempDir drive;
    CDriveTable::setInstance(parseDriveList("C=" + drive.path()));
    // Registered as "TeSt", found for ".TEST" and later removed as "test": the extension is
    // matched without regard to case.
    registerFilter("TeSt", &CCountedFilter::create);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(loadIFilter("C:\\docs\\a.TEST", nullptr, &unknown), FilterResult::Ok);
    EXPECT_EQ(g_madeFor, drive.path() + "/docs/a.TEST");
    void* filter = nullptr;
    ASSERT_EQ(unknown->queryInterface(InterfaceId::Filter, &filter), FilterResult::Ok);
    EXPECT_EQ(g_live, 1);
    // queryInterface added a reference, so the first release leaves one and the second destroys
    // the filter, taking g_live back to 0.
    EXPECT_EQ(static_cast<IFilter*>(filter)->release(), 1u);
    EXPECT_EQ(unknown->release(), 0u);
    EXPECT_EQ(g_live, 0);

    struct Row {
        const char* name;
        QString path;
        FilterResult result;
    };
    const Row rows[] = {
        {"other extension", "C:\\a.pdf", FilterResult::NoFilter},
        {"no extension", "C:\\test", FilterResult::NoFilter},
        {"drive not in the table", "Q:\\a.test", FilterResult::NoFilter},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The out pointer is set to a non-null value first to prove that each failure writes
        // nullptr into it.
        unknown = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(loadIFilter(r.path, nullptr, &unknown), r.result);
        EXPECT_EQ(unknown, nullptr);
    }
    // Asking with a non-null outer object is answered with NoInterface.
    CCountedFilter outer;
    EXPECT_EQ(loadIFilter("C:\\a.test", &outer, &unknown), FilterResult::NoInterface);
    // Registering a null factory removes the extension's filter.
    registerFilter("test", nullptr);
    EXPECT_EQ(loadIFilter("C:\\a.test", nullptr, &unknown), FilterResult::NoFilter);
}

// The count is kept per thread: the new thread starts at zero and sees 1, and the extra
// uninitialise leaves this thread's count at 0 instead of going negative.
TEST(IFilter, ComInitialisationIsCountedPerThread) {
    EXPECT_EQ(coInitialize(), FilterResult::Ok);
    EXPECT_EQ(coInitialize(), FilterResult::Ok);
    EXPECT_EQ(comInitCount(), 2);
    int other = -1;
    std::thread([&] {
        coInitialize();
        other = comInitCount();
        coUninitialize();
    }).join();
    EXPECT_EQ(other, 1);
    coUninitialize();
    coUninitialize();
    coUninitialize();  // one too many: ignored
    EXPECT_EQ(comInitCount(), 0);
}
