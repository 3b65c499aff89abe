// Quibrel's sweep over the simulated instrument with no acquisition time (the
// whole main form, every view visible), beside the point computation alone on
// the same two records, measured in the same run: the difference per point is
// the program's own overhead (library calls, auto-ranging, storing, the Bode
// plot, the scope views, readouts, cursor table, message pump). Sweeps of 100,
// 1,000 and 10,000 points show whether the cost per point grows with the sweep.
#include "binding.h"
#include "forms.h"
#include "pointcalc.h"
#include "simmodel.h"

#include "run_with_reporter.h"
#include "vcl/dialogs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using quibrel::Form1;

std::vector<float> gCh1, gCh2;

void BM_ComputePointAlone(benchmark::State& state)
{
    for (auto _ : state) {
        quibrel::PointResult r = quibrel::ComputePoint(gCh1, gCh2);
        benchmark::DoNotOptimize(r);
    }
}

void BM_Sweep(benchmark::State& state)
{
    const auto points = static_cast<int>(state.range(0));
    Form1->SetSweepSize->SetText(std::to_string(points));
    for (auto _ : state) {
        Form1->StartBtn->Click();
        if (static_cast<int>(Form1->Model.Sweep.dwCurrentIndex) != points) {
            state.SkipWithError("the sweep did not complete");
            break;
        }
    }
    state.counters["points"] = points;
}

BENCHMARK(BM_ComputePointAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sweep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

class PerPointReporter : public CollectingReporter {
    void printSummary() override
    {
        const double compute = realSecondsPerIteration("BM_ComputePointAlone") * 1000.0;
        std::printf("\nPoint computation alone: %.4f ms per point\n", compute);
        std::map<int, double> perPoint;
        for (int n : {100, 1000, 10000}) {
            const std::string name = "BM_Sweep/" + std::to_string(n);
            if (!has(name))
                continue;
            perPoint[n] = realSecondsPerIteration(name) * 1000.0 / n;
            std::printf("Sweep of %5d points: %.4f ms per point, overhead beside the computation %.4f ms\n",
                        n, perPoint[n], perPoint[n] - compute);
        }
        if (perPoint.count(1000)) {
            const double overhead = perPoint[1000] - compute;
            printTarget("<= 2 ms per point at 1000 points", overhead <= 2.0, overhead, 3);
        }
        const double cpu1000 = cpuSecondsPerIteration("BM_Sweep/1000");
        const double cpu10000 = cpuSecondsPerIteration("BM_Sweep/10000");
        if (cpu1000 > 0 && cpu10000 > 0) {
            // Linear growth keeps the cost per point; a margin for noise. The sweep runs on this
            // thread: its CPU time, which load on the machine does not add to.
            const double ratio = cpu10000 / 10000.0 / (cpu1000 / 1000.0);
            printTarget("cost per point at 10,000 vs 1,000 points <= 1.5", ratio <= 1.5, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    quibrel_sim::Instrument instrument;
    instrument.dut = {quibrel_sim::DeviceUnderTest::LowPass, 10000.0, 1.0, 0.0};
    instrument.acquisitionDelayMs = 0;
    quibrel_sim::SetInstruments({instrument});
    quibrel::LibraryGuard library;
    vcl::TTestDialogResponder dialogs;
    vcl::SetDialogService(&dialogs);
    vcl::Application->Initialize();
    Form1 = new quibrel::TForm1(vcl::Application);
    Form1->DoCreate();
    Form1->Show();
    Form1->FormActivate(Form1);
    if (!Form1->Model.hScp) {
        std::fprintf(stderr, "the simulated instrument did not open\n");
        return 1;
    }
    // Layout 2 shows every view: both Bode displays and both scope views; the
    // cursors and their table are switched on as well.
    if (Form1->ScreenLayout != 2 || !Form1->Scope->Visible() || !Form1->ZoomScope->Visible()) {
        std::fprintf(stderr, "the start layout does not show every view\n");
        return 1;
    }
    Form1->CursorsBtn->SetDown(true);
    Form1->CursorsBtn->Click();
    Form1->SetAmpl->SetText("1");
    // The two records of one point, for the computation alone.
    Form1->SetSweepSize->SetText("100");
    Form1->StartBtn->Click();
    gCh1.assign(Form1->Model.Ch1DataArray.begin(),
                Form1->Model.Ch1DataArray.begin() + quibrel::kPointSamples);
    gCh2.assign(Form1->Model.Ch2DataArray.begin(),
                Form1->Model.Ch2DataArray.begin() + quibrel::kPointSamples);

    PerPointReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    delete Form1;
    vcl::SetDialogService(nullptr);
    return 0;
}
