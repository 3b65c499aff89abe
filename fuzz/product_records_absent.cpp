// The families' declarations (drivers/<f>/family_<f>.h) name their product records, which stand
// on the drivers and the USB layer. The twins this target rebuilds never ask for a record, so
// the records are stand-ins that end the run if anything ever does.

#include "drivers/qj2/product_qj2.h"
#include "drivers/qj3/product_qj3.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj9/product_qj9.h"
#include "drivers/qp2/product_qp2.h"
#include "drivers/qt960/product_qt960.h"

#include <cstdlib>

namespace Morvak::QJ2 {
const DeviceInfo& getDeviceInfoQJ2()
{
    std::abort();
}
} // namespace Morvak::QJ2

namespace Morvak::QJ3 {
const DeviceInfo& getDeviceInfoQJ3()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQJ3D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQW3()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQW3D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoRQB306009D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoRQB306009DW()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoRQB370009D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoRQB370009DW()
{
    std::abort();
}
} // namespace Morvak::QJ3

namespace Morvak::QJ6 {
const DeviceInfo& getDeviceInfoQJ6()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQW6()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoVirtualInstrument()
{
    std::abort();
}
} // namespace Morvak::QJ6

namespace Morvak::QJ9 {
const DeviceInfo& getDeviceInfoQJ9()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQJ9D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQW9D()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoRQB6009DW()
{
    std::abort();
}
} // namespace Morvak::QJ9

namespace Morvak::QP2 {
const DeviceInfo& getDeviceInfoQP2()
{
    std::abort();
}
const DeviceInfo& getDeviceInfoQP2Alt()
{
    std::abort();
}
} // namespace Morvak::QP2

namespace Morvak::QT960 {
const DeviceInfo& getDeviceInfoQT960()
{
    std::abort();
}
} // namespace Morvak::QT960
