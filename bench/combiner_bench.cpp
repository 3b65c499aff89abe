// The cable combiner's detection over 2, 4 and 8 simulated QJ6 units that no cable joins (so
// every unit in turn starts a chain and asks all the others on both ports, the whole search),
// beside a plain loop making the same expander reads and writes (written only when changed, as
// the detectors do) through AbstractFX on as many bare units, in the same run. Reports the I2C
// transfers of one detection and judges them, at every count, equal to what the detection's
// steps prescribe (combiner_detection_commands.h), and the 8-unit detection's cost against the
// plain loop's. Both are one thread's calls on a bus without modelled time, so the wall is CPU time,
// which the machine's load stretches (caches and cores shared): the rule is judged on the
// instructions of one detection and of one plain loop (every thread's, the simulated units'
// serving of the transfers among them: the same for the same transfers), counted by callgrind in a
// reduced run of this program (bench/instructions.h), the least of three each; the wall ratio is
// shown beside it. MORVAK_BENCH_PLANT=combiner plants a fault of the size the rule names: half the
// plain loop's instructions more in each detection. Also reports how long a start of three joined
// QJ3 units takes with the synchronisation measurement due and without it.
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined/oscilloscopecombiner.h"
#include "combined_settings.h"
#include "combiner_detection_commands.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handoff.h"
#include "devicelist/devicelist.h"
#include "drivers/producttable.h"
#include "hardware/hardware_oscilloscope.h"
#include "instructions.h"
#include "morvak_usb.h"
#include "run_with_reporter.h"
#include "simbackend.h"
#include "simbus.h"
#include "usb/fx2.h"
#include "usb/usbio.h"

#include "boards.h"
#include "kit/cable.h"
#include "simdevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

constexpr double kTargetRatio = 1.5;
constexpr uint16_t kExpander = 0x27;
constexpr uint8_t kInputs = 0, kOutputs = 2, kPolarity = 4, kDirection = 6;
constexpr uint16_t kPortBits[2] = {0x0100, 0x0200};

// A listed instrument, as a USB entry lists one.
class UnitEntry : public AbstractDeviceListItem {
public:
    explicit UnitEntry(std::shared_ptr<AbstractHardwareOscilloscope> scope) : AbstractDeviceListItem(true)
    {
        m_oscilloscope = std::move(scope);
        readHardwareInfo();
    }
};

// A unit's expander reached through its controller alone, with the two shadows a detector keeps.
struct BareExpander {
    std::shared_ptr<FX2> fx;
    uint16_t direction = 0;
    uint16_t output = 0;

    void write(uint8_t reg, uint16_t& shadow, uint16_t value)
    {
        if (value == shadow)
            return;
        fx->i2cWriteRegU16(kExpander, reg, value);
        shadow = value;
    }
    bool sense(int port)
    {
        write(kDirection, direction, direction | kPortBits[port]);
        return (fx->i2cReadRegU16(kExpander, kInputs) & kPortBits[port]) != 0;
    }
    void drive(int port, bool level)
    {
        write(kDirection, direction, direction & ~kPortBits[port]);
        write(kOutputs, output, level ? output | kPortBits[port] : output & ~kPortBits[port]);
    }
};

// The detection's reads and writes without the list, the detectors or the chain: every unit in
// turn releases itself and the rest, then drives each port while the rest are asked.
void plainDetection(std::vector<BareExpander>& units)
{
    for (std::size_t first = 0; first + 1 < units.size(); ++first) {
        for (std::size_t j = first; j < units.size(); ++j) {
            units[j].sense(0);
            units[j].sense(1);
        }
        for (int port : {0, 1}) {
            units[first].drive(port, true);
            for (std::size_t j = first + 1; j < units.size(); ++j)
                if (!units[j].sense(0))
                    units[j].sense(1);
            units[first].drive(port, false);
        }
    }
}

