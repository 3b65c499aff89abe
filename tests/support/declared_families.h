// The families as the tests reach them: through their declarations in FAMILIES, by the name each
// declares. A table of cases names a family by that name and takes its builders and creators from
// the declaration; checked against FAMILIES, a table without a row for a declared family stops its
// program with that family's name, so a family added to the list is never silently left out.
#pragma once

#include "drivers/families.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Morvak::TestFamilies {

// The declaration named `name`; std::logic_error when no family declares it.
inline const FamilyDeclaration& declaredFamily(std::string_view name)
{
    for (const FamilyDeclaration* family : FAMILIES)
        if (name == family->name)
            return *family;
    throw std::logic_error("no declared family " + std::string(name));
}

// One product of a family as a test builds its records: the case's name (the family's own or a
// variant's), the family's declared name, the product id and the oscilloscope's channel count.
struct FamilyProduct {
    const char* name;
    const char* family;
    uint32_t productId;
    std::size_t channels;

    const FamilyDeclaration& declaration() const { return declaredFamily(family); }
    // The record as the family's builder fills it.
    OscilloscopeCapabilities capabilities() const
    {
        OscilloscopeCapabilities c;
        c.channels.resize(channels);
        declaration().buildCapabilities(c, productId);
        return c;
    }
};

// A failing case is named by its product, not dumped as bytes.
inline void PrintTo(const FamilyProduct& product, std::ostream* os)
{
    *os << product.name;
}

// `rows` as they are, once every declared family has a row and every row names a declared family
// (`familyOf` gives a row's family name); std::logic_error naming the first that does not.
template <typename Row, typename FamilyOf>
std::vector<Row> coveringEveryFamily(std::vector<Row> rows, FamilyOf familyOf)
{
    for (const FamilyDeclaration* family : FAMILIES)
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const Row& row) { return std::string_view(familyOf(row)) == family->name; }))
            throw std::logic_error(std::string("no row for the declared family ") + family->name);
    for (const Row& row : rows)
        declaredFamily(familyOf(row));
    return rows;
}

inline std::vector<FamilyProduct> coveringEveryFamily(std::vector<FamilyProduct> rows)
{
    return coveringEveryFamily(std::move(rows), [](const FamilyProduct& row) { return row.family; });
}

} // namespace Morvak::TestFamilies
