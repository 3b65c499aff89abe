// The simulated instrument library: the library functions Quibrel calls, over a
// configurable model of instruments and of the network they measure. Channel 1
// sees the generator's signal, channel 2 the output of the modelled network, so
// a sweep measures a known response. Tests (and quibrel-sim) set the model up
// through this interface before they call the application.
#pragma once

#include "usbsim/kit/network.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quibrel_sim {

// The network under test between channel 1 and channel 2: the model the USB simulator's
// boards use too (flat gain, sign, RC low-pass or high-pass, delay, distortion and noise at its
// output).
using DeviceUnderTest = UsbSim::NetworkModel;

struct Instrument {
    uint32_t productId = 13;
    std::string name = "QJ2";
    uint32_t serial = 10001;
    bool hasOscilloscope = true;
    bool hasGenerator = true;
    // Opening fails although the entry offers the type.
    bool oscilloscopeOpenFails = false;
    bool generatorOpenFails = false;
    // A network entry: the address of its instrument server (empty: local).
    std::string serverAddress;
    uint16_t serverPort = 0;
    // The generator's "new period" trigger input (id 0x200002).
    bool hasGeneratorTrigger = true;

    std::vector<double> ranges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
    // The sample rate snaps to maxSampleRate / k for a whole k >= 1.
    double maxSampleRate = 1e8;
    uint64_t maxRecordLength = 1u << 20;
    // The generator's frequency snaps to whole steps inside [min, max].
    double frequencyStep = 0.001;
    double frequencyMin = 0.001;
    double frequencyMax = 30e6;
    // The amplitude snaps to whole steps inside [0, max].
    double amplitudeStep = 0.001;
    double amplitudeMax = 12.0;

    DeviceUnderTest dut;
    double noiseVolts = 0.0; // standard deviation, on both channels
    double distortion = 0.0; // third harmonic relative to the fundamental
    int timeouts = 0;        // the next measurements that never complete
    // The next reads of a ready measurement that fail as a failed transfer fails them: nothing
    // delivered, status UNSUCCESSFUL.
    int failedReads = 0;
    int acquisitionDelayMs = 0; // a started measurement is ready after this
    // Pulled out: its open handles report it removed and measure nothing.
    bool removed = false;
};

// Replaces the whole model: the instruments that the next device-list update
// (or the library's start) finds. Closes nothing that is open.
void SetInstruments(const std::vector<Instrument>& instruments);
// Adds one instrument that the next update finds.
void AddInstrument(const Instrument& instrument);
// Changes an instrument of the model (found by serial number) in place, also
// while it is open (noise, timeouts, the network under test ...).
void ChangeInstrument(uint32_t serial, const Instrument& instrument);
// Forgets everything: model, device list, handles, call log, init count.
void Reset();

// Every library call in order, as "name(arguments)" with numbers in shortest
// form ("morvak_hw_oscilloscope_channel_get_ranges(3,0,null,0)").
std::vector<std::string> CallLog();
void ClearCallLog();
// Names only, in order.
std::vector<std::string> CallNames();

// The library's start count (init minus fini).
int InitCount();

} // namespace quibrel_sim
