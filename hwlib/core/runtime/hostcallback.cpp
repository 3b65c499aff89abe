#include "core/runtime/hostcallback.h"

namespace Morvak {

namespace {
thread_local int t_depth = 0;
} // namespace

int hostCallbackDepth()
{
    return t_depth;
}

Detail::HostCallbackScope::HostCallbackScope()
{
    ++t_depth;
}

Detail::HostCallbackScope::~HostCallbackScope()
{
    --t_depth;
}

} // namespace Morvak
