// libFuzzer target over the document converters: any bytes, identified by content and converted, must end with
// valid UTF-8 within the text cap (the sanitizers watch the way there).
//
// Built with clang only, outside CI:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKR_BUILD_FUZZ=ON
//   cmake --build build-fuzz --target doctext_fuzz
//   KR_FUZZ_SEED_DIR=seeds build/bin/helpers_doctext_mutation_test    (writes one document of each format)
//   build-fuzz/bin/doctext_fuzz -max_total_time=600 -rss_limit_mb=2048 corpus seeds
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helpers/doctext/convert/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kr::doctext::CTextSink sink;
    kr::doctext::convertDocument(bytes, kr::doctext::identifyDocument(bytes), sink);
    if (sink.text().size() > kr::doctext::kMaxTextBytes) std::abort();
    kr::doctext::CTextSink again;
    again.append(sink.text());
    if (again.text() != sink.text()) std::abort();  // the text was not valid UTF-8
    return 0;
}
