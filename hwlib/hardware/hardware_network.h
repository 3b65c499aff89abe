// What an instrument reached through a network server adds to its hardware object: the
// remote end of its server connection.
#pragma once

#include <cstdint>
#include <string>

namespace Morvak {

// A second base of the network hardware classes, next to their AbstractHardware root; the
// device exports find it by a cross cast. Both getters ask the live connection and throw
// the network error when it cannot answer.
class AbstractHardwareNetwork {
public:
    AbstractHardwareNetwork() = default;
    AbstractHardwareNetwork(const AbstractHardwareNetwork&) = delete;
    AbstractHardwareNetwork& operator=(const AbstractHardwareNetwork&) = delete;
    virtual ~AbstractHardwareNetwork() = default;

    // Empty or 0 when the connection has no remote end.
    virtual std::string getIpAddress() = 0;
    virtual uint16_t getIpPort() = 0;
};

} // namespace Morvak
