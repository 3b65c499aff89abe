// An instrument server reached over the network: an object with a host event callback,
// a connection status and its own io ids.
#pragma once

#include "core/runtime/object.h"

#include <cstdint>

namespace Morvak {

class AbstractNVLPServer : public EventObject {
public:
    enum Status : int { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };

    ~AbstractNVLPServer() override;

    uint64_t interfaces() const override { return EventObject::interfaces() | Interface::SERVER; }

    virtual int getStatus() const = 0;
    // The server's own io ids; every other id is unknown here (2).
    virtual int io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength);
};

} // namespace Morvak
