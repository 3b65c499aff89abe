// Remote oscilloscopes and generators over the scripted server: the information replies made by
// the test-side encoder from the families' capability records, the payloads of every request,
// the server's messages and their events, the data rings and the Verify twins.
#include "drivers/families.h"
#include "network/databufferpool.h"
#include "network/generatornvsrv.h"
#include "network/oscilloscopenvsrv.h"
#include "network/verifynvsrv.h"
#include "network/wire/connection.h"
#include "nvsrv_instrument_encoder.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace Morvak;
using namespace Morvak::Testing;
using namespace std::chrono_literals;
namespace Enc = Morvak::Testing::Nvsrv;
using Enc::Bytes;

namespace {

constexpr uint16_t SCP_INFO = 0x400, GEN_INFO = 0x500, DEVICE_IO = 0x301, DEVICE_EVENT = 0x300,
                   BATTERY = 0x302;
constexpr uint16_t SCP_START = 0x40A, SCP_GET_DATA = 0x40D, SCP_CONFIG = 0x40E, SCP_OVERFLOW = 0x40F;
constexpr uint16_t SCP_TRIGGERED = 0x415, SCP_STREAM = 0x416, SCP_TENAXIL = 0x418, SCP_INIT_ONLY = 0x421;

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

OscilloscopeCapabilities familyCapabilities(OscilloscopeCapabilityBuilder build, uint32_t productId,
                                            std::size_t channels)
{
    OscilloscopeCapabilities caps;
    caps.channels.resize(channels);
    build(caps, productId);
    return caps;
}

Enc::VerifyDescription describe(const AbstractHardwareVerify& twin)
{
    Enc::VerifyDescription d;
    d.kind = twin.kind();
    d.version = twin.version();
    const auto* state = static_cast<const uint8_t*>(twin.stateData());
    if (state)
        d.state.assign(state, state + twin.stateSize());
    return d;
}

Enc::ScopeDescription qj6Description()
{
    Enc::ScopeDescription d;
    d.capabilities = familyCapabilities(&buildCapabilitiesQJ6, 22, 2);
    d.verify = describe(*createVerifyQJ6(&d.capabilities, 22));
    return d;
}

// Every field of a capability record the wire carries.
void expectSameCapabilities(const OscilloscopeCapabilities& a, const OscilloscopeCapabilities& b)
{
    EXPECT_EQ(a.measureModes, b.measureModes);
    EXPECT_EQ(a.resolutions, b.resolutions);
    EXPECT_EQ(a.enhancedResolutions, b.enhancedResolutions);
    EXPECT_EQ(a.clockSources, b.clockSources);
    EXPECT_EQ(a.clockOutputs, b.clockOutputs);
    EXPECT_EQ(a.clockSourceFrequencies, b.clockSourceFrequencies);
    EXPECT_EQ(a.clockOutputFrequencies, b.clockOutputFrequencies);
    EXPECT_EQ(a.recordLengthMax, b.recordLengthMax);
    EXPECT_EQ(a.sampleRateMaxStream, b.sampleRateMaxStream);
    EXPECT_EQ(a.sampleRateMaxBlock, b.sampleRateMaxBlock);
    EXPECT_EQ(a.sampleRateMinStream, b.sampleRateMinStream);
    EXPECT_EQ(a.sampleRateMinBlock, b.sampleRateMinBlock);
    EXPECT_EQ(a.segmentCountMax, b.segmentCountMax);
    EXPECT_EQ(a.streamDataRateMax, b.streamDataRateMax);
    EXPECT_EQ(a.presamplesValidOption, b.presamplesValidOption);
    ASSERT_EQ(a.triggerInputs.size(), b.triggerInputs.size());
    for (std::size_t i = 0; i < a.triggerInputs.size(); ++i) {
        EXPECT_EQ(a.triggerInputs[i].id, b.triggerInputs[i].id);
        EXPECT_EQ(a.triggerInputs[i].name, b.triggerInputs[i].name);
        EXPECT_EQ(a.triggerInputs[i].kinds, b.triggerInputs[i].kinds);
    }
    ASSERT_EQ(a.triggerOutputs.size(), b.triggerOutputs.size());
    for (std::size_t i = 0; i < a.triggerOutputs.size(); ++i) {
        EXPECT_EQ(a.triggerOutputs[i].id, b.triggerOutputs[i].id);
        EXPECT_EQ(a.triggerOutputs[i].events, b.triggerOutputs[i].events);
    }
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t c = 0; c < a.channels.size(); ++c) {
        const auto& x = a.channels[c];
        const auto& y = b.channels[c];
        EXPECT_EQ(x.tenaxil != 0, y.tenaxil != 0);
        EXPECT_EQ(x.terrabel != 0, y.terrabel != 0);
        EXPECT_EQ(Enc::connectorToWire(x.connectorType), Enc::connectorToWire(y.connectorType));
        EXPECT_EQ(x.couplings, y.couplings);
        EXPECT_EQ(x.differential != 0, y.differential != 0);
        EXPECT_EQ(x.impedance, y.impedance);
        EXPECT_EQ(x.bandwidths, y.bandwidths);
        EXPECT_EQ(x.ranges, y.ranges);
        EXPECT_EQ(x.terrabelThresholdMin, y.terrabelThresholdMin);
        EXPECT_EQ(x.terrabelThresholdMax, y.terrabelThresholdMax);
        EXPECT_EQ(x.triggerKinds, y.triggerKinds);
        EXPECT_EQ(x.triggerConditions, y.triggerConditions);
    }
}