struct Sim {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    std::unique_ptr<EventLoop> loop = std::make_unique<EventLoop>(); // never started: no notices
    std::unique_ptr<DeviceList> list = std::make_unique<DeviceList>(*loop);
    std::unique_ptr<OscilloscopeCombiner> combiner = std::make_unique<OscilloscopeCombiner>(list.get());
    std::vector<std::shared_ptr<AbstractHardwareOscilloscope>> scopes;
    std::vector<BareExpander> bare;
    bool ready = false;

    Sim()
    {
        bus->setRecording(false);
        setUsbSleeper([](std::chrono::microseconds) {});
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        for (uint32_t i = 0; i < 8; ++i) {
            auto scope = openUnit(61000 + i, true);
            if (!scope.oscilloscope)
                return;
            scopes.push_back(scope.oscilloscope);
            auto fx = openUnit(62000 + i, false).fx;
            if (!fx)
                return;
            BareExpander expander {fx};
            // What the detector's construction leaves: no inversion, ports inputs, lines off.
            fx->i2cWriteRegU16(kExpander, kPolarity, 0);
            expander.direction = fx->i2cReadRegU16(kExpander, kDirection);
            expander.write(kDirection, expander.direction, (expander.direction & 0xFF01) | 0x0C00);
            expander.output = fx->i2cReadRegU16(kExpander, kOutputs);
            expander.write(kOutputs, expander.output, 0x0042);
            bare.push_back(expander);
        }
        ready = true;
    }
    ~Sim()
    {
        chain.reset();
        joinHandOffs();
        list->clear();
        combiner.reset();
        list.reset();
        loop.reset();
        scopes.clear();
        bare.clear();
        morvak_usb_fini();
        setUsbSleeper({});
    }

    struct Opened {
        std::shared_ptr<AbstractHardwareOscilloscope> oscilloscope;
        std::shared_ptr<FX2> fx;
    };
    // Plugs a unit (with its cable ends), loads its firmware and opens it as the device list does
    // (driver) or as a bare controller only.
    Opened openUnit(uint32_t serial, bool driver, const std::string& family = "qj6")
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        options.cable = std::make_shared<UsbSim::CablePorts>(serial);
        auto unit = std::make_shared<UsbSim::SimUnit>();
        unit->token = family;
        unit->serial = serial;
        unit->inputs = options.inputs;
        auto model = (*UsbSim::BoardRegistry::instance().find(family))(options);
        if (options.cable->fitted())
            unit->cable = options.cable;
        const uint64_t boot = bus->plug(std::move(model), std::move(unit));
        bus->drain();
        const DeviceInfo* info = nullptr;
        {
            const auto usb = USBIO::open({boot, 0, 0});
            info = findDeviceInfoUSB(usb->productId());
            if (!info || !info->usb->loadFirmware(usb))
                return {};
        }
        bus->drain();
        const auto usb = USBIO::open({bus->devices().back().device_id, 0, 0});
        if (!driver)
            return {nullptr, std::make_shared<FX2>(usb)};
        HardwarePair pair;
        info->usb->open(usb, *info, pair);
        return {pair.oscilloscope, nullptr};
    }
    // Three QJ3 units joined by cables, 63000 - 63001 - 63002, combined; made at first use.
    std::shared_ptr<HardwareOscilloscopeCombinedQJ63> chain;
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    int dataReady = 0;

    HardwareOscilloscopeCombinedQJ63* qj3Chain()
    {
        if (chain)
            return chain.get();
        CombinedMembers members;
        for (uint32_t k = 0; k < 3; ++k) {
            members.push_back(openUnit(63000 + k, true, "qj3").oscilloscope);
            if (!members.back())
                return nullptr;
        }
        std::string error;
        if (!bus->cable(63000, 1, 63001, 0, true, error) || !bus->cable(63001, 1, 63002, 0, true, error))
            return nullptr;
        chain = HardwareOscilloscopeCombinedQJ63::create(members);
        chain->eventSignal().connect([this](Event e, uint32_t) {
            if (e != Event::DATA_READY)
                return;
            std::lock_guard hold(readyMutex);
            ++dataReady;
            readyChanged.notify_all();
        });
        return chain.get();
    }
    // Starts the chain and waits for its data; the seconds the start call took, or a negative
    // value when it failed.
    double timedStart(const OscilloscopeSettings& settings)
    {
        std::unique_lock hold(readyMutex);
        const int before = dataReady;
        hold.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        if (!chain->start(settings, false))
            return -1.0;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        hold.lock();
        if (!readyChanged.wait_for(hold, std::chrono::seconds(5), [&] { return dataReady > before; }))
            return -1.0;
        return took;
    }

    // Lists the first n driver units alone.
    void listUnits(std::size_t n)
    {
        list->clear();
        for (std::size_t i = 0; i < n; ++i)
            list->add(makeObject<UnitEntry>(scopes[i]));
    }
};

