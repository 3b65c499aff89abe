// The simulator's own C interface as a test of the library's C road reaches it: the drop-in
// libmorvak-usb.so stands first on the library path, so its morvak_usbsim_* functions are found
// in the process with dlsym (a build without the drop-in finds none, and the tests skip).
#pragma once

#include "morvak_usbsim.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace usbsim_control {

template <typename F>
F simulator(const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    F function = nullptr;
    std::memcpy(&function, &symbol, sizeof symbol);
    return function;
}

struct Control {
    morvak_usbsim_plug_fn plug = simulator<morvak_usbsim_plug_fn>("morvak_usbsim_plug");
    morvak_usbsim_unplug_fn unplug = simulator<morvak_usbsim_unplug_fn>("morvak_usbsim_unplug");
    morvak_usbsim_set_fault_fn setFault = simulator<morvak_usbsim_set_fault_fn>("morvak_usbsim_set_fault");
    morvak_usbsim_unmet_faults_fn unmet
        = simulator<morvak_usbsim_unmet_faults_fn>("morvak_usbsim_unmet_faults");
    morvak_usbsim_account_fn account = simulator<morvak_usbsim_account_fn>("morvak_usbsim_account");
    bool complete() const { return plug && unplug && setFault && unmet && account; }
};

// The event messages of the unit `serial` in the simulator's transcript so far: the transfers its
// event pipe carried, which the account does not count. The transcript is dumped to `path`, read
// and removed; 0 when it cannot be dumped.
inline uint64_t unitEventsInTranscript(morvak_usbsim_dump_transcript_fn dump, uint64_t serial,
                                       const std::string& path)
{
    uint64_t n = 0;
    if (dump == nullptr || dump(path.c_str()) != MORVAK_USBSIM_OK)
        return n;
    const std::string unitEvent = ":" + std::to_string(serial) + " ";
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file))
            n += std::strstr(line, unitEvent.c_str()) && std::strstr(line, " event ") ? 1 : 0;
        std::fclose(file);
    }
    std::remove(path.c_str());
    return n;
}

} // namespace usbsim_control
