// The network stand-in's DNS codec: whatever decodes must encode, and decode again to the same
// message.
#include "dns.h"

#include <cstdlib>

using namespace MorvakNw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto message = Dns::decode({data, size});
    if (!message)
        return 0;
    const auto bytes = Dns::encode(*message);
    if (!bytes)
        std::abort();
    const auto again = Dns::decode(*bytes);
    if (!again || !(*again == *message))
        std::abort();
    return 0;
}
