/*
 * Drives the change-journal enumeration in a loop and parses the records of each answer into one
 * reused UsnRecordView, which it hands to onRecord. Each answer's first 8 bytes give the next
 * start reference. That reference must grow for the loop to go on.
 */
#include "service/usnscan.h"

#include <cstring>
#include <vector>

#include "platform/volumeapi.h"

namespace {

// Offsets in a change-journal record (version 2).
constexpr std::uint32_t kRecLength = 0, kRecReference = 8, kRecParent = 16, kRecAttributes = 52, kRecNameLength = 56,
                        kRecNameOffset = 58, kRecMinLength = 60;

}  // namespace

int scanUsnRecords(platform::CVolumeApi& api, platform::CVolumeHandle& volume, const std::function<bool()>& stopped,
                   const std::function<void(const UsnRecordView&)>& onRecord,
                   const std::function<void(std::uint64_t entries, std::uint64_t nameUnits)>& onTableSize) {
    std::vector<unsigned char> buffer(kUsnBufferSize);
    platform::MftEnumData input;
    int answers = 0;
    UsnRecordView view;
    std::u16string name;  // reused: no allocation per record once it has grown
    for (;;) {
        if (stopped && stopped()) break;
        std::uint32_t returned = 0;
        // An answer of 8 bytes or fewer holds no record, so it ends the scan like a failed call.
        if (!api.enumUsnData(volume, input, buffer.data(), kUsnBufferSize, &returned) || returned < 9) break;
        // Clamped so a reported length beyond the buffer cannot move reading past it.
        if (returned > kUsnBufferSize) returned = kUsnBufferSize;
        // The first answer has read the table: its size is known from then on.
        std::uint64_t entries = 0, nameUnits = 0;
        if (++answers == 1 && onTableSize && volume.tableSize(&entries, &nameUnits)) onTableSize(entries, nameUnits);
        for (std::uint32_t at = 8; at + kRecMinLength <= returned;) {
            const unsigned char* r = buffer.data() + at;
            const std::uint32_t length = platform::readField<std::uint32_t>(r + kRecLength);
            const std::uint32_t nameBytes = platform::readField<std::uint16_t>(r + kRecNameLength);
            const std::uint32_t nameOffset = platform::readField<std::uint16_t>(r + kRecNameOffset);
            // A record must reach the fixed minimum, fit in what is left of the answer and hold
            // its whole name; otherwise the rest of the answer is skipped.
            if (length < kRecMinLength || length > returned - at || nameOffset + nameBytes > length) break;
            view.reference = platform::readField<std::uint64_t>(r + kRecReference);
            view.parent = platform::readField<std::uint64_t>(r + kRecParent);
            view.attributes = platform::readField<std::uint32_t>(r + kRecAttributes);
            // Name bytes are UTF-16, two per unit; an odd last byte is dropped.
            name.resize(nameBytes / 2);
            std::memcpy(name.data(), r + nameOffset, name.size() * 2);
            view.name = name;
            onRecord(view);
            at += length;
        }
        const std::uint64_t next = platform::readField<std::uint64_t>(buffer.data());
        // A start that does not move forward would fetch the same answer again and again.
        if (next <= input.startFileReference) break;
        input.startFileReference = next;
    }
    return answers;
}
