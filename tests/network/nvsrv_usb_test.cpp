// The instrument server program serving the USB instruments of its machine, end to end: morvak-nvsrv
// runs over the simulator's drop-in libmorvak-usb.so (first on its library path), so its device list
// holds simulated instruments, plugged in at its start or while it runs (its test seam
// --test-usbsim plugs and pulls them out). Clients are this process, a host of the shared library,
// and Quibrel's headless program over the real library on a host with no USB instrument, which
// finds the server by DNS-SD on the multicast group (in a network namespace of its own) and sweeps
// the served QJ6 through its remote oscilloscope and generator.
#include "libmorvakhw.h"

#include "bode_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nvsrv_peer_fixture.h"

#ifndef MORVAK_USBSIM_DIR
#error "MORVAK_USBSIM_DIR must name the folder of the simulator's drop-in libmorvak-usb.so"
#endif
#ifndef MORVAK_QUIBREL_HEADLESS_PATH
#error "MORVAK_QUIBREL_HEADLESS_PATH must name the built quibrel-headless"
#endif

namespace {

using namespace NvsrvPeerTest;

constexpr uint32_t kServedSerial = 27000;

// The server over the drop-in with `devices` on its simulated bus from the start.
// (Spawned through env(1), so that this process's own environment stays as it is while the
// library's threads run.)
std::unique_ptr<PeerProcess> usbServer(const std::string& devices, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(),
                     {std::string("LD_LIBRARY_PATH=") + MORVAK_USBSIM_DIR, "MORVAK_USB_SIM=" + devices,
                      MORVAK_NVSRV_PATH, "--port", "0", "--test-usbsim"});
    return std::make_unique<PeerProcess>("/usr/bin/env", std::move(arguments));
}

// A command on the server's simulated bus; its answer line.
std::string usbsim(PeerProcess& server, const std::string& command)
{
    if (!server.writeLine(command))
        return "(not written)";
    return server.readLine();
}

std::optional<uint32_t> servedItem(const std::string& url, uint32_t serial)
{
    auto entries = entriesByServer();
    std::optional<uint32_t> found;
    for (const auto& [server, item] : entries)
        if (server == url && morvak_hw_devicelistitem_get_serial_number(item) == serial)
            found = item;
    closeAll(entries);
    return found;
}

struct Removals {
    Notices* notices = nullptr;
    std::atomic<int> count {0};
};

void onRemovalEvent(void* data, uint32_t event, uint32_t)
{
    auto* removals = static_cast<Removals*>(data);
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        ++removals->count;
    removals->notices->bump();
}

using ServedUsbTest = PeerTest;

