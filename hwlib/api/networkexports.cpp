// Exported functions of the network part: automatic detection of instrument servers.
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "network/nvlpmanager.h"

#include "libmorvakhw.h"

using namespace Morvak;

extern "C" MORVAK_HW_API bool morvak_hw_network_get_auto_detect_enabled(void)
{
    return withContext(false, [](LibraryContext& context) {
        setStatus(Status::SUCCESS);
        return context.getNVLPManager()->getAutoDetectEnabled();
    });
}

// A discovery that cannot start (any exception) gives UNSUCCESSFUL and false through the frame.
extern "C" MORVAK_HW_API bool morvak_hw_network_set_auto_detect_enabled(uint8_t value)
{
    return withContext(false, [value](LibraryContext& context) {
        NVLPManager& manager = *context.getNVLPManager();
        const bool requested = hostBool(value);
        manager.setAutoDetectEnabled(requested);
        const bool enabled = manager.getAutoDetectEnabled();
        setStatus(enabled == requested ? Status::SUCCESS : Status::UNSUCCESSFUL);
        return enabled;
    });
}
