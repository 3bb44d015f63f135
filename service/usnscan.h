// The sequential scan of a volume's file table through the change-journal enumeration, shared by the volume
// enumerator and the existence snapshot: from file reference 0 over all USNs, 0x40008 bytes per call, records
// from offset 8 of each answer, the next start from its first 8 bytes.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {
class CVolumeApi;
class CVolumeHandle;
}  // namespace platform

struct UsnRecordView {
    std::uint64_t reference = 0;
    std::uint64_t parent = 0;
    std::uint32_t attributes = 0;
    std::u16string_view name;  // valid only during the call of onRecord
};

// Bytes of each enumeration answer.
inline constexpr std::uint32_t kUsnBufferSize = 0x40008;

// Repeats the enumeration while a call succeeds and returns at least 9 bytes, handing every record to `onRecord`
// in the order of the answers. `stopped` (may be empty) is asked before every call; true ends the scan. The scan
// also ends when an answer's next start does not move forward, and a record whose length or name does not fit in
// its answer ends the reading of that answer. Returns the number of answers read.
// `onTableSize` (may be empty) is called once, before the first record, with the size of the volume's table
// (entries, UTF-16 units of names) when the volume knows it once it has answered, so that the caller can size its
// arrays at once.
int scanUsnRecords(platform::CVolumeApi& api, platform::CVolumeHandle& volume, const std::function<bool()>& stopped,
                   const std::function<void(const UsnRecordView&)>& onRecord,
                   const std::function<void(std::uint64_t entries, std::uint64_t nameUnits)>& onTableSize = {});
