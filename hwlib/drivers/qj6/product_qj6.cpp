#include "drivers/qj6/product_qj6.h"

#include <array>

namespace Morvak::QJ6 {

namespace {

struct ProductNames {
    uint32_t productId;
    const char* name;
    const char* shortName;
};

constexpr std::array<ProductNames, 3> productNames {{
    {QJ6_PRODUCT_ID_QJ6, "Vantiqor QJ6", "QJ6"},
    {QJ6_PRODUCT_ID_VIRTUAL_INSTRUMENT, "7860-80 Virtual Instrument", "7860-80"},
    {QJ6_PRODUCT_ID_QW6, "Aerolanth QW6", "QW6"},
}};

} // namespace

std::string productNameQJ6(uint32_t productId, bool shortName)
{
    for (const ProductNames& row : productNames)
        if (row.productId == productId)
            return shortName ? row.shortName : row.name;
    return {};
}

} // namespace Morvak::QJ6
