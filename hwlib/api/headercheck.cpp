// Ties the C header's numbers to the names the library uses inside, so neither can drift:
// status codes, event numbers, interface bits, device-type masks and library io ids.
#include "core/runtime/object.h"
#include "core/runtime/status.h"
#include "devicelist/devicelistitem.h"
#include "network/abstractnvlpserver.h"

#include "libmorvakhw.h"

namespace Morvak {

// Each status is held to two numbers at once, the header's macro, whose name is formed by token
// pasting, and the code in the table. The semicolon is part of the macro, so entries need no
// separator.
#define MORVAK_STATUS_MATCHES_HEADER(name, code)                                                             \
    static_assert(Status::name == MORVAK_HW_STATUS_##name && Status::name == (code), #name);
// Expands to one assertion per table entry, so a status added to the table without a matching
// header constant stops the build.
MORVAK_STATUS_TABLE(MORVAK_STATUS_MATCHES_HEADER)
#undef MORVAK_STATUS_MATCHES_HEADER

#define MORVAK_EVENT_MATCHES_HEADER(name)                                                                    \
    static_assert(uint32_t(Event::name) == MORVAK_HW_EVENT_##name, #name);
MORVAK_EVENT_MATCHES_HEADER(OBJECT_REMOVED)
MORVAK_EVENT_MATCHES_HEADER(DATA_READY)
MORVAK_EVENT_MATCHES_HEADER(DATA_OVERFLOW)
MORVAK_EVENT_MATCHES_HEADER(OSCILLOSCOPE_TENAXIL_COMPLETED)
MORVAK_EVENT_MATCHES_HEADER(TRIGGERED)
MORVAK_EVENT_MATCHES_HEADER(GENERATOR_BURST_COMPLETED)
MORVAK_EVENT_MATCHES_HEADER(GENERATOR_CONTROLLABLE_CHANGED)
MORVAK_EVENT_MATCHES_HEADER(SERVER_STATUS_CHANGED)
MORVAK_EVENT_MATCHES_HEADER(OSCILLOSCOPE_TERRABEL_ERROR)
MORVAK_EVENT_MATCHES_HEADER(BATTERY_STATUS_CHANGED)
MORVAK_EVENT_MATCHES_HEADER(MEASUREMENT_ABORTED)
#undef MORVAK_EVENT_MATCHES_HEADER

static_assert(Interface::DEVICE == MORVAK_HW_INTERFACE_DEVICE);
// These assertions carry no message text, which requires C++17 or later.
static_assert(Interface::OSCILLOSCOPE == MORVAK_HW_INTERFACE_OSCILLOSCOPE);
static_assert(Interface::GENERATOR == MORVAK_HW_INTERFACE_GENERATOR);
static_assert(Interface::SERVER == MORVAK_HW_INTERFACE_SERVER);

// DeviceType values are bit positions while the header holds masks, hence the shift: a value of 2
// would have to match 4 in the header.
static_assert(1u << uint32_t(DeviceType::OSCILLOSCOPE) == MORVAK_HW_DEVICETYPE_OSCILLOSCOPE);
static_assert(1u << uint32_t(DeviceType::GENERATOR) == MORVAK_HW_DEVICETYPE_GENERATOR);

// Server states are plain numbers on both sides, so they are compared without a shift.
static_assert(AbstractNVLPServer::DISCONNECTED == MORVAK_HW_SERVER_STATUS_DISCONNECTED);
static_assert(AbstractNVLPServer::CONNECTING == MORVAK_HW_SERVER_STATUS_CONNECTING);
static_assert(AbstractNVLPServer::CONNECTED == MORVAK_HW_SERVER_STATUS_CONNECTED);
static_assert(AbstractNVLPServer::DISCONNECTING == MORVAK_HW_SERVER_STATUS_DISCONNECTING);
// From here on the enumerators are matched with the header's error constants, a separate group
// from the states above.
static_assert(AbstractNVLPServer::NONE == MORVAK_HW_SERVER_ERROR_NONE);
static_assert(AbstractNVLPServer::CONNECT_FAILED == MORVAK_HW_SERVER_ERROR_CONNECT_FAILED);

} // namespace Morvak
