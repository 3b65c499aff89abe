#include "io_allowlist.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace Nvsrv {

namespace {

// Families as bits, so that one row names every family it holds for.
using Families = uint16_t;
constexpr Families bit(IoFamily family)
{
    return static_cast<Families>(1u << static_cast<unsigned>(family));
}
constexpr Families FX2 = bit(IoFamily::QJ2) | bit(IoFamily::QJ9) | bit(IoFamily::QP2) | bit(IoFamily::QJ6)
    | bit(IoFamily::QT960);
constexpr Families FX3 = bit(IoFamily::QJ3);
constexpr Families USB = FX2 | FX3;
constexpr Families ALL = USB | bit(IoFamily::Other) | bit(IoFamily::Demo);

// Device types a row holds for.
enum Types : uint8_t { SCOPE = 1, GENERATOR = 2, BOTH = 3 };

struct Row {
    uint32_t id;
    Families families;
    Types types;
};

constexpr Row ROWS[] = {
    // The end of every io chain: identity and the Verify twin, read only.
    {20, ALL, BOTH},
    {21, ALL, BOTH},
    {76, ALL, BOTH},
    {77, ALL, BOTH},
    {78, ALL, BOTH},
    {79, ALL, BOTH},
    {0x40003, ALL, BOTH},
    {0x40004, ALL, BOTH},
    {0x40005, ALL, BOTH},
    {0x40009, ALL, BOTH},
    {0x4000E, ALL, BOTH}, // the QJ3's full-speed flag, zero elsewhere
    {0x2000009, ALL, BOTH},
    // The fronts: an oscilloscope's largest stream rate and the skip of its active-channel check
    // (which the remote oscilloscope sends with every combine mode), a generator's limits.
    {81, ALL, SCOPE},
    {0x50014, ALL, SCOPE},
    {73, ALL, GENERATOR},
    {74, ALL, GENERATOR},
    {75, ALL, GENERATOR},
    // The combination controls of every oscilloscope, as the remote oscilloscope sends them.
    {0x5000C, ALL, SCOPE},
    {0x5000E, ALL, SCOPE},
    {0x5000F, ALL, SCOPE},
    {0x50010, ALL, SCOPE},
    {0x50011, ALL, SCOPE},
    {0x50013, ALL, SCOPE},
    {0x50015, ALL, SCOPE},
    {0x50016, ALL, SCOPE},
    {0x50017, ALL, SCOPE},
    {0x50019, ALL, SCOPE},
    {0x5001A, ALL, SCOPE},
    // The USB bases: the device's identity and the controller's firmware version.
    {22, USB, BOTH},
    {23, USB, BOTH},
    {0x40001, USB, BOTH},
    {0x40002, USB, BOTH},
    {0x5000001, FX2, BOTH},
    {0x4000002, FX3, BOTH},
    // QJ6 and QJ3 oscilloscopes: temperature, time stamps, the clock trim a wireless combination
    // sets.
    {0x4000D, bit(IoFamily::QJ6) | bit(IoFamily::QJ3), SCOPE},
    {0x5000A, bit(IoFamily::QJ6) | bit(IoFamily::QJ3), SCOPE},
    {0x5000B, bit(IoFamily::QJ6) | bit(IoFamily::QJ3), SCOPE},
    {0x50018, bit(IoFamily::QJ6) | bit(IoFamily::QJ3), SCOPE},
    {0x5001B, bit(IoFamily::QJ6) | bit(IoFamily::QJ3), SCOPE},
    // QJ6 generator: bandwidth table, output factor (read and set), full scale.
    {7, bit(IoFamily::QJ6), GENERATOR},
    {8, bit(IoFamily::QJ6), GENERATOR},
    {9, bit(IoFamily::QJ6), GENERATOR},
    {10, bit(IoFamily::QJ6), GENERATOR},
    // QJ3: the Tenaxil register read, channel flags, time stamp words.
    {0x40007, bit(IoFamily::QJ3), SCOPE},
    {0x50001, bit(IoFamily::QJ3) | bit(IoFamily::Demo), SCOPE},
    {0x50002, bit(IoFamily::QJ3), SCOPE},
    {0x50003, bit(IoFamily::QJ3), SCOPE},
    {0x50004, bit(IoFamily::QJ3), SCOPE},
    // QT960: its extension.
    {0x1060001, bit(IoFamily::QT960), SCOPE},
    {0x1060002, bit(IoFamily::QT960), SCOPE},
    // Demo oscilloscope: the emulated abort.
    {0x1090001, bit(IoFamily::Demo), SCOPE},
};

// Raw I2C: only on the oscilloscopes that carry a wireless trigger module, only to its devices.
constexpr std::array<uint32_t, 3> RAW_I2C {0x4000A, 0x4000B, 0x4000C};
constexpr Families TRIGGER_MODULE_FAMILIES = bit(IoFamily::QJ6) | bit(IoFamily::QJ3);
constexpr std::array<uint8_t, 3> TRIGGER_MODULE_DEVICES {0x36, 0x37, 0x38};

struct ProductFamily {
    IoFamily family;
    std::initializer_list<uint32_t> productIds;
};

const ProductFamily PRODUCTS[] = {
    {IoFamily::QJ2, {13}},         {IoFamily::QJ9, {15, 20, 39, 40}},
    {IoFamily::QP2, {18}},         {IoFamily::QT960, {19}},
    {IoFamily::QJ6, {22, 33, 35}}, {IoFamily::QJ3, {24, 25, 31, 32, 34, 36, 37, 38}},
};

template <class List, class Value>
bool contains(const List& list, Value value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

IoFamily ioFamilyOfProduct(uint32_t productId)
{
    for (const ProductFamily& row : PRODUCTS)
        if (contains(row.productIds, productId))
            return row.family;
    return IoFamily::Other;
}

bool ioForwarded(IoFamily family, bool generator, uint32_t id, std::span<const uint8_t> input)
{
    const Families families = bit(family);
    const Types type = generator ? GENERATOR : SCOPE;
    if (contains(RAW_I2C, id))
        return !generator && (families & TRIGGER_MODULE_FAMILIES) && !input.empty()
            && contains(TRIGGER_MODULE_DEVICES, input[0]);
    return std::any_of(std::begin(ROWS), std::end(ROWS), [&](const Row& row) {
        return row.id == id && (row.families & families) && (row.types & type);
    });
}

} // namespace Nvsrv
