/*
 * Holds two constant tables over the same 17 product ids. One joins a model's names and channel
 * count to the builder and creator functions of its instrument family, and is read through
 * demoModels and findDemoModel. The other carries just id and names in the order shown to the
 * host, and is handed out as a bare pointer. Both are constant-initialised and not modified, so
 * the accessors need no lock and no start-up call.
 */
#include "drivers/demo/models_demo.h"

#include "drivers/families.h"

#include <algorithm>
#include <array>

namespace Morvak::Demo {

namespace {

// A model over its family's builders and twin creators.
constexpr DemoModel model(uint32_t productId, const char* name, const char* shortName, const char* suffix,
                          uint16_t channels, const FamilyDeclaration& family, bool battery, bool channelFlag)
{
    // The initialiser is positional and must follow the field order of DemoModel: the three
    // strings and the two bools could be swapped without a compile error. The bools end up in
    // oscilloscopeFlags(); product 34 sets both and gets 0x101.
    return {productId,
            name,
            shortName,
            suffix,
            channels,
            family.buildCapabilities,
            family.createVerify,
            family.buildGeneratorCapabilities,
            family.createGeneratorVerify,
            battery,
            channelFlag};
}

// A new model needs a row here and one in INFO_TABLE, and both sizes must grow with them. A size
// too large here leaves a zeroed row that findDemoModel(0) would return.
constexpr std::array<DemoModel, 17> MODELS {{
    model(13, "Vantiqor QJ2", "QJ2", "-700", 2, QJ2::FAMILY_QJ2, false, false),
    model(15, "Vantiqor QJ9", "QJ9", "-60", 4, QJ9::FAMILY_QJ9, false, false),
    model(18, "Ostravel QP2", "QP2", "-700ZQ", 1, QP2::FAMILY_QP2, false, false),
    model(19, "Vantiqor QT960", "QT960", "-860ZQ", 1, QT960::FAMILY_QT960, false, false),
    model(20, "Vantiqor QJ9 DIFF", "QJ9D", "-60", 4, QJ9::FAMILY_QJ9, false, false),
    model(22, "Vantiqor QJ6", "QJ6", "-690ZQR", 2, QJ6::FAMILY_QJ6, false, false),
    model(24, "Vantiqor QJ3", "QJ3", "-7000ZQXRW", 4, QJ3::FAMILY_QJ3, false, true),
    model(25, "Vantiqor QJ3 DIFF", "QJ3D", "-7000ZQXRW", 4, QJ3::FAMILY_QJ3, false, true),
    model(31, "RQB370009D", "RQB370009D", "-ZQRW", 4, QJ3::FAMILY_QJ3, false, false),
    model(32, "RQB306009D", "RQB306009D", "-ZQR", 4, QJ3::FAMILY_QJ3, false, false),
    model(34, "Aerolanth QW3", "QW3", "-7000ZQXR", 4, QJ3::FAMILY_QJ3, true, true),
    model(35, "Aerolanth QW6", "QW6", "-690ZQR", 2, QJ6::FAMILY_QJ6, true, false),
    model(36, "Aerolanth QW3 DIFF", "QW3D", "-7000ZQXR", 4, QJ3::FAMILY_QJ3, true, true),
    model(37, "RQB370009DW", "RQB370009DW", "-ZQRW", 4, QJ3::FAMILY_QJ3, true, false),
    model(38, "RQB306009DW", "RQB306009DW", "-ZQR", 4, QJ3::FAMILY_QJ3, true, false),
    model(39, "Aerolanth QW9D", "QW9D", "-60", 4, QJ9::FAMILY_QJ9, true, false),
    model(40, "RQB6009DW", "RQB6009DW", "", 4, QJ9::FAMILY_QJ9, true, false),
}};

// The host's order groups the families; it is part of the interface.
constinit const DemoDeviceInfo INFO_TABLE[18] = {
    {18, "Ostravel QP2", "QP2"},        {13, "Vantiqor QJ2", "QJ2"},        {15, "Vantiqor QJ9", "QJ9"},
    {20, "Vantiqor QJ9 DIFF", "QJ9D"},  {39, "Aerolanth QW9D", "QW9D"},     {40, "RQB6009DW", "RQB6009DW"},
    {22, "Vantiqor QJ6", "QJ6"},        {35, "Aerolanth QW6", "QW6"},       {24, "Vantiqor QJ3", "QJ3"},
    {25, "Vantiqor QJ3 DIFF", "QJ3D"},  {31, "RQB370009D", "RQB370009D"},   {32, "RQB306009D", "RQB306009D"},
    {37, "RQB370009DW", "RQB370009DW"}, {38, "RQB306009DW", "RQB306009DW"}, {34, "Aerolanth QW3", "QW3"},
    {36, "Aerolanth QW3 DIFF", "QW3D"}, {19, "Vantiqor QT960", "QT960"},    {0, nullptr, nullptr},
};

} // namespace

std::span<const DemoModel> demoModels()
{
    return MODELS;
}

const DemoModel* findDemoModel(uint32_t productId)
{
    const auto it = std::find_if(MODELS.begin(), MODELS.end(), [productId](const DemoModel& model) {
        return model.productId == productId;
    });
    // The pointer refers into the static table, so it stays valid for the whole run and must not
    // be freed.
    return it == MODELS.end() ? nullptr : &*it;
}

const DemoDeviceInfo* demoDeviceInfoTable()
{
    // The length is lost here, so a reader has to stop at the record with product id 0.
    return INFO_TABLE;
}

} // namespace Morvak::Demo