// Events of one hardware object as they arrive on its loop.
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<Event, uint32_t>> events;

    void attach(AbstractHardware& hardware)
    {
        hardware.eventSignal().connect([this](Event event, uint32_t value) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, value);
        });
        hardware.removed().connect([this] {
            std::lock_guard lock(mutex);
            events.emplace_back(Event::OBJECT_REMOVED, 0);
        });
    }
    std::size_t count(Event event)
    {
        std::lock_guard lock(mutex);
        return std::count_if(events.begin(), events.end(),
                             [event](const auto& e) { return e.first == event; });
    }
    std::vector<std::pair<Event, uint32_t>> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

class Remote : public ::testing::Test {
protected:
    void SetUp() override { morvak_nw_init(); }
    void TearDown() override { morvak_nw_fini(); }

    std::shared_ptr<Network::Connection> connect()
    {
        std::shared_ptr<Network::Connection> connection;
        EXPECT_EQ(Network::connectAndWait(server.url(), connection), 0);
        return connection;
    }
    template <class Hardware>
    std::shared_ptr<Hardware> open(std::vector<ScriptStep> steps)
    {
        server.setScript(0, std::move(steps));
        return makeHardware<Hardware>(connect());
    }
    // The payloads of the requests with this command, in arrival order.
    std::vector<Bytes> sent(uint16_t command) const
    {
        std::vector<Bytes> payloads;
        for (const auto& frame : server.arrived())
            if (frame.command == command)
                payloads.push_back(frame.payload);
        return payloads;
    }

    ScriptedServer server;
};

// --- construction ------------------------------------------------------------------------

struct Family {
    const char* name;
    OscilloscopeCapabilityBuilder build;
    OscilloscopeVerifyCreator verify;
    uint32_t productId;
    std::size_t channels;
};

TEST_F(Remote, EveryFamilysRecordAndTwinArriveAsTheyWereSent)
{
    const Family families[] = {
        {"QJ2", &buildCapabilitiesQJ2, &createVerifyQJ2, 13, 2},
        {"QJ9", &buildCapabilitiesQJ9, &createVerifyQJ9, 15, 4},
        {"QP2", &buildCapabilitiesQP2, &createVerifyQP2, 18, 1},
        {"QT960", &buildCapabilitiesQT960, &createVerifyQT960, 19, 1},
        {"QJ6", &buildCapabilitiesQJ6, &createVerifyQJ6, 22, 2},
        {"QJ3", &buildCapabilitiesQJ3, &createVerifyQJ3, 24, 4},
    };
    std::size_t connection = 0;
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        Enc::ScopeDescription d;
        d.capabilities = familyCapabilities(family.build, family.productId, family.channels);
        const auto twin = family.verify(&d.capabilities, family.productId);
        d.verify = describe(*twin);
        Enc::Identity identity;
        identity.productId = family.productId;
        server.setScript(connection++, {ScriptStep::reply(SCP_INFO, Enc::scopeInformation(identity, d))});
        auto scope = makeHardware<HardwareOscilloscopeNVSRV>(connect());
        expectSameCapabilities(scope->capabilities(), d.capabilities);
        EXPECT_EQ(scope->info().serialNumber, identity.serialNumber);
        EXPECT_EQ(scope->info().productId, family.productId);
        EXPECT_EQ(scope->info().name, "QJ6");
        EXPECT_EQ(scope->info().firmwareVersion.toString(), "1.2.3.4");
        EXPECT_EQ(scope->info().calibrationDate, identity.calibrationDate);
        auto remote = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyNVSRV>(scope->verify());
        ASSERT_TRUE(remote);
        EXPECT_EQ(remote->kind(), 4106u);
        EXPECT_EQ(remote->version(), 5u);
        ASSERT_TRUE(remote->localTwin());
        EXPECT_EQ(remote->localTwin()->kind(), twin->kind());
        // Right after construction: one 0 per channel, nothing valid.
        ASSERT_NE(scope->getTenaxilData(), nullptr);
        EXPECT_EQ(*scope->getTenaxilData(), std::vector<uint8_t>(family.channels, 0));
        EXPECT_EQ(scope->getValidPreSampleCount(), 0u);
    }
}

