// Intel HEX text: parse, convert to binary records and back, and build the
// memory image.
#include "core/formats/intelhex.h"
#include "exact_copy.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

using namespace Morvak;

namespace {

// The image starts at address 0, so a high extended linear address makes a
// legitimately huge image. Only images that stay below 16 MiB are built here.
bool imageIsSmall(std::vector<IntelHexRecord> const& records)
{
    for (IntelHexRecord const& record : records) {
        if (record.type == 4 && !record.data.empty() && record.data[0] != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto text = MorvakFuzz::exactCopy<char>(data, size);
    std::vector<IntelHexRecord> records;
    try {
        records = parseIntelHexText(std::string_view(text.get(), size));
    } catch (const std::runtime_error&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }

    // Every record of a text line fits the binary form and reads back the same.
    const std::vector<uint8_t> binary = intelHexToBinaryRecords(records);
    const std::vector<IntelHexRecord> back = parseIntelHexBinary(binary);
    if (back.size() != records.size())
        std::abort();
    for (size_t i = 0; i < back.size(); ++i) {
        if (back[i].address != records[i].address || back[i].type != records[i].type
            || back[i].data != records[i].data || back[i].checksum != records[i].checksum)
            std::abort();
    }

    if (imageIsSmall(records)) {
        try {
            intelHexToImage(records);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
