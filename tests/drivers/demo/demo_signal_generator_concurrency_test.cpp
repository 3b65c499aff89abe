// Host threads change a demo signal's settings while the measurement thread fills from it.
#include "drivers/demo/signal_generator_demo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Morvak {
namespace {

// Lets two host threads change and read the settings of one generator without pause while the main
// thread fills 400 buffers from it and now and then seeks. The signal may change between or during
// fills, so no waveform is checked, only that codes and reported ranges stay within 0 to 4095.
TEST(DemoSignalGeneratorConcurrency, SettersAndGettersRaceFillsSafely)
{
    Demo::DemoSignalGenerator g;
    g.setRawFormat(6, 0, 2048, 4095);
    g.setSampleRate(1e7);
    g.setValueRange(-8, 8);
    g.setSignal(Demo::DemoSignalType::SINE);

    std::atomic<bool> stop {false};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 2; ++h) {
        hosts.emplace_back([&g, &stop, h] {
            const int32_t signals[] = {1, 2, 3, 4, 5, 100, 200, 401, 502, 700, 6, 0};
            for (unsigned i = 0; !stop.load(); ++i) {
                g.setSignal(signals[(i + h) % 12]);
                // The formulas stay within accepted values: amplitude 0.5 to 6.5, symmetry 0 to 1,
                // phase 0 to 1.
                g.setAmplitude(0.5 + (i % 7));
                g.setFrequency(1000.0 + i % 5000);
                g.setOffset(-1.0 + (i % 3));
                g.setSymmetry((i % 11) / 10.0);
                g.setPhase((i % 5) / 4.0);
                g.setNoiseEnabled(i % 2 == 0);
                (void)g.hasAmplitude();
                (void)g.getFrequency();
                (void)g.getSymmetry();
                (void)g.position();
            }
        });
    }
    std::vector<uint16_t> buffer(4096);
    for (int fill = 0; fill < 400; ++fill) {
        if (fill % 50 == 0)
            g.seek(0.25);
        const Demo::DemoSignalGenerator::ValueRange r = g.generate(buffer.data(), buffer.size());
        ASSERT_LE(r.minimum, r.maximum);
        ASSERT_GE(r.minimum, 0);
        ASSERT_LE(r.maximum, 4095);
        for (uint16_t x : buffer)
            ASSERT_LE(x, 4095);
    }
    // The flag must be set before joining, as the host loops have no other end.
    stop = true;
    for (std::thread& t : hosts)
        t.join();
}

} // namespace
} // namespace Morvak
