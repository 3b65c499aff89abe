// The generator part of the qj6 board: it decodes what the driver writes and plays it on the
// acquisition kit's generator, so CH1 sees the output and CH2 the output through the network
// under test.
//
// - FPGA 70 output stage, 71 control (0 halts and sets bit 1 of register 18, 1 idles, 130
//   takes the next upload, other values run: 192 and 224 a burst of the 85/121 count, ending
//   with event 7 when the firmware's generator state was armed), 73 divider, 77 samples in
//   memory, 81 waveform length - 1, 118 invert; 87-90, 113, 117 and 124 are kept as written.
//   Register 18 reads 0 while running, 1 when idle, 2 once halted (bit 1: the halt took effect).
// - Uploads (opcode 9 on 0x04, ended by opcode 8) fill the generator memory.
// - I2C 31: registers 0-3 as 16-bit big-endian words (offset coarse, amplitude, offset fine,
//   amplitude fine; 12-bit codes in the top bits); I2C 32: register 2 the amplitude range relay
//   (6, 5, 4; 7 none), register 3 the output relay (128 connects).
// - The sample clock fs comes from the synthesizer's registers 159-165 (a 56-bit big-endian
//   word v, fs = 2.4e8 (1 - v / 3221225469)); the table (the first FPGA 81 + 1 memory samples)
//   plays at fs / (FPGA 73 + 1).
// - Amplitude: the amplitude code with its fine word back through the calibration's "EGAI" and
//   "EGAR" (the target volts the driver aimed at); offset: the coarse and fine words back
//   through "EOFF" and the 50-byte "EFOF" (or "EOFF" alone with per-range tables). The
//   amplitude-dependent losses the driver corrects for are not modelled.
#pragma once

#include "fixtures/qj6.h"
#include "kit/acquisition.h"
#include "parts.h"
#include "simclock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace UsbSim {

class Fx2Board;
class SimDevice;
class Qj6Synthesizer;

class Qj6Generator : public std::enable_shared_from_this<Qj6Generator> {
public:
    // Plays on the board's acquisition kit (its generator and network under test).
    Qj6Generator(Fx2Board& board, AcquisitionKit& kit, std::shared_ptr<Qj6Synthesizer> synthesizer,
                 NetworkModel dut);

    // Board hooks.
    void onRegisterWrite(SimDevice& device, uint16_t address, size_t count);
    void uploaded(const std::vector<uint8_t>& data);
    void generatorState(SimDevice& device, uint8_t state);
    // Events 257 (generator lost) or 258 (regained) as an instrument sends them.
    void sendControllable(SimDevice& device, bool controllable);

    // Whether the output has been switched on since the board started (until then the scope
    // part measures its own default signals).
    bool everOn() const { return m_everOn; }

    // ---- decoded state the tests read ----
    std::vector<uint16_t> memory;                         // the generator memory as uploaded
    std::vector<std::array<uint8_t, 3>> dacWrites;        // I2C 31 writes {register, high, low}
    std::vector<std::pair<uint8_t, uint8_t>> relayWrites; // I2C 32 writes {register, value}
    std::vector<std::pair<uint8_t, uint8_t>> writeOrder;  // both devices' writes {device, register}
    int uploads = 0;
    double sampleClock() const;
    double tableRate() const;
    double frequency() const; // of the played table
    double amplitude() const; // volts peak from the DACs (0 with relay 7)
    double offset() const;    // volts from the offset DACs
    bool outputConnected() const;
    bool running() const { return m_running; }
    uint8_t status() const;
    std::vector<uint16_t> table() const; // the played table (first FPGA 81 + 1 samples)
    uint16_t dac(uint8_t reg) const { return m_dac[reg & 3]; }
    uint8_t relay(uint8_t reg) const { return m_relays[reg & 3]; }
    AcquisitionKit& kit() { return m_kit; }
    // The calibration the DACs are decoded with (the fixture's default until a test sets one).
    void setCalibration(const Morvak::Fixtures::Qj6GeneratorFields& fields) { m_cal = fields; }

private:
    class Dacs;
    class Relays;
    friend class Dacs;
    friend class Relays;

    void refresh();
    void control(SimDevice& device, uint8_t value);
    void scheduleBurstEnd(SimDevice& device);
    double now(SimDevice& device) const;

    Fx2Board& m_board;
    std::shared_ptr<Qj6Synthesizer> m_synth;
    Morvak::Fixtures::Qj6GeneratorFields m_cal;
    AcquisitionKit& m_kit;
    std::array<uint16_t, 4> m_dac {};
    std::array<uint8_t, 4> m_relays {};
    bool m_running = false;
    bool m_halted = false;
    bool m_everOn = false;
    bool m_burstArmed = false;
    bool m_uploading = false;
    std::optional<uint64_t> m_burstJob;
    // What the table on the kit's generator was made from (upload, length, sign): only a change of
    // these makes a new table; other writes change the rate and levels alone.
    struct PlayedTable {
        int uploads;
        uint64_t length;
        bool inverted;
        bool operator==(const PlayedTable&) const = default;
    };
    std::optional<PlayedTable> m_played;
    SignalSpec m_spare; // the table played before, its storage reused for the next
};

} // namespace UsbSim
