#include "drivers/demo/models_demo.h"

#include <algorithm>
#include <array>

namespace Morvak::Demo {

namespace {

constexpr OscilloscopeCapabilityBuilder SCOPE_QJ2 = QJ2::buildCapabilitiesQJ2;
constexpr OscilloscopeCapabilityBuilder SCOPE_QJ9 = QJ9::buildCapabilitiesQJ9;
constexpr OscilloscopeCapabilityBuilder SCOPE_QP2 = QP2::buildCapabilitiesQP2;
constexpr OscilloscopeCapabilityBuilder SCOPE_QJ6 = QJ6::buildCapabilitiesQJ6;
constexpr OscilloscopeCapabilityBuilder SCOPE_QJ3 = QJ3::buildCapabilitiesQJ3;
constexpr OscilloscopeCapabilityBuilder SCOPE_QT960 = QT960::buildCapabilitiesQT960;

constexpr std::array<DemoModel, 17> MODELS {{
    {13, "Vantiqor QJ2", "QJ2", "-700", 2, SCOPE_QJ2, QJ2::createVerifyQJ2,
     QJ2::buildGeneratorCapabilitiesQJ2, QJ2::createGeneratorVerifyQJ2, false, false},
    {15, "Vantiqor QJ9", "QJ9", "-60", 4, SCOPE_QJ9, QJ9::createVerifyQJ9, nullptr, nullptr, false, false},
    {18, "Ostravel QP2", "QP2", "-700ZQ", 1, SCOPE_QP2, QP2::createVerifyQP2, nullptr, nullptr, false, false},
    {19, "Vantiqor QT960", "QT960", "-860ZQ", 1, SCOPE_QT960, QT960::createVerifyQT960, nullptr, nullptr,
     false, false},
    {20, "Vantiqor QJ9 DIFF", "QJ9D", "-60", 4, SCOPE_QJ9, QJ9::createVerifyQJ9, nullptr, nullptr, false,
     false},
    {22, "Vantiqor QJ6", "QJ6", "-690ZQR", 2, SCOPE_QJ6, QJ6::createVerifyQJ6,
     QJ6::buildGeneratorCapabilitiesQJ6, QJ6::createGeneratorVerifyQJ6, false, false},
    {24, "Vantiqor QJ3", "QJ3", "-7000ZQXRW", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, false,
     true},
    {25, "Vantiqor QJ3 DIFF", "QJ3D", "-7000ZQXRW", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr,
     false, true},
    {31, "RQB370009D", "RQB370009D", "-ZQRW", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, false,
     false},
    {32, "RQB306009D", "RQB306009D", "-ZQR", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, false,
     false},
    {34, "Aerolanth QW3", "QW3", "-7000ZQXR", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, true,
     true},
    {35, "Aerolanth QW6", "QW6", "-690ZQR", 2, SCOPE_QJ6, QJ6::createVerifyQJ6,
     QJ6::buildGeneratorCapabilitiesQJ6, QJ6::createGeneratorVerifyQJ6, true, false},
    {36, "Aerolanth QW3 DIFF", "QW3D", "-7000ZQXR", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr,
     true, true},
    {37, "RQB370009DW", "RQB370009DW", "-ZQRW", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, true,
     false},
    {38, "RQB306009DW", "RQB306009DW", "-ZQR", 4, SCOPE_QJ3, QJ3::createVerifyQJ3, nullptr, nullptr, true,
     false},
    {39, "Aerolanth QW9D", "QW9D", "-60", 4, SCOPE_QJ9, QJ9::createVerifyQJ9, nullptr, nullptr, true, false},
    {40, "RQB6009DW", "RQB6009DW", "", 4, SCOPE_QJ9, QJ9::createVerifyQJ9, nullptr, nullptr, true, false},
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
    return it == MODELS.end() ? nullptr : &*it;
}

const DemoDeviceInfo* demoDeviceInfoTable()
{
    return INFO_TABLE;
}

} // namespace Morvak::Demo
