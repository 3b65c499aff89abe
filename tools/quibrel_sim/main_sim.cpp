// Quibrel against the simulated instrument library: one instrument measuring a
// first-order low-pass network with its corner at 10 kHz, with a little noise.
//
// `quibrel-sim --headless <folder>` runs without a screen (tools/quibrel_headless):
// the window is shown offscreen, one sweep runs with the program's default
// settings, the CSV file is saved through the Save button and a picture of the
// window is taken; both land in <folder> and their paths are printed.
#include "headless.h"
#include "program.h"
#include "simmodel.h"

#include <string>

int main(int argc, char** argv)
{
    quibrel_sim::Instrument instrument;
    instrument.name = "QJ2 (simulated)";
    instrument.serial = 27001;
    instrument.dut.kind = quibrel_sim::DeviceUnderTest::LowPass;
    instrument.dut.cornerHz = 10000.0;
    instrument.noiseVolts = 0.002;
    quibrel_sim::SetInstruments({instrument});
    if (argc >= 2 && std::string(argv[1]) == "--headless")
        return quibrel_headless::RunHeadless("quibrel-sim", argc >= 3 ? argv[2] : ".");
    return quibrel::RunQuibrel();
}