Sim& sim()
{
    static Sim s;
    return s;
}

uint64_t commandsSent(const UsbSim::BusAccount& span)
{
    return span.count(UsbSim::TransferKind::BulkOut);
}

void BM_CombinerDetection(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("no QJ6 units on the simulated bus");
        return;
    }
    s.listUnits(static_cast<std::size_t>(state.range(0)));
    s.combiner->detect(); // the ports reach their steady state
    const UsbSim::BusAccount before = s.bus->account();
    for (auto _ : state)
        s.combiner->detect();
    state.counters["i2c_transfers"] = static_cast<double>(commandsSent(s.bus->account() - before))
        / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CombinerDetection)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_PlainExpanderLoop(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("no QJ6 units on the simulated bus");
        return;
    }
    std::vector<BareExpander> units(s.bare.begin(), s.bare.begin() + state.range(0));
    plainDetection(units);
    const UsbSim::BusAccount before = s.bus->account();
    for (auto _ : state)
        plainDetection(units);
    state.counters["i2c_transfers"] = static_cast<double>(commandsSent(s.bus->account() - before))
        / static_cast<double>(state.iterations());
    std::copy(units.begin(), units.end(), s.bare.begin());
}
BENCHMARK(BM_PlainExpanderLoop)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// A block at 1 MHz (so a synchronisation can be due) with the first channel of each member on,
// and, when `second` is set, each member's second channel too.
OscilloscopeSettings chainSettings(const AbstractHardwareOscilloscope& combined, bool second)
{
    return Testing::shapedSettings(combined, {.triggerTimeout = 0.001, .clockSource = 1},
                                   [second](std::size_t c, OscilloscopeChannelSettings& channel) {
                                       channel.enabled = c % 4 == 0 || (second && c % 4 == 1) ? 1 : 0;
                                       channel.rangeIndex = 4;
                                       channel.bandwidthIndex = 3;
                                   });
}

// Arg 1: every start changes the channel set, so each runs the synchronisation measurement first;
// arg 0: the same settings every time, none is due.
void BM_QJ63Start(benchmark::State& state)
{
    const bool due = state.range(0) != 0;
    Sim& s = sim();
    auto* chain = s.ready ? s.qj3Chain() : nullptr;
    if (!chain) {
        state.SkipWithError("no joined QJ3 units on the simulated bus");
        return;
    }
    // The first start records the rate, the second synchronises: from then on nothing is due
    // unless the settings change.
    bool second = false;
    if (s.timedStart(chainSettings(*chain, second)) < 0 || s.timedStart(chainSettings(*chain, second)) < 0) {
        state.SkipWithError("the chain does not measure");
        return;
    }
    for (auto _ : state) {
        if (due)
            second = !second;
        const double took = s.timedStart(chainSettings(*chain, second));
        if (took < 0) {
            state.SkipWithError("a start failed");
            return;
        }
        state.SetIterationTime(took);
    }
    state.counters["synced"] = chain->synced() ? 1 : 0;
}
BENCHMARK(BM_QJ63Start)->Arg(0)->Arg(1)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

