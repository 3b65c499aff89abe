// A stand-in instrument server for tests of the export frame and the object exports: answers
// one io id of its own, can be made to throw, and counts its calls.
#pragma once

#include "network/abstractnvlpserver.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Morvak::Fakes {

class FakeServer : public AbstractNVLPServer {
public:
    static constexpr uint32_t IO_ANSWER = 0x90001; // 4 bytes out: 0x12345678

    FakeServer() : AbstractNVLPServer("127.0.0.1:1", false) { }

    bool isDeviceInUse() const override { return false; }
    std::string getId() const override { return "FAKE"; }
    Version getVersion() const override { return {}; }
    std::string getDescription() const override { return {}; }

    int io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength) override
    {
        ++ioCalls;
        if (throwOnIo)
            throw std::runtime_error("server io failed");
        if (id != IO_ANSWER)
            return AbstractNVLPServer::io(id, in, inLength, out, outLength);
        if (in || !out || !outLength || *outLength < 4)
            return 4;
        const uint32_t value = 0x12345678;
        std::memcpy(out, &value, 4);
        *outLength = 4;
        return 0;
    }

    std::atomic<bool> throwOnIo {false};
    std::atomic<int> ioCalls {0};
};

} // namespace Morvak::Fakes