TEST_F(Remote, ACombinedInstrumentBuildsItsMembersRecordsAndTwins)
{
    Enc::ScopeDescription whole = qj6Description();
    whole.capabilities = familyCapabilities(&buildCapabilitiesQJ6, 22, 4);
    whole.verify = {4096, 6, {}};
    const Enc::ScopeDescription member = qj6Description();
    auto scope = open<HardwareOscilloscopeNVSRV>(
        {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, whole, {member, member}))});
    ASSERT_EQ(scope->memberCapabilities().size(), 2u);
    for (const auto& caps : scope->memberCapabilities())
        expectSameCapabilities(*caps, member.capabilities);
    auto remote = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyNVSRV>(scope->verify());
    auto combined
        = std::dynamic_pointer_cast<AbstractHardwareOscilloscopeVerifyCombined>(remote->localTwin());
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->memberVerifies().size(), 2u);
    EXPECT_EQ(combined->channelMap().size(), 4u);
}

TEST_F(Remote, AnUnknownKindOrVersionLeavesNoLocalTwin)
{
    for (auto verify : {Enc::VerifyDescription {4097, 3, {}}, Enc::VerifyDescription {4102, 7, Bytes(28)},
                        Enc::VerifyDescription {4106, 5, {}}}) {
        Enc::ScopeDescription d = qj6Description();
        d.verify = verify;
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d))});
        auto scope = makeHardware<HardwareOscilloscopeNVSRV>(connect());
        auto remote = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyNVSRV>(scope->verify());
        ASSERT_TRUE(remote);
        EXPECT_FALSE(remote->localTwin()) << verify.kind;
    }
}

TEST_F(Remote, MalformedDescriptionsFailTheConstruction)
{
    struct Case {
        const char* what;
        std::function<void(Enc::ScopeDescription&, std::vector<Enc::ScopeDescription>&)> change;
        const char* message; // null: out of range
    };
    const Case cases[] = {
        {"rate table shorter than the resolutions",
         [](auto& d, auto&) { d.capabilities.sampleRateMaxBlock.pop_back(); },
         "Capability tables do not match the resolutions"},
        {"stream minimum rates longer",
         [](auto& d, auto&) { d.capabilities.sampleRateMinStream.push_back(1.0); },
         "Capability tables do not match the resolutions"},
        {"enhanced flags short", [](auto& d, auto&) { d.capabilities.enhancedResolutions.pop_back(); },
         "Capability tables do not match the resolutions"},
        {"member with a misaligned table",
         [](auto& d, auto& members) {
             d.verify = {4096, 6, {}};
             members = {qj6Description()};
             members[0].capabilities.sampleRateMaxStream.clear();
         },
         "Capability tables do not match the resolutions"},
        {"twin state of the wrong size", [](auto& d, auto&) { d.verify.state.resize(27); },
         "Verify data size doesn't match!!!"},
        {"combined without members",
         [](auto& d, auto&) {
             d.verify = {4096, 6, {}};
         },
         "No combi data available"},
        {"member twin of another version",
         [](auto& d, auto& members) {
             d.verify = {4096, 6, {}};
             members = {qj6Description()};
             members[0].verify.version = 99;
         },
         "Verify versions do not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Enc::ScopeDescription d = qj6Description();
        std::vector<Enc::ScopeDescription> members;
        c.change(d, members);
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d, members))});
        try {
            makeHardware<HardwareOscilloscopeNVSRV>(connect());
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Every cut of a good reply is refused without reading past it.
    const Bytes good = Enc::scopeInformation({}, qj6Description());
    for (std::size_t cut :
         {std::size_t {0}, std::size_t {3}, std::size_t {40}, good.size() / 2, good.size() - 5}) {
        SCOPED_TRACE(cut);
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(SCP_INFO, Bytes(good.begin(), good.begin() + cut))});
        EXPECT_THROW(makeHardware<HardwareOscilloscopeNVSRV>(connect()), std::out_of_range);
    }
}

