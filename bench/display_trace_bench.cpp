// One trace update of the graph panel (erase the previous segments, draw the new ones, one
// column pair per pixel column) beside a plain loop that XORs the same pixels straight into
// an image of the same size, measured in the same run.
#include "graph.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 400;
constexpr int kColumns = kWidth - 3;

// Two sine traces (pairs per column, rows from the middle) that the update alternates between.
std::vector<std::pair<int, int>> Trace(double phase)
{
    std::vector<std::pair<int, int>> pairs(kColumns + 1);
    int previous = 0;
    for (int x = 1; x <= kColumns; ++x) {
        const int row = static_cast<int>(std::lround(150 * std::sin(phase + x * 0.02)));
        pairs[static_cast<std::size_t>(x)] = {x == 1 ? row : previous, row};
        previous = row;
    }
    return pairs;
}

void BM_PlainXorOfTheSamePixels(benchmark::State& state)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(Qt::black);
    const auto a = Trace(0), b = Trace(1);
    const int off = kHeight / 2 - 1;
    const auto xorSegments = [&](const std::vector<std::pair<int, int>>& t) {
        for (int x = 1; x <= kColumns; ++x) {
            auto [p, q] = t[static_cast<std::size_t>(x)];
            if (p < q)
                std::swap(p, q);
            for (int y = off + q; y <= off + p; ++y)
                reinterpret_cast<QRgb*>(image.scanLine(y))[x] ^= 0x00FF00u;
        }
    };
    xorSegments(a);
    bool toB = true;
    for (auto _ : state) {
        xorSegments(toB ? a : b); // erase
        xorSegments(toB ? b : a); // draw
        toB = !toB;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}

void BM_GraphDisplayDrawSignal(benchmark::State& state)
{
    display::TGraphDisplay graph(nullptr);
    graph.SetclBackColor(vcl::clBlack);
    graph.SetBounds(0, 0, kWidth, kHeight);
    graph.Repaint();
    const auto a = Trace(0), b = Trace(1);
    const auto load = [&](const std::vector<std::pair<int, int>>& t) {
        for (int x = 1; x <= kColumns; ++x) {
            graph.daDraw[1][2 * x - 1] = t[static_cast<std::size_t>(x)].first;
            graph.daDraw[1][2 * x] = t[static_cast<std::size_t>(x)].second;
        }
    };
    load(a);
    graph.DrawSignal(1);
    bool toB = true;
    for (auto _ : state) {
        load(toB ? b : a);
        graph.DrawSignal(1);
        toB = !toB;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}

BENCHMARK(BM_PlainXorOfTheSamePixels);
BENCHMARK(BM_GraphDisplayDrawSignal);

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
