// The server's io allow-list names its families by product id, a table of its own (the server
// is a host of the public header only): held here to the library's own product table, so that
// an id mistyped, or a product added to the library later, cannot quietly leave that product
// with the common io alone over the network.
#include "io_allowlist.h"

#include "drivers/families.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using Nvsrv::IoFamily;

// The server's family of each of the library's families, by the family's name.
const std::map<std::string, IoFamily> FAMILY_OF_NAME {
    {"QJ2", IoFamily::QJ2}, {"QJ9", IoFamily::QJ9}, {"QP2", IoFamily::QP2},
    {"QJ6", IoFamily::QJ6}, {"QJ3", IoFamily::QJ3}, {"QT960", IoFamily::QT960},
};

// Every product of the library's table, with the family that declares it.
std::map<uint32_t, IoFamily> libraryProducts()
{
    std::map<uint32_t, IoFamily> products;
    for (const Morvak::FamilyDeclaration* family : Morvak::FAMILIES) {
        const auto named = FAMILY_OF_NAME.find(family->name);
        EXPECT_NE(named, FAMILY_OF_NAME.end())
            << "the library's family " << family->name << " has no family in the server's allow-list";
        if (named == FAMILY_OF_NAME.end())
            continue;
        for (const Morvak::FamilyProductRow& row : family->products)
            if (row.getter)
                products[row.getter().productId] = named->second;
    }
    return products;
}

TEST(NvsrvProductFamilies, EveryProductOfTheLibraryMapsToItsFamily)
{
    const std::map<uint32_t, IoFamily> products = libraryProducts();
    ASSERT_FALSE(products.empty());
    for (const auto& [productId, family] : products)
        EXPECT_EQ(Nvsrv::ioFamilyOfProduct(productId), family) << "product id " << productId;
}

TEST(NvsrvProductFamilies, NoIdOutsideTheLibrarysTableHasAFamily)
{
    const std::map<uint32_t, IoFamily> products = libraryProducts();
    for (uint32_t productId = 0; productId < 4096; ++productId)
        if (!products.count(productId)) {
            EXPECT_EQ(Nvsrv::ioFamilyOfProduct(productId), IoFamily::Other) << "product id " << productId;
        }
}

} // namespace
