/*
 * Test hooks shared by the component's entry points. injectedFailure reads KR_OOTI_FAIL on every
 * call. trace appends one line to the KR_OOTI_TRACE file and returns the status it was given, so
 * an entry point can end with return trace(...).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers/doctext/ooti/ootiinternal.h"

namespace kr::ooti {

bool injectedFailure(const char* entry) {
    const char* list = std::getenv("KR_OOTI_FAIL");
    if (!list || !*list) return false;
    // Commas around both the list and the name match whole names only: in
    // ",DAOpenDocument,EXRunExport,", ",EXRunExport," is found but ",EXRun," is not.
    const std::string names = std::string(",") + list + ",";
    return names.find(std::string(",") + entry + ",") != std::string::npos;
}

OitStatus trace(const char* entry, std::initializer_list<long long> numbers, OitStatus status) {
    const char* path = std::getenv("KR_OOTI_TRACE");
    if (!path || !*path) return status;
    std::string line = entry;
    for (const long long n : numbers) line += " " + std::to_string(n);
    line += " -> " + std::to_string(status) + "\n";
    if (FILE* f = std::fopen(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    return status;
}

}  // namespace kr::ooti