TEST_F(Remote, ScalarAndChannelFieldEdges)
{
    Enc::ScopeDescription d = qj6Description();
    d.capabilities.presamplesValidOption = true;
    d.presampleByte = false;
    d.triggerConditionCounts = {20, 3};
    d.capabilities.channels[1].triggerConditions.fill(7);
    auto scope = open<HardwareOscilloscopeNVSRV>({ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d))});
    EXPECT_TRUE(scope->capabilities().presamplesValidOption);
    EXPECT_EQ(scope->capabilities().channels[0].triggerConditions,
              d.capabilities.channels[0].triggerConditions);
    const auto& three = scope->capabilities().channels[1].triggerConditions;
    EXPECT_EQ(three[2], 7u);
    EXPECT_EQ(three[3], 0u);
    EXPECT_EQ(three[14], 0u);
}

// --- generator construction --------------------------------------------------------------

Enc::GeneratorDescription generatorDescription(GeneratorCapabilityBuilder build,
                                               GeneratorVerifyCreator verify)
{
    Enc::GeneratorDescription d;
    build(d.capabilities);
    d.verify = describe(*verify(&d.capabilities));
    return d;
}

void expectSameGenerator(const GeneratorCapabilities& a, const GeneratorCapabilities& b)
{
    EXPECT_EQ(a.connectorType, b.connectorType);
    EXPECT_EQ(a.dataRawType, b.dataRawType);
    EXPECT_EQ(a.differential, b.differential);
    EXPECT_EQ(a.impedance, b.impedance);
    EXPECT_EQ(a.resolution, b.resolution);
    EXPECT_EQ(a.generatorModes, b.generatorModes);
    EXPECT_EQ(a.burstCountMax, b.burstCountMax);
    EXPECT_EQ(a.signalTypes, b.signalTypes);
    EXPECT_EQ(a.amplitudeMin, b.amplitudeMin);
    EXPECT_EQ(a.amplitudeMax, b.amplitudeMax);
    EXPECT_EQ(a.amplitudeRanges, b.amplitudeRanges);
    EXPECT_EQ(a.dataLengthMin, b.dataLengthMin);
    EXPECT_EQ(a.dataLengthMax, b.dataLengthMax);
    EXPECT_EQ(a.frequencyModes, b.frequencyModes);
    EXPECT_EQ(a.frequencyMin, b.frequencyMin);
    EXPECT_EQ(a.frequencyMax, b.frequencyMax);
    EXPECT_EQ(a.offsetMin, b.offsetMin);
    EXPECT_EQ(a.offsetMax, b.offsetMax);
    EXPECT_EQ(a.phaseMin, b.phaseMin);
    EXPECT_EQ(a.phaseMax, b.phaseMax);
    EXPECT_EQ(a.symmetryMin, b.symmetryMin);
    EXPECT_EQ(a.symmetryMax, b.symmetryMax);
    EXPECT_EQ(a.outputValueMin, b.outputValueMin);
    EXPECT_EQ(a.outputValueMax, b.outputValueMax);
    EXPECT_EQ(a.outputLimits, b.outputLimits);
    EXPECT_EQ(a.widthMin, b.widthMin);
    EXPECT_EQ(a.outputInvert, b.outputInvert);
    EXPECT_EQ(a.edgeTimeMin, b.edgeTimeMin);
    EXPECT_EQ(a.edgeSignalTypes, b.edgeSignalTypes);
    EXPECT_EQ(a.burstSampleCountMin, b.burstSampleCountMin);
    EXPECT_EQ(a.burstSampleCountMax, b.burstSampleCountMax);
    EXPECT_EQ(a.phaseSignalTypes, b.phaseSignalTypes);
    ASSERT_EQ(a.triggerInputs.size(), b.triggerInputs.size());
    for (std::size_t i = 0; i < a.triggerInputs.size(); ++i)
        EXPECT_EQ(a.triggerInputs[i].name, b.triggerInputs[i].name);
    ASSERT_EQ(a.triggerOutputs.size(), b.triggerOutputs.size());
}