// Instruments listed at the server's start are served; one plugged in while it runs appears on the
// host, opens there, and when pulled out its host handles are removed and its entry leaves, while
// the other stays.
TEST_F(ServedUsbTest, InstrumentsPluggedInAndPulledOutOnTheServerReachItsClients)
{
    const auto server = usbServer("qj6:27000", {});
    const uint16_t port = server->readPort("listening on ");
    ASSERT_NE(port, 0);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    connect(url);
    EXPECT_TRUE(notices.waitFor([&] { return servedItem(url, kServedSerial).has_value(); }))
        << "the instrument on the server's bus at its start is not served";

    ASSERT_EQ(usbsim(*server, "plug qj6:27001"), "usbsim ok");
    ASSERT_TRUE(notices.waitFor([&] { return servedItem(url, 27001).has_value(); }))
        << "the instrument plugged in while the server runs is not served";
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(27001);
    ASSERT_NE(item, 0u);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    const uint32_t generator = morvak_hw_devicelistitem_open_generator(item);
    morvak_hw_object_close(item);
    handles.insert(handles.end(), {scope, generator});
    ASSERT_NE(scope, 0u) << morvak_hw_get_last_status_str();
    ASSERT_NE(generator, 0u) << morvak_hw_get_last_status_str();
    Removals scopeRemovals {&notices}, generatorRemovals {&notices};
    morvak_hw_object_set_event_callback(scope, onRemovalEvent, &scopeRemovals);
    morvak_hw_object_set_event_callback(generator, onRemovalEvent, &generatorRemovals);
    EXPECT_EQ(morvak_hw_device_get_serial_number(scope), 27001u);
    EXPECT_FALSE(morvak_hw_object_is_removed(scope));

    // The host hears OBJECT_REMOVED on both handles (which then go) and the entry leaves.
    ASSERT_EQ(usbsim(*server, "unplug 27001"), "usbsim ok");
    EXPECT_TRUE(notices.waitFor([&] {
        return scopeRemovals.count.load() > 0 && generatorRemovals.count.load() > 0
            && !servedItem(url, 27001).has_value();
    })) << "removals heard: oscilloscope "
        << scopeRemovals.count.load() << ", generator " << generatorRemovals.count.load();
    morvak_hw_object_set_event_callback(scope, nullptr, nullptr);
    morvak_hw_object_set_event_callback(generator, nullptr, nullptr);
    EXPECT_EQ(scopeRemovals.count.load(), 1);
    EXPECT_EQ(generatorRemovals.count.load(), 1);
    EXPECT_TRUE(servedItem(url, kServedSerial).has_value());

    // One nobody opened leaves the list as well; the bus's refusals reach the test.
    EXPECT_EQ(usbsim(*server, "fault 27000 remove@0").rfind("usbsim error ", 0), 0u);
    EXPECT_EQ(usbsim(*server, "fault 27000").rfind("usbsim error ", 0), 0u);
    ASSERT_EQ(usbsim(*server, "unplug 27000"), "usbsim ok");
    EXPECT_TRUE(notices.waitFor([&] { return servedCount() == 0; }));
    EXPECT_EQ(usbsim(*server, "unplug 27000").rfind("usbsim error ", 0), 0u);
}

// ---- Quibrel's headless program on another host ----

struct HeadlessRun {
    int status = -1; // exit status, -1 when it did not end in time
    std::string out, err;
    std::filesystem::path csv;
};

// quibrel-headless over the real library on a host with an empty (simulated) USB bus, writing into
// `folder`.
HeadlessRun runHeadless(const std::filesystem::path& folder)
{
    std::filesystem::remove_all(folder);
    const std::filesystem::path errors = folder.string() + ".stderr";
    HeadlessRun run;
    {
        PeerProcess headless("/bin/sh",
                             {"-c",
                              "unset MORVAK_USB_SIM; export LD_LIBRARY_PATH=\"$3\"; "
                              "exec \"$0\" \"$1\" 2>\"$2\"",
                              MORVAK_QUIBREL_HEADLESS_PATH, folder.string(), errors.string(),
                              MORVAK_USBSIM_DIR});
        const auto deadline = Clock::now() + 240s;
        for (;;) {
            std::string line = headless.readLine(1s);
            if (!line.empty()) {
                run.out += line + "\n";
                continue;
            }
            if (const auto status = headless.waitExit(0ms)) {
                for (line = headless.readLine(100ms); !line.empty(); line = headless.readLine(100ms))
                    run.out += line + "\n";
                run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
                break;
            }
            if (Clock::now() > deadline)
                break;
        }
    }
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    std::filesystem::remove(errors);
    run.csv = folder / "quibrel_sweep.csv";
    return run;
}

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const bode_check::Network kLowPass {bode_check::Network::LowPass, 10000};

// What the QJ6 measures of the low-pass over USB: within 0.1 dB and 1 degree where the network
// passes -20 dB or more, within 0.25 dB and 2 degrees beyond (near 1 MHz its records resolve the
// -40 dB more coarsely).
std::vector<std::string> faultsAgainstTheLowPass(const std::string& csv, const bode_check::SweepShape& shape)
{
    bode_check::Limits upper;
    upper.judgedAboveDb = -20;
    std::vector<std::string> faults = bode_check::CheckBodeCsv(csv, kLowPass, shape, upper);
    const std::vector<std::string> whole = bode_check::CheckBodeCsv(csv, kLowPass, shape, {0.25, 2.0});
    faults.insert(faults.end(), whole.begin(), whole.end());
    return faults;
}

