// Quibrel against the simulated instrument library: one instrument measuring a
// first-order low-pass network with its corner at 10 kHz, with a little noise.
#include "program.h"
#include "simmodel.h"

int main()
{
    quibrel_sim::Instrument instrument;
    instrument.name = "QJ2 (simulated)";
    instrument.serial = 27001;
    instrument.dut.kind = quibrel_sim::DeviceUnderTest::LowPass;
    instrument.dut.cornerHz = 10000.0;
    instrument.noiseVolts = 0.002;
    quibrel_sim::SetInstruments({instrument});
    return quibrel::RunQuibrel();
}
