// Names of the QJ6 family's products.
#pragma once

#include <cstdint>
#include <string>

namespace Morvak::QJ6 {

inline constexpr uint32_t QJ6_PRODUCT_ID_QJ6 = 22;
inline constexpr uint32_t QJ6_PRODUCT_ID_VIRTUAL_INSTRUMENT = 33;
inline constexpr uint32_t QJ6_PRODUCT_ID_QW6 = 35;

// The published name (or, with shortName, the short name) of a family product id; empty for
// any other id. Shared by the oscilloscope and the generator drivers.
std::string productNameQJ6(uint32_t productId, bool shortName);

} // namespace Morvak::QJ6
