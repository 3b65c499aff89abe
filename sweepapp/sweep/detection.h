// Finding, listing and opening an instrument that is both an oscilloscope and
// a generator, through the library's device list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quibrel {

// Product ids of the supported families.
inline constexpr uint32_t kProductQJ2 = 13, kProductQJ6 = 22, kProductQW6 = 35;
// The form's wait before its first device-list update, so that instruments just plugged in
// have enumerated.
inline constexpr int kFirstListWaitMs = 2000;
bool IsSuitableProduct(uint32_t productId);

struct TSuitableInstrument {
    int nIndex = 0; // index in the library's device list
    std::string sName;
    uint32_t nSerial = 0;
    bool bOpen = false; // the instrument this form holds open
    // An entry reached through an instrument server, with the server's
    // address ("host:port"); such an entry is opened only when the user picks it.
    bool bNetwork = false;
    std::string sAddress;
};

// The open instrument: both handles, or none.
struct OpenHandles {
    uint32_t hScp = 0;
    uint32_t hGen = 0;
    bool Open() const { return hScp != 0 && hGen != 0; }
};

// Switches network discovery on, waits (the caller's wait: 2 s without
// handling messages), updates the device list and lists the suitable entries.
// The open instrument (if any) is listed with bOpen set.
std::vector<TSuitableInstrument> DetectSuitableInstruments(const OpenHandles& open,
                                                           const std::function<void()>& wait);

// The selector's line: "name( serial )", with " @ address" for a network entry.
std::string InstrumentLine(const TSuitableInstrument& instrument);

// Whether a search may open the list's only instrument without asking: only a
// local (USB or demo) entry.
bool OpensWithoutAsking(const std::vector<TSuitableInstrument>& list);

struct OpenedInstrument {
    OpenHandles handles;
    std::vector<double> ranges; // channel 1, volts, ascending
};

// Opens oscilloscope and generator of the entry. An entry that opens as an
// oscilloscope but not as a generator is closed again: both handles 0.
OpenedInstrument OpenInstrument(int index);

// Closes the generator, then the oscilloscope, and clears both handles.
void CloseInstrument(OpenHandles& handles);

} // namespace quibrel
