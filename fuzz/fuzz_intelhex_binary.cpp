// Binary Intel HEX records as carried for auxiliary microcontroller firmware:
// parse, and check that writing the records again gives the input back.
#include "core/formats/intelhex.h"
#include "core/formats/intelhexrecord.h"
#include "exact_copy.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto bytes = MorvakFuzz::exactCopy(data, size);
    try {
        const auto records = Morvak::parseIntelHexBinary(std::span<const uint8_t>(bytes.get(), size));
        const std::vector<uint8_t> again = Morvak::intelHexToBinaryRecords(records);
        if (again.size() != size || (size != 0 && std::memcmp(again.data(), bytes.get(), size) != 0))
            std::abort();
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