class RemoteSweepTest : public ::testing::Test {
protected:
    // Runs the test in a namespace of its own (false: it ran there, or was skipped); true inside.
    static bool inside()
    {
        if (PrivateNetwork::inside())
            return true;
        PrivateNetwork::runCurrentTestInside();
        return false;
    }

    // The server announced on the multicast group, serving the simulated QJ6 of its bus.
    void startServer()
    {
        ASSERT_TRUE(PrivateNetwork::onlyLoopback()) << "not in a network namespace of its own";
        server = usbServer("qj6:27000", {"--announce", "--name", "Bench QJ6"});
        ASSERT_NE(server->readPort("listening on "), 0);
        const std::string announced = server->readLine();
        ASSERT_EQ(announced.rfind("announced as ", 0), 0u) << announced;
    }

    void stopServer()
    {
        server->signal(SIGTERM);
        const auto status = server->waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }

    std::filesystem::path folder(const char* name) const
    {
        return std::filesystem::temp_directory_path()
            / ("nvsrv_usb_" + std::to_string(::getpid()) + "_" + name);
    }

    std::unique_ptr<PeerProcess> server;
};

// The default sweep (1,000 points, 1 kHz to 1 MHz) of the served QJ6, found by DNS-SD, through its
// remote generator and oscilloscope: every point measured and on the low-pass as over USB, and
// nothing on standard error.
TEST_F(RemoteSweepTest, QuibrelSweepsTheServedQj6FoundByDnsSd)
{
    if (!inside())
        return;
    startServer();
    const std::filesystem::path out = folder("sweep");
    const HeadlessRun run = runHeadless(out);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Instrument: Vantiqor QJ6"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SN# 27000"), std::string::npos) << run.out;
    const std::vector<std::string> faults = faultsAgainstTheLowPass(fileText(run.csv), {1000, 1000, 1e6});
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault;
    std::filesystem::remove_all(out);
    stopServer();
}

// The served QJ6 pulled out on the server mid-sweep (at its 20,000th transfer): the host's sweep
// ends with the removal shown and the run failing, and the file holds only points measured
// before, each on the low-pass.
TEST_F(RemoteSweepTest, TheSweepEndsWhenTheServedQj6IsPulledOut)
{
    if (!inside())
        return;
    startServer();
    const std::filesystem::path out = folder("removed");
    // Armed before the host starts: the unit goes at a fixed point of what is done with it, near
    // the 160th of the sweep's 1,000 points (some 125 transfers each), however fast the sweep runs.
    ASSERT_EQ(usbsim(*server, "fault 27000 remove@20000"), "usbsim ok");
    const HeadlessRun run = runHeadless(out);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("\nInstrument removed\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("the instrument was removed during the sweep"), std::string::npos) << run.err;

    // Points measured before the removal, then none: no point after the first unmeasured one.
    std::istringstream lines(fileText(run.csv));
    std::string line;
    for (int header = 0; header < 4; ++header)
        std::getline(lines, line);
    std::size_t points = 0, measured = 0;
    bool ended = false;
    std::string prefix;
    while (std::getline(lines, line)) {
        double v[6] {};
        std::istringstream fields(line);
        std::string field;
        for (double& value : v) {
            std::getline(fields, field, ',');
            value = std::strtod(field.c_str(), nullptr);
        }
        const bool valid = std::isfinite(v[2]) && std::isfinite(v[5]);
        EXPECT_FALSE(valid && ended) << "point " << points << " after the sweep ended: " << line;
        ended = ended || !valid;
        if (valid) {
            ++measured;
            prefix += line + "\n";
        }
        ++points;
    }
    std::printf("pulled out after %zu of 1000 points\n", measured);
    EXPECT_GT(measured, 0u);
    EXPECT_LT(points, 1000u);
    const std::vector<std::string> faults = faultsAgainstTheLowPass(
        "Bode\nn,f,G,G,phi,phi\n ,Hz,dB, ,rad,\nindex,frequency,gain,gain,phase,phase\n" + prefix, {});
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault;
    std::filesystem::remove_all(out);
    stopServer();
}

} // namespace