constexpr int kDetectionUnits[] = {2, 4, 8};
// Spans of each kind and size in the counting run.
constexpr int kCountedSpans = 3;
// The planted fault: half the plain loop's instructions over 8 units, more in each detection
// (counted 18 December 2026: the plain loop 1,420,670, the detection 1,456,420, ratio 1.025).
constexpr uint64_t kPlantedInstructions = 710000;

// The counting run: the detection and the plain loop over 2, 4 and 8 units from their steady state,
// each counted alone.
void countingRun()
{
    Sim& s = sim();
    if (!s.ready)
        return;
    for (const int n : kDetectionUnits) {
        s.listUnits(static_cast<std::size_t>(n));
        s.combiner->detect();
        std::vector<BareExpander> units(s.bare.begin(), s.bare.begin() + n);
        plainDetection(units);
        for (int i = 0; i < kCountedSpans; ++i) {
            {
                Instructions::Span span("plain/" + std::to_string(n));
                plainDetection(units);
            }
            {
                Instructions::Span span("detection/" + std::to_string(n));
                s.combiner->detect();
                if (n == 8 && Instructions::planted("combiner"))
                    Instructions::burnInstructions(kPlantedInstructions);
            }
        }
        std::copy(units.begin(), units.end(), s.bare.begin());
    }
}

class CombinerReporter : public CollectingReporter {
protected:
    void printSummary() override
    {
        bool prescribed = true;
        double worst = 1.0;
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (const int n : kDetectionUnits) {
            const std::string detection = "BM_CombinerDetection/" + std::to_string(n) + "/min_time:0.500";
            const std::string plain = "BM_PlainExpanderLoop/" + std::to_string(n) + "/min_time:0.500";
            const double d = realSecondsPerIteration(detection);
            const double p = realSecondsPerIteration(plain);
            if (d <= 0 || p <= 0)
                continue;
            std::printf(
                "Detection over %d units: %.1f us, plain loop %.1f us, ratio %.3f (information: moves "
                "with the load); I2C transfers per detection %.0f (plain loop %.0f)\n",
                n, d * 1e6, p * 1e6, d / p, counter(detection, "i2c_transfers"),
                counter(plain, "i2c_transfers"));
            const double detected = counts.least("detection/" + std::to_string(n));
            const double looped = counts.least("plain/" + std::to_string(n));
            const double counted = looped > 0 ? detected / looped : 0.0;
            std::printf(
                "  instructions of one detection %.0f, plain loop %.0f, ratio %.3f (callgrind, the least "
                "of %d)\n",
                detected, looped, counted, kCountedSpans);
            const double sent = counter(detection, "i2c_transfers");
            const auto expected = static_cast<double>(prescribedDetectionCommands(static_cast<uint64_t>(n)));
            std::printf("  commands of one detection over %d units: %.0f, prescribed %.0f\n", n, sent,
                        expected);
            if (sent != expected) {
                prescribed = false;
                if (std::abs(sent / expected - 1) > std::abs(worst - 1))
                    worst = sent / expected;
            }
            if (n == 8 && !counts.error.empty())
                Instructions::printInstructionTarget("combiner detection, 8 units", counts, 0, kTargetRatio);
            else if (n == 8)
                printTarget("combiner detection, 8 units", counted > 0 && counted <= kTargetRatio, counted,
                            3);
        }
        printTarget(
            "combiner detection over 2, 4 and 8 units, commands = 6 n^2 + 6 n - 12 as its steps prescribe",
            prescribed, worst);
        const double quiet = realSecondsPerIteration("BM_QJ63Start/0/iterations:30/manual_time");
        const double synced = realSecondsPerIteration("BM_QJ63Start/1/iterations:30/manual_time");
        if (quiet > 0 && synced > 0)
            std::printf("QJ63 start of three joined QJ3 units: %.3f ms, with the synchronisation due %.3f ms "
                        "(reported only)\n",
                        quiet * 1e3, synced * 1e3);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<CombinerReporter>(argc, argv);
}
