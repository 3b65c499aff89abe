#include "network/abstractnvlpserver.h"

namespace Morvak {

AbstractNVLPServer::~AbstractNVLPServer() = default;

int AbstractNVLPServer::io(uint32_t, const void*, uint32_t, void*, uint32_t*)
{
    return 2;
}

} // namespace Morvak