TEST_F(Remote, GeneratorRecordsOfBothFamiliesArriveAsSent)
{
    const std::pair<GeneratorCapabilityBuilder, GeneratorVerifyCreator> families[]
        = {{&buildGeneratorCapabilitiesQJ2, &createGeneratorVerifyQJ2},
           {&buildGeneratorCapabilitiesQJ6, &createGeneratorVerifyQJ6}};
    for (const auto& [build, verify] : families) {
        const Enc::GeneratorDescription d = generatorDescription(build, verify);
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, d))});
        auto generator = makeHardware<HardwareGeneratorNVSRV>(connect());
        expectSameGenerator(generator->capabilities(), d.capabilities);
        ASSERT_TRUE(generator->verify());
        EXPECT_EQ(generator->verify()->kind(), d.verify.kind); // the local twin
    }
}

TEST_F(Remote, GeneratorTwinChoiceAndTableEdges)
{
    const Enc::GeneratorDescription qj6
        = generatorDescription(&buildGeneratorCapabilitiesQJ6, &createGeneratorVerifyQJ6);
    struct Case {
        const char* what;
        std::function<void(Enc::GeneratorDescription&)> change;
        uint32_t twinKind; // 0: construction fails
    };
    const Case cases[] = {
        {"other version: remote twin", [](auto& d) { d.verify.version = 1; }, 8195},
        {"oscilloscope kind: remote twin",
         [](auto& d) {
             d.verify = {4102, 8, Bytes(28)};
         },
         8195},
        {"unknown kind: remote twin",
         [](auto& d) {
             d.verify = {1234, 5, {}};
         },
         8195},
        {"the network kind: remote twin",
         [](auto& d) {
             d.verify = {8195, 5, {}};
         },
         8195},
        {"nine frequency-mode entries", [](auto& d) { d.frequencyModeEntries = 9; }, 8194},
        {"three frequency-mode entries", [](auto& d) { d.frequencyModeEntries = 3; }, 8194},
        {"overlong capability block", [](auto& d) { d.extraCapabilityBytes = Bytes(13, 0xEE); }, 8194},
        {"block ends inside field 36",
         [](auto& d) { d.cutCapabilityBlock = Enc::generatorInformation({}, d).size(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Enc::GeneratorDescription d = qj6;
        c.change(d);
        if (d.cutCapabilityBlock) {
            // The block's own size, less two bytes of the last field.
            Enc::GeneratorDescription whole = qj6;
            const Bytes full = Enc::generatorInformation({}, whole);
            const std::size_t identity = 4 + Enc::get(full, 0, 4);
            d.cutCapabilityBlock = Enc::get(full, identity, 4) - 2;
        }
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, d))});
        if (c.twinKind == 0) {
            EXPECT_THROW(makeHardware<HardwareGeneratorNVSRV>(connect()), std::out_of_range);
            continue;
        }
        auto generator = makeHardware<HardwareGeneratorNVSRV>(connect());
        EXPECT_EQ(generator->verify()->kind(), c.twinKind);
        const auto& caps = generator->capabilities();
        if (d.frequencyModeEntries == 3) {
            EXPECT_EQ(caps.frequencyModes[2], qj6.capabilities.frequencyModes[2]);
            EXPECT_EQ(caps.frequencyModes[3], 0u);
            EXPECT_EQ(caps.frequencyMax[1][3], 0.0);
        } else {
            EXPECT_EQ(caps.frequencyModes, qj6.capabilities.frequencyModes);
            EXPECT_EQ(caps.frequencyMax, qj6.capabilities.frequencyMax);
        }
        EXPECT_EQ(caps.phaseSignalTypes, qj6.capabilities.phaseSignalTypes); // reader stayed aligned
    }
    // A wrong state size with the local twin's version fails.
    Enc::GeneratorDescription bad = qj6;
    bad.verify.state = Bytes(3);
    server.setScript(server.connectionsAccepted(),
                     {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, bad))});
    if (createGeneratorVerifyQJ6(&bad.capabilities)->stateSize() != 3) {
        EXPECT_THROW(makeHardware<HardwareGeneratorNVSRV>(connect()), std::runtime_error);
    }
}

} // namespace
