// Float waveform upload through morvak_hw_generator_set_data (scan, scale to 16-bit codes, DAC
// mask, store) beside memcpy of the same float bytes, for 1,048,576 and 67,108,864 samples, the
// two timed in turn inside every iteration on the thread's CPU clock so that the load of a shared
// machine meets both alike (medians of five repetitions). The
// instrument takes every length, so no resampling happens. The peak extra memory of an upload is
// nothing beyond the waveform buffer itself when the length stays, and the new buffer (2 bytes per
// sample) while its storage is replaced when the length changes.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "core/samples/rawtypes.h"
#include "hardware/hardware_generator.h"
#include "instruments/generator.h"

#include "libmorvakhw.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

constexpr int64_t kSmall = 1048576;
constexpr int64_t kLarge = 67108864;

// An arbitrary-waveform instrument whose hooks do nothing, so only the library's work is timed.
class QuietGenerator : public AbstractHardwareGenerator {
public:
    QuietGenerator()
    {
        auto& c = capabilities();
        c.signalTypes = 0x20;
        c.frequencyModes[SignalType::ARBITRARY] = 3;
        c.frequencyMin = {0.001, 1};
        c.frequencyMax[0][SignalType::ARBITRARY] = 40e6;
        c.frequencyMax[1][SignalType::ARBITRARY] = 240e6;
        c.generatorModes = 1;
        c.resolution = 14;
        c.dataRawType = uint32_t(DataRawType::UINT16);
        c.dataRawMin = 1;
        c.dataRawZero = 0x8000;
        c.dataRawMax = 0xFFFF;
        c.dataLengthMin = 1;
        c.dataLengthMax = uint64_t(kLarge);
        startEventLoop();
    }
    ~QuietGenerator() override { stopEventLoop(); }
    void start(const GeneratorSettings&) override { }
    void stop(const GeneratorSettings&) override { }
};

struct Library {
    std::shared_ptr<Generator> generator;
    uint32_t handle = 0;

    Library()
    {
        morvak_hw_init();
        generator = Generator::create(makeHardware<QuietGenerator>());
        handle = getLibraryContext()->getHandleList()->add(generator);
    }
    ~Library()
    {
        morvak_hw_object_close(handle);
        generator.reset();
        morvak_hw_fini();
    }
};

Library& library()
{
    static Library instance;
    return instance;
}

std::vector<float> wave(int64_t count)
{
    std::vector<float> samples(static_cast<size_t>(count));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(std::sin(double(i) * 0.001) * 2.5);
    return samples;
}

void BM_SetData(benchmark::State& state)
{
    const int64_t n = state.range(0);
    const uint32_t handle = library().handle;
    const std::vector<float> src = wave(n);
    std::vector<float> dst(static_cast<size_t>(n));
    // The first upload of a length makes the buffer for it; repeated uploads of one length (what
    // a host sweeping through waveforms does) reuse it. Only those are timed.
    morvak_hw_generator_set_data(handle, src.data(), uint64_t(n));
    PairedCpu paired;
    for (auto _ : state) {
        paired.run(
            [&] {
                morvak_hw_generator_set_data(handle, src.data(), uint64_t(n));
                benchmark::ClobberMemory();
            },
            [&] {
                std::memcpy(dst.data(), src.data(), size_t(n) * sizeof(float));
                benchmark::ClobberMemory();
            });
    }
    if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
        state.SkipWithError("set_data failed");
    paired.report(state);
}

BENCHMARK(BM_SetData)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

class RatioReporter : public CollectingReporter {
    void printSummary() override
    {
        std::printf(
            "\nset_data bytes per second as a share of memcpy of the same float bytes (medians of 5):\n");
        bool met = true;
        for (int64_t n : {kSmall, kLarge}) {
            const std::string size = std::to_string(n);
            const double ratio = medianCounterRatio("BM_SetData/" + size + "/min_time:0.500/repeats:5",
                                                    "baseline_cpu_s", "work_cpu_s");
            if (!(ratio > 0)) {
                met = false;
                continue;
            }
            met = met && ratio >= 0.25;
            std::printf("  %9s samples: %5.2f (waveform buffer %.0f MiB, reused)\n", size.c_str(), ratio,
                        double(n) * 2 / 1048576.0);
            if (ratio < 0.25)
                std::printf("Target (set_data, %s samples, >= 0.25 of memcpy): not met (%.2f)\n",
                            size.c_str(), ratio);
        }
        if (met)
            std::printf("Target (set_data without resampling, >= 0.25 of memcpy): met\n");
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<RatioReporter>(argc, argv);
}
