// What the two test boards (fx2test, fx3test) share: their channel-tagged samples and stream,
// and the acquisition kit a test driver measures through.
#pragma once

#include "kit/acquisition.h"
#include "parts.h"
#include "simclock.h"
#include "siminputs.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace UsbSim {

// Sample i of channel c as the test boards send it: 1 byte (c << 6) | (i & 0x3F), 2 bytes
// little-endian (c << 12) | (i & 0xFFF).
uint16_t testSample(uint8_t channel, uint64_t index, uint8_t bytesPerSample);

// The test boards' configure packet {5, channel mask, bytes per sample (1 or 2), mode 0 block /
// 1 stream, rate LE32 per channel} and their stream: the channels of the mask interleaved in
// channel order, sample frame by frame as testSample gives them, due at the rate by the bus clock
// from the configuration on.
class TaggedStream {
public:
    // False (nothing changed) for a malformed packet.
    bool configure(const uint8_t* packet, size_t length, Nanos now);
    bool streaming() const { return m_streaming; }
    void stop() { m_streaming = false; }
    // Up to max bytes of what is due by now; 0 when not streaming. With packet above 1 only whole
    // packets go (a streaming controller commits full packets and never a short one), except
    // that a read shorter than a packet gets its max once that much is due.
    uint64_t produce(Nanos now, uint8_t* data, uint64_t max, uint64_t packet = 1);

private:
    uint8_t m_mask = 1;
    uint8_t m_bytesPerSample = 1;
    bool m_streaming = false;
    uint32_t m_rate = 0;
    Nanos m_start {0};
    uint64_t m_samples = 0;   // sample frames sent so far
    size_t m_frameOffset = 0; // bytes of the current frame already sent
};

// The test boards' measurement through the kit. FPGA write registers (little-endian):
//   0x10..0x13 the generator's frequency in mHz, 0x14..0x15 its amplitude in mV (a sine), 0x16
//   bit 0: the generator runs (from the write on; 0 stops it).
// The configure packet with mode 2: {5, channel mask, bytes per sample, 2, rate LE32, record
// length LE32 [, pre-trigger samples LE32]}: a record of every channel (CH1 the generator, CH2
// the generator through the board's network under test; a channel whose input signal is set,
// from the device grammar or at run time, sees that signal instead), triggered on the generator's new
// period (at once while the generator is stopped), in the circular memory; data is ready at the
// record's end by the bus clock. Codes: 1 byte per sample 8-bit offset binary, 2 bytes 12-bit
// offset binary right-justified little-endian, both for -2 V .. +2 V.
class TestBoardKit {
public:
    static constexpr uint8_t kMeasureMode = 2;
    static constexpr uint32_t kMaxRecord = 1u << 20;

    TestBoardKit(const NetworkModel& network, std::shared_ptr<const InputSignals> inputs);
    AcquisitionKit& kit() { return m_kit; }

    // A write of the FPGA registers: the generator registers take effect.
    void registerWrite(const LazyBytes& writeMap, uint16_t address, size_t count, Nanos now);
    // A mode-2 configure packet: acquires the record; the bus time its data is ready, nothing for
    // a malformed packet.
    std::optional<Nanos> measure(const uint8_t* packet, size_t length, Nanos now);
    // The last configuration measured (reads give the record, not the tagged samples).
    bool measured() const { return m_measured; }
    void forget() { m_measured = false; }
    // count samples of a channel's record from start (wrapping in the record) in the layout of
    // bytesPerSample; empty when bytesPerSample is not the one measured with.
    std::vector<uint8_t> read(uint8_t channel, uint32_t start, uint32_t count, uint8_t bytesPerSample);

private:
    AcquisitionKit m_kit;
    std::shared_ptr<const InputSignals> m_inputs;
    TriggerEngine m_engine;
    std::unique_ptr<SampleMemory> m_memory; // made with the first record
    TriggerSegment m_segment;
    uint8_t m_bytesPerSample = 1;
    bool m_measured = false;
};

} // namespace UsbSim
