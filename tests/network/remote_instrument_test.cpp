// Remote oscilloscopes and generators over the scripted server: the information replies made by
// the test-side encoder from the families' capability records, the payloads of every request,
// the server's messages and their events, the data rings and the Verify twins.
#include "declared_families.h"
#include "eventually.h"
#include "instruments/oscilloscope.h"
#include "network/databufferpool.h"
#include "network/hardware_generator_nvsrv.h"
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/verify_nvsrv.h"
#include "network/wire/connection.h"
#include "nvsrv_instrument_encoder.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::Testing;
using namespace std::chrono_literals;
namespace Enc = Morvak::Testing::Nvsrv;
using Enc::Bytes;

namespace {

// These numbers serve both sides of a test: the scripts answer or push them, and sent() picks out
// arrived frames by exact comparison with them. Commands that are not named here stand as plain
// numbers in the tests that script them.
constexpr uint16_t SCP_INFO = 0x400, GEN_INFO = 0x500, DEVICE_IO = 0x301, DEVICE_EVENT = 0x300,
                   BATTERY = 0x302;
constexpr uint16_t SCP_START = 0x40A, SCP_GET_DATA = 0x40D, SCP_CONFIG = 0x40E, SCP_OVERFLOW = 0x40F;
constexpr uint16_t SCP_TRIGGERED = 0x415, SCP_STREAM = 0x416, SCP_TENAXIL = 0x418, SCP_INIT_ONLY = 0x421;

OscilloscopeCapabilities familyCapabilities(OscilloscopeCapabilityBuilder build, uint32_t productId,
                                            std::size_t channels)
{
    // The channel list gets its size before the builder runs, because the builder receives only
    // the record and the product id. The length of that vector is the one way the wanted channel
    // count can reach it.
    OscilloscopeCapabilities caps;
    caps.channels.resize(channels);
    build(caps, productId);
    return caps;
}

using Enc::describeTwin;

Enc::ScopeDescription qj6Description()
{
    // Returned by value, so a test may bend its own description (shorten a table, swap the verify
    // part) without touching the one that the next test or the next table row starts from.
    return Enc::qj6Scope();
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
    // The sizes are asserted because the loop indexes both lists with the length of the first. A
    // failed ASSERT in a void helper leaves only this helper: the calling test goes on, and the
    // checks further down here, those of the channels included, are skipped.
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
        // Flags are compared as set or not set, so two different non-zero values count as equal.
        // What has to survive the trip is the truth of the flag and not the number that held it.
        EXPECT_EQ(x.tenaxil != 0, y.tenaxil != 0);
        EXPECT_EQ(x.terrabel != 0, y.terrabel != 0);
        // Connector types are compared in their wire form, so two types that connectorToWire maps
        // to the same value pass as equal. A plain comparison would ask for more than the encoding
        // carries.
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
    // Guards events: the slots append on the hardware's loop while the test thread counts or
    // copies. Each access to the list in this struct takes the lock first.
    std::mutex mutex;
    std::vector<std::pair<Event, uint32_t>> events;

    // Both slots capture this, so the log has to outlive the hardware it is attached to. Tests
    // therefore declare the log ahead of the instrument: locals are destroyed in reverse order,
    // and the instrument goes first. Attach before the request that sets events off, or the first
    // ones go unrecorded.
    void attach(AbstractHardware& hardware)
    {
        hardware.eventSignal().connect([this](Event event, uint32_t value) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, value);
        });
        // Removal has a signal of its own. It is stored in the same list as OBJECT_REMOVED with
        // value 0, so that a test can check its place in the order relative to the other events.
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
    // Returns a copy made under the lock, so the caller can compare the whole sequence while the
    // loop may still be appending to the list.
    std::vector<std::pair<Event, uint32_t>> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Base of the tests that talk to the scripted server. The server is a member, so it is built
// before SetUp starts the network library and destroyed after TearDown has ended it; connections
// and instruments that are locals of a test body are gone before TearDown runs.
class Remote : public ::testing::Test {
protected:
    void SetUp() override { morvak_nw_init(); }
    void TearDown() override { morvak_nw_fini(); }

    std::shared_ptr<Network::Connection> connect()
    {
        std::shared_ptr<Network::Connection> connection;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns the connection. After a failure the caller still receives whatever
        // the pointer holds.
        EXPECT_EQ(Network::connectAndWait(server.url(), connection), 0);
        return connection;
    }
    template <class Hardware>
    std::shared_ptr<Hardware> open(std::vector<ScriptStep> steps)
    {
        // The script is in place before the connection is made, so the server can answer the first
        // request, which the constructor of the instrument sends. Index 0 is the server's first
        // connection: a test that opens several instruments sets its scripts by index itself.
        server.setScript(0, std::move(steps));
        return makeHardware<Hardware>(connect());
    }
    // The payloads of the requests with this command, in arrival order.
    std::vector<Bytes> sent(uint16_t command) const
    {
        // Because arrival order is kept, sent(x).at(n) is the request that the n-th scripted step
        // for that command answered. The list is built anew on each call, so a test has to call it
        // after the requests it wants to see.
        std::vector<Bytes> payloads;
        for (const auto& frame : server.arrived())
            if (frame.command == command)
                payloads.push_back(frame.payload);
        return payloads;
    }

    ScriptedServer server;
};

// --- construction ------------------------------------------------------------------------

TEST_F(Remote, EveryFamilysRecordAndTwinArriveAsTheyWereSent)
{
    const auto families = TestFamilies::coveringEveryFamily({
        {"QJ2", "QJ2", 13, 2},
        {"QJ9", "QJ9", 15, 4},
        {"QP2", "QP2", 18, 1},
        {"QT960", "QT960", 19, 1},
        {"QJ6", "QJ6", 22, 2},
        {"QJ3", "QJ3", 24, 4},
    });
    // Counts the connections opened so far. Each family takes a connection of its own, so the
    // index has to advance exactly once per iteration to stay in step with connect().
    std::size_t connection = 0;
    for (const TestFamilies::FamilyProduct& family : families) {
        SCOPED_TRACE(family.name);
        Enc::ScopeDescription d;
        d.capabilities = family.capabilities();
        // The verify part is taken from a real twin of the family, made from the same record and
        // product id. Kind, version and state in the reply therefore belong together, and the
        // client can rebuild the twin from them.
        const auto twin = family.declaration().createVerify(&d.capabilities, family.productId);
        d.verify = describeTwin(*twin);
        Enc::Identity identity;
        identity.productId = family.productId;
        server.setScript(connection++, {ScriptStep::reply(SCP_INFO, Enc::scopeInformation(identity, d))});
        auto scope = makeHardware<HardwareOscilloscopeNVSRV>(connect());
        expectSameCapabilities(scope->capabilities(), d.capabilities);
        EXPECT_EQ(scope->info().serialNumber, identity.serialNumber);
        EXPECT_EQ(scope->info().productId, family.productId);
        // Only the product id of the identity is set above. The name and the firmware version keep
        // the encoder's defaults, which is why every family reports itself as QJ6 here.
        EXPECT_EQ(scope->info().name, "QJ6");
        EXPECT_EQ(scope->info().firmwareVersion.toString(), "1.2.3.4");
        EXPECT_EQ(scope->info().calibrationDate, identity.calibrationDate);
        auto remote = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyNVSRV>(scope->verify());
        ASSERT_TRUE(remote);
        // The object that verify() returns answers with its own kind and version. The kind of the
        // family's twin is to be found on the local twin inside it, as the checks below do.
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
    // The whole has four channels and is sent with kind 4096, version 6 and an empty state; the
    // two members bring their own records and twins. The combined twin must come out with two
    // member twins and a channel map of four entries, one for each channel of the whole.
    Enc::ScopeDescription whole = qj6Description();
    whole.capabilities = familyCapabilities(&QJ6::buildCapabilitiesQJ6, 22, 4);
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
    // Construction succeeds in all three rows and only the local twin stays unset, so the remote
    // twin is left to put its questions to the server. The last row sends 4106 and 5, the kind and
    // version that the remote twin reports for itself.
    for (auto verify : {Enc::VerifyDescription {4097, 3, {}}, Enc::VerifyDescription {4102, 7, Bytes(28)},
                        Enc::VerifyDescription {4106, 5, {}}}) {
        Enc::ScopeDescription d = qj6Description();
        d.verify = verify;
        // The number of connections accepted so far is the index of the next one. The script has
        // to be set before connect() raises that number.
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
    // Each row starts from a good description, damages it through change and names the exact text
    // of the error. The second argument of change holds the members, which are sent after the
    // whole.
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
             // The whole is made a combined instrument with sound tables of its own, and only the
             // member loses one. The error must therefore come from the check of the member's
             // record.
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
             // The member keeps its kind and state and differs in the version alone, so it is the
             // comparison of versions that has to stop the construction.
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
        // Only std::runtime_error is caught, so the kind of failure is part of the check.
        // std::out_of_range derives from std::logic_error: if a mangled table made the reader run
        // off its end, the exception would pass this handler and fail the test.
        try {
            makeHardware<HardwareOscilloscopeNVSRV>(connect());
            // Reached only when the constructor did not throw. Without it a description that is
            // accepted by mistake would pass unnoticed, since the text is compared in the handler
            // alone.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Every cut of a good reply is refused without reading past it.
    const Bytes good = Enc::scopeInformation({}, qj6Description());
    // The cuts run from an empty reply, through one too short for even a four-byte number, to one
    // that lacks just the last five bytes. Each has to end in std::out_of_range and not in an
    // instrument with half a record.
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
    // Channel 0 is sent with a count of 20 trigger conditions and channel 1 with a count of 3. The
    // first must still come out as the full table that was set; the second keeps entries 0 to 2
    // and reads 0 from entry 3 on.
    d.triggerConditionCounts = {20, 3};
    // Every entry is set to 7, so a 0 found later can only mean that the entry did not come from
    // the reply.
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
    // The record is filled before this line because the twin is created from a pointer to it. The
    // twin itself lives only until the end of the statement; what the reply needs of it is taken
    // into the description here.
    d.verify = describeTwin(*verify(&d.capabilities));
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
    // Trigger inputs are compared by name and, below, trigger outputs by number alone. A
    // difference in their other fields does not show in this helper.
    ASSERT_EQ(a.triggerInputs.size(), b.triggerInputs.size());
    for (std::size_t i = 0; i < a.triggerInputs.size(); ++i)
        EXPECT_EQ(a.triggerInputs[i].name, b.triggerInputs[i].name);
    ASSERT_EQ(a.triggerOutputs.size(), b.triggerOutputs.size());
}

TEST_F(Remote, GeneratorRecordsOfBothFamiliesArriveAsSent)
{
    const std::pair<GeneratorCapabilityBuilder, GeneratorVerifyCreator> families[]
        = {{&QJ2::buildGeneratorCapabilitiesQJ2, &QJ2::createGeneratorVerifyQJ2},
           {&QJ6::buildGeneratorCapabilitiesQJ6, &QJ6::createGeneratorVerifyQJ6}};
    for (const auto& [build, verify] : families) {
        const Enc::GeneratorDescription d = generatorDescription(build, verify);
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, d))});
        auto generator = makeHardware<HardwareGeneratorNVSRV>(connect());
        expectSameGenerator(generator->capabilities(), d.capabilities);
        // Unlike the oscilloscope, whose verify() returns a remote twin that holds the local one,
        // the generator hands out the local twin itself. Its kind is therefore the family's and
        // can be compared directly.
        ASSERT_TRUE(generator->verify());
        EXPECT_EQ(generator->verify()->kind(), d.verify.kind); // the local twin
    }
}

TEST_F(Remote, GeneratorTwinChoiceAndTableEdges)
{
    const Enc::GeneratorDescription qj6
        = generatorDescription(&QJ6::buildGeneratorCapabilitiesQJ6, &QJ6::createGeneratorVerifyQJ6);
    // Each row changes one thing in a good QJ6 description and names the kind of twin that must
    // result: 8194 for the local QJ6 twin, 8195 for the remote one that asks the server.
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
             // Naming the remote twin's own kind and version is no special case: it is treated
             // like any kind that has no local twin, and the generator gets a remote twin.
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
        // The row's change only puts a non-zero value here to ask for a cut. The real place of the
        // cut needs the size of the encoded block, so it is worked out now and replaces that
        // value.
        if (d.cutCapabilityBlock) {
            // The block's own size, less two bytes of the last field.
            Enc::GeneratorDescription whole = qj6;
            const Bytes full = Enc::generatorInformation({}, whole);
            // The reply begins with a four-byte length of the identity part, so the length of the
            // capability block stands at 4 plus that value: an identity of 40 bytes would put it
            // at offset 44. Two bytes less than the block's length cut through its last field.
            const std::size_t identity = 4 + Enc::get(full, 0, 4);
            d.cutCapabilityBlock = Enc::get(full, identity, 4) - 2;
        }
        server.setScript(server.connectionsAccepted(),
                         {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, d))});
        // A row with twin kind 0 yields no generator, so there is nothing more to look at. The
        // reader has to stop with out_of_range and not take the missing two bytes from whatever
        // follows the block.
        if (c.twinKind == 0) {
            EXPECT_THROW(makeHardware<HardwareGeneratorNVSRV>(connect()), std::out_of_range);
            continue;
        }
        auto generator = makeHardware<HardwareGeneratorNVSRV>(connect());
        EXPECT_EQ(generator->verify()->kind(), c.twinKind);
        const auto& caps = generator->capabilities();
        // With three entries sent, mode 2 is the last that arrives; mode 3 and its column in the
        // frequency table must read as 0. With nine entries the surplus is skipped and the tables
        // equal the source, as they do in the rows that leave the count alone.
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
    // The three bytes are wrong only if the twin's real state has another size, so the check is
    // made under that condition. The kind and version still match the local twin, which is why the
    // reply is refused and no remote twin is used in its place.
    if (QJ6::createGeneratorVerifyQJ6(&bad.capabilities)->stateSize() != 3) {
        EXPECT_THROW(makeHardware<HardwareGeneratorNVSRV>(connect()), std::runtime_error);
    }
}

// --- data rings and memory budget --------------------------------------------------------

TEST(DataBufferPool, MemoryBudgetAndRingSize)
{
    // The rows fit an eighth of the memory, held between 64 and 256 MiB: 16 GiB would give 2 GiB
    // and is capped at 256 MiB, 1 GiB gives 128 MiB, and 256 MiB would give 32 MiB and is raised
    // to 64 MiB. A memory size of 0 gets the lower bound too.
    const std::pair<uint64_t, uint64_t> limits[] = {{16ull << 30, 256ull << 20},
                                                    {1ull << 30, 128ull << 20},
                                                    {256ull << 20, 64ull << 20},
                                                    {0, 64ull << 20}};
    for (const auto& [memory, limit] : limits)
        EXPECT_EQ(bufferMemoryLimitFor(memory), limit) << memory;
    EXPECT_EQ(bufferMemoryLimit(), bufferMemoryLimit()); // cached
    // Fifty buffers of 8 MiB would need 400 MiB, so the budget of 256 MiB allows 256 / 8 = 32. The
    // buffers of 1000 bytes in the next check need 50,000 bytes together and keep the full count
    // of 50.
    EXPECT_EQ(DataBufferPool(8u << 20, 50, 256ull << 20).count(), 32u);
    EXPECT_EQ(DataBufferPool(1000, 50, 256ull << 20).count(), 50u);
    // One buffer of 300 MiB is larger than the whole budget of 256 MiB, and a size of 0 gives no
    // buffer to speak of. Both must throw in the constructor, so that no pool without a usable
    // buffer comes into being.
    for (std::size_t size : {std::size_t {300} << 20, std::size_t {0}}) {
        try {
            DataBufferPool pool(size, 50, 256ull << 20);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "hier");
        }
    }
}

TEST(DataBufferPool, FillsInOrderOverflowsWhenFullAndWraps)
{
    // Three buffers of four bytes hold twelve bytes in all. The source has thirteen, one more than
    // fits, which gives the overflow case its single byte.
    DataBufferPool pool(4, 3, 1 << 20);
    int filled = 0;
    const uint8_t bytes[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // Split across calls: a buffer in FILLING is continued.
    EXPECT_TRUE(pool.write(bytes, 6, [&] { ++filled; }));
    EXPECT_TRUE(pool.write(bytes + 6, 6, [&] { ++filled; }));
    EXPECT_EQ(filled, 3);
    EXPECT_FALSE(pool.write(bytes + 12, 1, [&] { ++filled; })); // all FULL: overflow
    for (int round = 0; round < 2; ++round) {
        // Claims come in the order of writing: the buffers begin with 1, 5 and 9 because each took
        // four bytes. Releasing a buffer makes it free for writing again, which the twelve bytes
        // written at the end of the round depend on.
        for (uint8_t first : {uint8_t {1}, uint8_t {5}, uint8_t {9}}) {
            DataBufferPool::Buffer* buffer = pool.claim();
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer->data[0], first);
            pool.release(*buffer);
        }
        // After the three releases nothing is full, so there is nothing to claim. A null here is
        // the ordinary sign of an empty ring and not an error.
        EXPECT_EQ(pool.claim(), nullptr);
        EXPECT_TRUE(pool.write(bytes, 12, [&] { ++filled; })); // the write index wrapped
    }
}

// --- Verify twins ------------------------------------------------------------------------

// A local twin that records the record length it was asked for.
class RecordingTwin : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;
    // Hands the length back unchanged and keeps it, so a test can see what the remote twin passed
    // on after applying its own limit. The method is const in the base class, which is why the
    // field below is mutable.
    uint64_t verifyRecordLength(uint64_t length, int32_t, uint8_t, const Channels&) const override
    {
        asked = length;
        return length;
    }
    mutable uint64_t asked = 0;
};

TEST(RemoteOscilloscopeTwin, RecordLengthRules)
{
    // Both values fit half of the budget divided by the bytes of a sample. 64 MiB are 67,108,864
    // bytes: with one byte per sample 33,554,432 remain, and with the two bytes that 12 bits take,
    // 16,777,216.
    EXPECT_EQ(streamRecordLengthLimit(8, 64ull << 20), 33'554'432u);
    EXPECT_EQ(streamRecordLengthLimit(12, 64ull << 20), 16'777'216u);
    OscilloscopeCapabilities caps;
    HardwareOscilloscopeVerifyNVSRV twin(&caps); // no connection: any request would crash
    EXPECT_EQ(twin.verifyRecordLength(1000, MeasureMode::STREAM, 8, {}), 1000u);
    EXPECT_EQ(twin.verifyRecordLength(0, MeasureMode::STREAM, 8, {}), 0u);
    // The expected value is computed, because the budget depends on the memory of the machine.
    // With a budget of 64 MiB the limit is 33,554,432 and cuts the request; with 128 or 256 MiB
    // the limit lies above 50,000,000 and the request passes whole.
    EXPECT_EQ(twin.verifyRecordLength(50'000'000, MeasureMode::STREAM, 8, {}),
              std::min<uint64_t>(50'000'000, streamRecordLengthLimit(8, bufferMemoryLimit())));
    EXPECT_EQ(twin.verifyRecordLength(1000, MeasureMode::NONE, 8, {}), 0u);

    auto local = std::make_shared<RecordingTwin>(&caps);
    twin.setLocalTwin(local);
    // The lengths passed on fit a bound of 100,000,000 bytes for a block. Four enabled channels at
    // two bytes per sample leave 100,000,000 / 8 = 12,500,000 samples; with no channel enabled one
    // is still counted, so two bytes per sample leave 50,000,000. A request below the bound is
    // passed on unchanged.
    twin.verifyRecordLength(20'000'000, MeasureMode::BLOCK, 12, {true, true, true, true});
    EXPECT_EQ(local->asked, 12'500'000u);
    twin.verifyRecordLength(60'000'000, MeasureMode::BLOCK, 16, {false, false});
    EXPECT_EQ(local->asked, 50'000'000u);
    twin.verifyRecordLength(1000, MeasureMode::BLOCK, 8, {true});
    EXPECT_EQ(local->asked, 1000u);
}

Bytes doubleBytes(double value)
{
    Enc::Wire::Writer out;
    out.f64(value);
    return out.take();
}

TEST_F(Remote, OscilloscopeTwinQuestionsWithoutALocalTwin)
{
    // The steps are used up in order, one for each question, so the calls below must keep this
    // order. Several answers have a wrong size on purpose, to show what each question returns when
    // the reply is no answer.
    server.setScript(0,
                     {
                         ScriptStep::reply(0x402, {0x10, 0x27, 0, 0, 0, 0, 0, 0}),
                         ScriptStep::reply(0x403, doubleBytes(2e6)),
                         ScriptStep::reply(0x407, {0x02}),
                         ScriptStep::reply(0x407, {0x01, 0x00}),
                         ScriptStep::reply(0x404, Bytes(8, 1)),
                         ScriptStep::reply(0x409, {}),
                         ScriptStep::reply(0x410,
                                           [] {
                                               Enc::Wire::Writer b;
                                               b.doubles(std::vector<double> {10.0, 20.0});
                                               return b.take();
                                           }()),
                         ScriptStep::reply(0x410,
                                           [] {
                                               Enc::Wire::Writer b;
                                               b.doubles(std::vector<double> {1, 2, 3, 4, 5});
                                               return b.take();
                                           }()),
                         ScriptStep::reply(0x410, {3, 0, 0, 0, 0}),
                     });
    auto connection = connect();
    OscilloscopeCapabilities caps;
    HardwareOscilloscopeVerifyNVSRV twin(&caps);
    twin.setConnection(connection.get());
    // The reply bytes 0x10 0x27 followed by six zeros are 0x2710 in little-endian order, which is
    // 10000. The length comes from the server and not from the 123456 that was asked.
    EXPECT_EQ(twin.verifyRecordLength(123456, MeasureMode::BLOCK, 8, {true, false}), 10000u);
    EXPECT_EQ(twin.verifySampleRate(1e6, MeasureMode::NONE, 12, {true}), 2e6);
    // A single non-zero byte, here 2, means yes. The same question answered with two bytes, 1 and
    // 0, counts as no answer and gives false, even though its first byte is set.
    EXPECT_TRUE(twin.isChannelAvailable(0, MeasureMode::BLOCK, 1e6, 8, {true}));
    EXPECT_FALSE(twin.isChannelAvailable(0, MeasureMode::BLOCK, 1e6, 8, {true}));
    EXPECT_EQ(twin.verifySegmentCount(3, 100, {true}), 0u);
    EXPECT_EQ(twin.verifyChannelTriggerTime(1, 0, 0.5, MeasureMode::BLOCK, 1e6, 15, 5), 0.0);
    std::vector<double> rates {1, 2, 3};
    twin.verifySampleRates(rates, MeasureMode::BLOCK, 3, 8, {true});
    // Two answers for three rates replace the first two and leave the third as it was. In the next
    // call five answers come for three rates, and the surplus is dropped: the list keeps its
    // length.
    EXPECT_EQ(rates, (std::vector<double> {10, 20, 3}));
    twin.verifySampleRates(rates, MeasureMode::BLOCK, 0, 8, {true});
    EXPECT_EQ(rates, (std::vector<double> {1, 2, 3}));
    // The reply announces three numbers and holds one byte after the count. The read throws before
    // anything is stored, so the list keeps the values of the call before.
    EXPECT_THROW(twin.verifySampleRates(rates, MeasureMode::BLOCK, 0, 8, {true}), std::out_of_range);
    EXPECT_EQ(rates, (std::vector<double> {1, 2, 3}));

    const Bytes length = sent(0x402).at(0);
    EXPECT_EQ(Enc::get(length, 0, 8), 123456u);
    EXPECT_EQ(length.at(8), 1); // block
    EXPECT_EQ(length.at(9), 8);
    EXPECT_EQ(sent(0x403).at(0).at(8), 255); // measure mode none
    const Bytes time = sent(0x409).at(0);
    ASSERT_EQ(time.size(), 25u);
    // The call passed 15 as trigger kind and 5 as condition, the values that stand for none. On
    // the wire none is the byte 255, whatever number stands for it in memory, as with the measure
    // mode above.
    EXPECT_EQ(time.at(23), 255);
    EXPECT_EQ(time.at(24), 255);
    // The offset is made of the four-byte count, three rates of eight bytes each and the measure
    // mode byte: 4 + 24 + 1 = 29. The automatic resolution mode is the byte right after.
    EXPECT_EQ(sent(0x410).at(0).at(4 + 24 + 1), 255); // auto-resolution none
}

TEST_F(Remote, AScopeTwinWithALocalTwinSendsNothing)
{
    auto connection = connect();
    OscilloscopeCapabilities caps = familyCapabilities(&QJ6::buildCapabilitiesQJ6, 22, 2);
    HardwareOscilloscopeVerifyNVSRV twin(&caps);
    twin.setConnection(connection.get());
    // From here on each question can be answered on this side. The connection stays set, so a
    // question that went to the server after all would show up among the arrived frames.
    twin.setLocalTwin(QJ6::createVerifyQJ6(&caps, 22));
    std::vector<double> rates {1e3, 1e6};
    const std::vector<bool> on {true, true};
    twin.verifySampleRate(1e6, MeasureMode::BLOCK, 8, on);
    twin.verifySampleRates(rates, MeasureMode::BLOCK, 0, 8, on);
    twin.verifySegmentCount(1, 1000, on);
    twin.verifyTriggerDelay(0, MeasureMode::BLOCK, 1e6);
    twin.verifyTriggerTimeout(1, MeasureMode::BLOCK, 1e6);
    twin.isChannelAvailable(0, MeasureMode::BLOCK, 1e6, 8, on);
    twin.isChannelTriggerAvailable(0, MeasureMode::BLOCK, 1e6, 8, on, on);
    twin.verifyChannelTriggerTime(0, 0, 1e-3, MeasureMode::BLOCK, 1e6, 0, 0);
    twin.verifyRecordLength(1000, MeasureMode::BLOCK, 8, on);
    // A request that was sent by mistake needs a moment to arrive. Without the pause the list
    // could be empty merely because the server had not read the request yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.arrived().empty());
}

TEST_F(Remote, GeneratorTwinPayloadsAnswersAndDefaults)
{
    // The steps follow the order of the calls below. The empty, short and refused replies make
    // each question fall back on a value of its own: 0 for the data length, the frequency and the
    // offset, 0.5 for the symmetry and 1e-6 for the width.
    server.setScript(0,
                     {
                         ScriptStep::reply(0x506, {}),
                         ScriptStep::reply(0x501, doubleBytes(1.5)),
                         ScriptStep::reply(0x514, {7, 0, 0, 0, 0, 0, 0, 0}),
                         ScriptStep::reply(0x502, doubleBytes(1000.5)),
                         ScriptStep::reply(0x502, {1, 2, 3, 4}),
                         ScriptStep::reply(0x505, {}),
                         ScriptStep::reply(0x513, {}),
                         ScriptStep::errorReply(0x503, 9),
                     });
    auto connection = connect();
    GeneratorCapabilities caps;
    HardwareGeneratorVerifyNVSRV twin(&caps);
    twin.setConnection(connection.get());
    EXPECT_EQ(twin.version(), 5u);
    EXPECT_EQ(twin.kind(), 8195u);
    EXPECT_EQ(twin.verifyDataLength(5000, 5), 0u);
    // The range index is given as 2^32 + 2, which does not fit the four bytes it gets on the wire.
    // Only the low half goes out, so the check of the payload further down finds 2.
    EXPECT_EQ(twin.verifyAmplitude(2.0, 7, true, (1ull << 32) + 2, 0.5, false), 1.5);
    EXPECT_EQ(twin.verifyBurstSegmentCount(4, 1, 2, 1e3, 100), 7u);
    EXPECT_EQ(twin.verifyFrequency(1000, 0, 0, 0, 0), 1000.5);
    EXPECT_EQ(twin.verifyFrequency(1000, 0, 0, 0, 0), 0.0);
    EXPECT_EQ(twin.verifySymmetry(0.3, 0), 0.5);
    EXPECT_EQ(twin.verifyWidth(1e-3, 6, 10), 1e-6);
    EXPECT_EQ(twin.verifyOffset(1.0, 0, 1.0, false), 0.0);

    // 5000 is 0x1388, so the length goes out as 0x88 0x13 and six zeros, low byte first. The
    // signal type follows in one byte.
    EXPECT_EQ(sent(0x506).at(0), (Bytes {0x88, 0x13, 0, 0, 0, 0, 0, 0, 0x05}));
    const Bytes amplitude = sent(0x501).at(0);
    ASSERT_EQ(amplitude.size(), 23u);
    EXPECT_EQ(amplitude.at(8), 255);
    EXPECT_EQ(Enc::get(amplitude, 10, 4), 2u);
    const Bytes segments = sent(0x514).at(0);
    ASSERT_EQ(segments.size(), 27u);
    EXPECT_EQ(segments.at(8), 10);
    EXPECT_EQ(segments.at(10), 255);
    EXPECT_EQ(sent(0x502).at(0).size(), 26u);
}

// --- remote oscilloscope: control --------------------------------------------------------

OscilloscopeSettings scopeSettings(const OscilloscopeCapabilities& caps, int32_t mode,
                                   std::vector<bool> enabled)
{
    OscilloscopeSettings settings;
    settings.measureMode = mode;
    settings.resolution = caps.resolutions.empty() ? 8 : caps.resolutions.front();
    settings.sampleRate = 1e6;
    // Four samples, the same as most scripted data messages carry, so that one of those messages
    // fills one record.
    settings.recordLength = 4;
    settings.segmentCount = 1;
    // The lists get the sizes of the instrument's record, because the settings are read side by
    // side with it when the message is built: a range or bandwidth index in the settings is looked
    // up in the record's entry for the same channel.
    settings.channels.resize(caps.channels.size());
    for (std::size_t c = 0; c < settings.channels.size(); ++c) {
        settings.channels[c].coupling = 0;
        // A list shorter than the channels is allowed: channels past its end stay disabled, so a
        // test may name only the first few.
        settings.channels[c].enabled = c < enabled.size() && enabled[c];
    }
    settings.triggerInputs.resize(caps.triggerInputs.size());
    settings.triggerOutputs.resize(caps.triggerOutputs.size());
    return settings;
}

TEST(RemoteOscilloscopeWire, SettingsMessage)
{
    OscilloscopeCapabilities caps = familyCapabilities(&QJ6::buildCapabilitiesQJ6, 22, 2);
    // The clock frequencies and the bandwidths of channel 1 are emptied to show that an index into
    // an empty list is sent as 0.0. An index past the end of a filled list throws instead, as the
    // last check shows.
    caps.clockSourceFrequencies.clear();
    caps.channels[1].bandwidths.clear();
    OscilloscopeSettings settings = scopeSettings(caps, MeasureMode::NONE, {true, true});
    settings.presamplesValid = 1;
    settings.channels[0].triggerKind = 15;
    settings.channels[0].triggerCondition = 5;
    settings.channels[1].coupling = OscilloscopeChannelSettings::COUPLING_NONE;
    settings.channels[1].bandwidthIndex = 0;
    const Bytes m = HardwareOscilloscopeNVSRV::settingsMessage(settings, caps).bytes();
    // The general part is 73 bytes after its own four-byte length. The offsets below are therefore
    // written as 4 plus the place within the part.
    ASSERT_EQ(Enc::get(m, 0, 4), 73u);
    EXPECT_EQ(m.at(4), 255); // measure mode none
    EXPECT_EQ(m.at(5), 255); // clock source none
    EXPECT_EQ(m.at(6), 255); // clock output none
    EXPECT_EQ(Enc::get(m, 4 + 32, 8), ~uint64_t {0});
    EXPECT_EQ(Enc::getDouble(m, 4 + 56), 0.0); // empty clock source list
    EXPECT_EQ(m.at(4 + 72), 1);
    // The first channel block starts at 4 + 73 = 77. Its length says 69, so with the length field
    // it takes 73 bytes too and the second block starts at 150. The two equal 73s have different
    // origins: the general one leaves out its length field, the channel one includes it.
    const std::size_t ch0 = 4 + 73;
    ASSERT_EQ(Enc::get(m, ch0, 4), 69u);
    EXPECT_EQ(m.at(ch0 + 4 + 1), 0);
    // The range goes out as its value, looked up in the record by coupling and range index, and
    // not as the index. A channel whose coupling is none has no table to look in, so channel 1
    // sends 0.0.
    EXPECT_EQ(Enc::getDouble(m, ch0 + 4 + 2), caps.channels[0].ranges[0].at(0));
    EXPECT_EQ(m.at(ch0 + 4 + 11), 255); // trigger kind none
    EXPECT_EQ(m.at(ch0 + 4 + 44), 255); // trigger condition none
    const std::size_t ch1 = ch0 + 73;
    EXPECT_EQ(m.at(ch1 + 4 + 1), 255);               // coupling none
    EXPECT_EQ(Enc::getDouble(m, ch1 + 4 + 2), 0.0);  // and no range
    EXPECT_EQ(Enc::getDouble(m, ch1 + 4 + 53), 0.0); // empty bandwidth list
    // After the two channel blocks come six bytes for each trigger input and each trigger output.
    // With the second block at 150 the total is 223 plus six times their number.
    EXPECT_EQ(m.size(), ch1 + 73 + 6 * (caps.triggerInputs.size() + caps.triggerOutputs.size()));

    settings.channels[0].rangeIndex = 99;
    EXPECT_THROW(HardwareOscilloscopeNVSRV::settingsMessage(settings, caps), std::out_of_range);
}

TEST_F(Remote, StartStopTriggerQuestionsAndCombinationIo)
{
    const Enc::ScopeDescription d = qj6Description();
    const std::vector<bool> none(d.capabilities.triggerInputs.size(), false);
    // One script for the whole test: the server hands out the steps in this order, so adding,
    // removing or moving a call below means changing the steps as well. A pushed step goes out
    // without waiting for a request.
    auto scope = open<HardwareOscilloscopeNVSRV>({
        ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
        ScriptStep::reply(SCP_START),
        ScriptStep::push(SCP_TRIGGERED, Enc::triggered(false, true, {false, true}, none)),
        ScriptStep::reply(SCP_INIT_ONLY),
        ScriptStep::errorReply(SCP_START, 3),
        ScriptStep::reply(SCP_START),
        ScriptStep::reply(0x413, {1, 1}),
        ScriptStep::reply(0x412, {1}),
        ScriptStep::reply(DEVICE_IO, Enc::ioReply({})), // combine master
        ScriptStep::reply(DEVICE_IO, Enc::ioReply({})), // mode 3: only "combine active"
        ScriptStep::errorReply(DEVICE_IO, 6),
        ScriptStep::errorReply(DEVICE_IO, 7),
        ScriptStep::errorReply(DEVICE_IO, 9),
        ScriptStep::reply(DEVICE_IO, Enc::ioReply({})),
        ScriptStep::reply(DEVICE_IO, Enc::ioReply({1, 2, 3})),
        ScriptStep::reply(DEVICE_IO, Enc::ioReply({1, 2})),
        ScriptStep::reply(DEVICE_IO, {0xAA}),
        ScriptStep::reply(DEVICE_IO, {1, 2, 3, 4}),
        ScriptStep::reply(0x40B),
        ScriptStep::errorReply(0x40C, 1),
    });
    OscilloscopeSettings settings = scopeSettings(d.capabilities, MeasureMode::BLOCK, {true, true});
    settings.channels[1].rangeIndex = 1000;
    // The message is built before anything is sent, so a bad index leaves the script untouched.
    // The reply to the start is still there for the next call.
    EXPECT_THROW(scope->start(settings, false), std::out_of_range);
    settings.channels[1].rangeIndex = 0;
    EXPECT_TRUE(scope->start(settings, false));
    // The trigger message follows the start's reply and is handled on another thread than this
    // one, so the test has to wait for its effect. Once it shows, the channel flags of the same
    // message can be read at once.
    ASSERT_TRUE(eventually([&] { return scope->isForceTriggered(); }));
    EXPECT_TRUE(scope->isChannelTriggered(1)); // from the event: one segment
    EXPECT_FALSE(scope->isChannelTriggered(0));
    EXPECT_FALSE(scope->isTriggerInputTriggered(0xBADu));
    // The second argument chooses the command: with true the request goes out as SCP_INIT_ONLY,
    // which is why the counts at the end find three SCP_START and one SCP_INIT_ONLY.
    EXPECT_TRUE(scope->start(settings, true));
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the text and throws again, so that the outer check can
                // see the type. Both are needed, because EXPECT_THROW alone says nothing about the
                // message.
                scope->start(settings, false);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "NVSRVScpStart failed!");
                throw;
            }
        },
        std::runtime_error);
    // With more than one segment the trigger questions go to the server and are not answered from
    // the last event. The replies differ from what the event said about channel 1, which shows
    // where the answers come from.
    settings.segmentCount = 4;
    EXPECT_TRUE(scope->start(settings, false));
    EXPECT_FALSE(scope->isChannelTriggered(1)); // asked: a 2-byte answer is no answer
    EXPECT_TRUE(scope->isForceTriggered());
    scope->setCombineMaster(true);
    scope->setCombineMaster(true); // held already: nothing sent
    EXPECT_TRUE(scope->isCombineMaster());
    scope->setCombineMode(3);
    EXPECT_EQ(scope->combineMode(), COMBINE_MODE_NONE);

    uint8_t out[4] = {9, 9, 9, 9};
    uint32_t length = sizeof out;
    // The next three calls get the error codes 6, 7 and 9, which become UNKNOWN_ID, SERVER_ERROR
    // and NOT_AVAILABLE. A refusal is a result here and not an exception.
    EXPECT_EQ(scope->remoteIo(0x777, nullptr, 0, out, &length), IoResult::UNKNOWN_ID);
    EXPECT_EQ(scope->remoteIo(0x777, nullptr, 0, out, &length), IoResult::SERVER_ERROR);
    EXPECT_EQ(scope->remoteIo(0x777, nullptr, 0, out, &length), IoResult::NOT_AVAILABLE);
    EXPECT_EQ(scope->remoteIo(0x777, nullptr, 0, out, &length), IoResult::NOT_AVAILABLE); // n = 0
    length = 2;
    EXPECT_EQ(scope->remoteIo(0x777, nullptr, 0, out, &length), IoResult::NOT_AVAILABLE); // n > room
    // A reply of three bytes does not fit the room of two, and the length stays what the caller
    // put in. After the call that fits, it holds the number of bytes written, which happens to be
    // 2 as well.
    EXPECT_EQ(length, 2u);
    const uint8_t in[3] = {5, 6, 7};
    EXPECT_EQ(scope->remoteIo(0x778, in, 3, out, &length), IoResult::DONE);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[1], 2);
    EXPECT_THROW(scope->remoteIo(0x779, nullptr, 0, out, &length), std::out_of_range); // cut reply
    // Without an output buffer the content of the reply is not looked at, so the four bytes
    // scripted for it, which form no regular answer, do no harm.
    EXPECT_EQ(scope->remoteIo(0x77A, nullptr, 0, nullptr, nullptr), IoResult::DONE);
    EXPECT_TRUE(scope->stop());
    EXPECT_FALSE(scope->forceTrigger());

    EXPECT_EQ(sent(SCP_START).size(), 3u); // the bad range index sent nothing
    EXPECT_EQ(sent(SCP_INIT_ONLY).size(), 1u);
    EXPECT_EQ(sent(0x413).at(0), (Bytes {1, 0}));
    const auto io = sent(DEVICE_IO);
    ASSERT_GE(io.size(), 3u);
    // id, input length, input, room for the answer.
    EXPECT_EQ(io[0], (Bytes {0x15, 0, 5, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(io[1], (Bytes {0x14, 0, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Enc::get(io[2], 0, 4), 0x777u);
    EXPECT_EQ(Enc::get(io[2], 8, 4), 4u); // room for the answer
    // Entries 0 and 1 are the combine requests and 2 to 6 the five calls with id 0x777, so the
    // call with three bytes of input is entry 7.
    EXPECT_EQ(Enc::get(io[7], 4, 4), 3u);
    EXPECT_EQ(Bytes(io[7].begin() + 8, io[7].begin() + 11), (Bytes {5, 6, 7}));
    EXPECT_EQ(Enc::get(io.back(), 8, 4), 0u); // no output: no room asked
}

// --- remote oscilloscope: events and data -------------------------------------------------

Enc::ScopeDescription qj3Description()
{
    Enc::ScopeDescription d;
    d.capabilities = familyCapabilities(&QJ3::buildCapabilitiesQJ3, 24, 4);
    d.verify = describeTwin(*QJ3::createVerifyQJ3(&d.capabilities, 24));
    return d;
}

Bytes words(std::initializer_list<uint16_t> values)
{
    // The samples go through the wire writer and are not copied from memory, so the scripted bytes
    // have the protocol's byte order on any machine.
    Enc::Wire::Writer out;
    for (uint16_t v : values)
        out.u16(v);
    return out.take();
}

std::vector<Enc::ChannelFormat> formats(std::size_t channels)
{
    return std::vector<Enc::ChannelFormat>(channels);
}

// A block measurement of the scope `d` describes, as its server scripts it: the information, the
// start, a time-out trigger on channel 0 and the configuration of two channels with `preSamples`
// valid pre-samples; then `replies` answer the data requests.
std::vector<ScriptStep> blockScript(const Enc::ScopeDescription& d, uint64_t preSamples,
                                    std::initializer_list<ScriptStep> replies)
{
    const std::vector<bool> inputs(d.capabilities.triggerInputs.size(), false);
    std::vector<ScriptStep> steps {
        ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
        ScriptStep::reply(SCP_START),
        ScriptStep::push(SCP_TRIGGERED, Enc::triggered(true, false, {true, false}, inputs)),
        ScriptStep::push(SCP_CONFIG, Enc::channelConfiguration(preSamples, formats(2))),
    };
    // The data replies come last, since nothing asks for data before the block is announced. Each
    // getData call that sends a request takes the next one, in the order the test lists them.
    steps.insert(steps.end(), replies);
    return steps;
}

// Starts a block measurement on both channels with the log attached; true once its data are
// ready.
bool measureBlock(HardwareOscilloscopeNVSRV& scope, const Enc::ScopeDescription& d, EventLog& log)
{
    // The log is attached before the start, because the trigger and configuration messages follow
    // the start's reply straight away and could otherwise be handled before anyone listens.
    log.attach(scope);
    scope.start(scopeSettings(d.capabilities, MeasureMode::BLOCK, {true, true}), false);
    return eventually([&] { return log.count(Event::DATA_READY) == 1; });
}

TEST_F(Remote, BlockMeasurementEventsAndData)
{
    const Enc::ScopeDescription d = qj6Description();
    const std::vector<ScriptStep> steps = blockScript(
        d, 3,
        {
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(4, {words({1, 2, 3, 4}), words({5, 6, 7, 8})})),
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(400, {words({1, 2, 3, 4, 5}), words({5, 6})})),
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(4, {words({1, 2, 3, 4}), {}, words({9, 9, 9, 9})})),
            ScriptStep::errorReply(SCP_GET_DATA, 1),
            ScriptStep::cutReply(SCP_GET_DATA, Enc::samples(4, {words({1, 2, 3, 4})}), 30),
        });
    EventLog log; // outlives the instrument
    auto scope = open<HardwareOscilloscopeNVSRV>(steps);
    uint16_t dummy[4];
    void* before[] = {dummy};
    // Returns 0 without asking the server. The check of the first recorded request at the end of
    // the test depends on that: it names two channels, while this call passes one.
    EXPECT_EQ(scope->getData(before, 1, 0, 4), 0u); // no start yet
    ASSERT_TRUE(measureBlock(*scope, d, log));
    EXPECT_EQ(log.count(Event::TRIGGERED), 1u);
    EXPECT_TRUE(scope->isTimeoutTriggered());
    EXPECT_TRUE(scope->isChannelTriggered(0));
    EXPECT_EQ(scope->getValidPreSampleCount(), 3u);
    EXPECT_EQ(scope->getDataRawType(1), DataRawType::UINT16);
    EXPECT_EQ(scope->getDataRawZero(0), 0x8000u);

    uint16_t a[8] = {}, b[8] = {};
    void* both[] = {a, b};
    EXPECT_EQ(scope->getData(both, 2, 0, 4), 4u);
    EXPECT_EQ(a[3], 4);
    EXPECT_EQ(b[0], 5);
    // An oversized count and a short blob: only what every wanted blob holds, never past count.
    std::fill(std::begin(a), std::end(a), 0);
    // The reply says 400 samples and brings blobs of 5 and 2 words. The count returned is the
    // smallest of what was asked, 4, and what each wanted blob holds, so 2; the third word stays
    // at the 0 it was filled with.
    EXPECT_EQ(scope->getData(both, 2, 0, 4), 2u);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(a[2], 0);
    // A blob for a channel the caller did not pass is not written anywhere.
    void* first[] = {a};
    // Channel 1 is empty in this reply and channel 2 has words nobody asked for. Only the buffers
    // passed in limit the count, so the four words of channel 0 are delivered in full.
    EXPECT_EQ(scope->getData(first, 1, 0, 4), 4u);
    EXPECT_EQ(scope->getData(both, 2, 0, 4), 0u);                // error reply
    EXPECT_THROW(scope->getData(both, 2, 0, 4), std::exception); // the reply was cut: connection lost
    const Bytes request = sent(SCP_GET_DATA).at(0);
    EXPECT_EQ(request, (Bytes {0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0xC0}));
}

// A message of a run the host has ended never counts for the host's next run: the server sends
// what it had of the earlier run before it answers the next start (a data ready, a trigger), and
// the front over the remote instrument, already running the new start, takes none of it. Each
// row ends the first run its way, a late message comes ahead of the next start's reply, and a
// message of the new run after the reply shows that the late one has been handled.
TEST_F(Remote, AMessageOfAnEndedRunArrivingBeforeTheNextStartsReplyCountsForNothing)
{
    constexpr uint16_t SCP_STOP = 0x40B;
    const Enc::ScopeDescription d = qj6Description();
    const std::vector<bool> inputs(d.capabilities.triggerInputs.size(), false);
    const ScriptStep::Frame lateReady {SCP_CONFIG, Enc::channelConfiguration(0, formats(2))};
    const ScriptStep::Frame lateTrigger {SCP_TRIGGERED, Enc::triggered(false, true, {true, false}, inputs)};
    // The new run's own.
    const ScriptStep::Frame currentTrigger {SCP_TRIGGERED,
                                            Enc::triggered(true, false, {false, false}, inputs)};
    const ScriptStep::Frame currentReady {SCP_CONFIG, Enc::channelConfiguration(0, formats(2))};
    struct Case {
        const char* name;
        // Chooses how the first run ends: by a device event from the server, or by the host's
        // stop() that the server answers with an error.
        bool abortedByTheServer; // else the host's stop, refused
        bool lateIsReady;        // else a trigger
    };
    const Case cases[] = {
        {"data ready after a refused stop", false, true},
        {"trigger after a refused stop", false, false},
        {"data ready after the server's abort", true, true},
        {"trigger after the server's abort", true, false},
    };
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        std::vector<ScriptStep> steps {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
                                       ScriptStep::reply(SCP_START)};
        if (c.abortedByTheServer)
            steps.push_back(ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(12, 0)));
        // Every row's script holds a refusal of a stop, though the test calls stop() itself only
        // in the rows without the server's abort. The step stands before the reply to the second
        // start, so it has to be used up first.
        steps.push_back(ScriptStep::errorReply(SCP_STOP, 1));
        // replyBehind sends the given frames ahead of the reply to the start. The late message
        // thus reaches the client while the second start is still waiting for its answer, which is
        // the moment the test is about.
        steps.push_back(ScriptStep::replyBehind(SCP_START, {c.lateIsReady ? lateReady : lateTrigger}));
        // The new run's message is of the other kind than the late one. If both were triggers, the
        // test could not tell which of them had set the state it sees.
        const ScriptStep::Frame& current = c.lateIsReady ? currentTrigger : currentReady;
        steps.push_back(ScriptStep::push(current.first, current.second));
        server.setScript(row, std::move(steps)); // a connection of its own
        const auto hardware = makeHardware<HardwareOscilloscopeNVSRV>(connect());
        const auto front = Oscilloscope::create(hardware, false);
        front->setMeasureMode(MeasureMode::BLOCK);
        front->start();
        if (!c.abortedByTheServer) {
            // The stop reports its failure, yet the run is over all the same: the wait below has
            // to succeed in these rows too.
            EXPECT_FALSE(front->stop());
        }
        ASSERT_TRUE(eventually([&] { return !front->isRunning(); }));
        front->start();
        // The new run's own message has counted, so the late one before it has been handled.
        if (c.lateIsReady) {
            ASSERT_TRUE(eventually([&] { return front->isTriggered(); }));
            EXPECT_FALSE(front->isDataReady());
            // The late data ready must not end the new block. Had it counted, the front would show
            // data and would no longer be running.
            EXPECT_TRUE(front->isRunning());
        } else {
            ASSERT_TRUE(eventually([&] { return front->isDataReady(); }));
            EXPECT_FALSE(front->isTriggered());
        }
    }
}

// A refused stop of a block whose record the server announced just before the refusal hands that
// record over: the stop fails, the run is over and the record counts once, as it would locally.
// The refusal may find this client's handling of the server's messages behind (the network
// library's seam makes its events lag behind the replies that go straight to their waiters; a
// busy machine does so by chance): the record still counts for the run that made it. Rows: no
// lag, and lags of a few messages' handling to far more than a refusal takes to arrive.
TEST_F(Remote, ARecordAnnouncedBeforeARefusedStopCountsForItsRunHoweverLateItsMessageIsHandled)
{
    constexpr uint16_t SCP_STOP = 0x40B;
    const Enc::ScopeDescription d = qj6Description();
    const ScriptStep::Frame record {SCP_CONFIG, Enc::channelConfiguration(0, formats(2))};
    const double lags[] = {0.0, 0.001, 0.05};
    for (std::size_t row = 0; row < std::size(lags); ++row) {
        SCOPED_TRACE("events handed on " + std::to_string(lags[row]) + " s late");
        // The record's message goes out ahead of the refusal, so the client has both close
        // together. Which of them is acted on first depends on the delay set below.
        std::vector<ScriptStep::Frame> ahead {record};
        server.setScript(row,
                         {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
                          ScriptStep::reply(SCP_START),
                          ScriptStep::errorReplyBehind(SCP_STOP, 1, std::move(ahead))});
        const auto hardware = makeHardware<HardwareOscilloscopeNVSRV>(connect());
        const auto front = Oscilloscope::create(hardware, false);
        front->setMeasureMode(MeasureMode::BLOCK);
        front->start();
        // The delay is set after the start and taken back right after the stop, so that only the
        // messages around the refusal lag. The call names no connection, so a delay left on could
        // reach into the next row.
        ASSERT_EQ(morvak_nw_test_set_dispatch_delay(lags[row]), MORVAK_NW_SUCCESS);
        EXPECT_FALSE(front->stop());
        ASSERT_EQ(morvak_nw_test_set_dispatch_delay(0.0), MORVAK_NW_SUCCESS);
        // Read at once, without waiting: by the time stop() returns, the run must be over and its
        // record counted, even if the message was handed on late. Exactly 1 rules out both a
        // dropped record and one counted twice.
        EXPECT_FALSE(front->isRunning());
        EXPECT_EQ(front->getDataReadyCount(), 1u) << "the record of the stopped run was dropped";
    }
}

// A block reply of the size the request implies is received straight into the host's buffers;
// one of that size whose fields say otherwise (fewer samples, blobs of other lengths) is read as
// its fields say, and one of another size as before.
TEST_F(Remote, BlockRepliesOfTheExpectedSizeLandInTheBuffersAndAreReadAsTheirFieldsSay)
{
    const Enc::ScopeDescription d = qj6Description();
    // The request implies two blobs of four words. Three and five words come to the same total of
    // eight, so size alone does not tell the layout; two and four words do not. What is delivered
    // is the smallest of the stated count and the blob lengths: 4, then 3, then min(4, 3, 5) = 3,
    // then min(4, 2, 4) = 2.
    struct Case {
        const char* name;
        Bytes reply;
        uint32_t delivered;
        std::vector<uint16_t> a, b; // the first `delivered` words of each buffer
    } cases[] = {
        {"every sample, in place",
         Enc::samples(4, {words({1, 2, 3, 4}), words({5, 6, 7, 8})}),
         4,
         {1, 2, 3, 4},
         {5, 6, 7, 8}},
        {"same size, fewer samples said",
         Enc::samples(3, {words({1, 2, 3, 4}), words({5, 6, 7, 8})}),
         3,
         {1, 2, 3},
         {5, 6, 7}},
        {"same size, blobs of other lengths",
         Enc::samples(4, {words({1, 2, 3}), words({5, 6, 7, 8, 9})}),
         3,
         {1, 2, 3},
         {5, 6, 7}},
        {"another size", Enc::samples(4, {words({1, 2}), words({5, 6, 7, 8})}), 2, {1, 2}, {5, 6}},
    };
    std::vector<ScriptStep> steps = blockScript(d, 0, {});
    for (const Case& c : cases)
        steps.push_back(ScriptStep::reply(SCP_GET_DATA, c.reply));
    EventLog log; // outlives the instrument
    auto scope = open<HardwareOscilloscopeNVSRV>(steps);
    ASSERT_TRUE(measureBlock(*scope, d, log));
    for (const Case& c : cases) {
        // Fresh zeroed buffers for each row. Left over from the row before, the same leading words
        // would pass as newly delivered.
        uint16_t a[4] = {}, b[4] = {};
        void* both[] = {a, b};
        ASSERT_EQ(scope->getData(both, 2, 0, 4), c.delivered) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(a, a + c.delivered), c.a) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(b, b + c.delivered), c.b) << c.name;
    }
}

// The volts path's read of a block: the whole range in one exchange, its words received into the
// instrument's raw buffer (used again by the next read) or, from a reply of another layout,
// handed over in the reply's own bytes; words that sit unaligned there arrive aligned, with
// their values.
TEST_F(Remote, BlockReadInPlaceIsOneExchangeAlignedWhateverTheReply)
{
    const Enc::ScopeDescription d = qj6Description();
    const std::vector<ScriptStep> steps = blockScript(
        d, 0,
        {
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(4, {words({1, 2, 3, 4}), words({5, 6, 7, 8})})),
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(4, {words({9, 8, 7, 6}), words({5, 4, 3, 2})})),
            // Three bytes before the second blob: its words start at an odd offset.
            ScriptStep::reply(SCP_GET_DATA, Enc::samples(4, {Bytes {0x34, 0x12, 0xFF}, words({0x5678, 9})})),
            ScriptStep::errorReply(SCP_GET_DATA, 1),
        });
    EventLog log; // outlives the instrument
    auto scope = open<HardwareOscilloscopeNVSRV>(steps);
    ASSERT_TRUE(measureBlock(*scope, d, log));

    // Receives what readInPlace hands over. The callback is a static function with a context
    // pointer, so the object itself travels as the context; it also counts its calls, because each
    // read must call it exactly once.
    struct Seen {
        int calls = 0;
        uint32_t got = 0;
        std::vector<std::vector<uint16_t>> values;
        bool aligned = true;
        static void use(void* context, const void* const* raw, uint32_t got)
        {
            auto* self = static_cast<Seen*>(context);
            ++self->calls;
            self->got = got;
            // Starts from two empty lists, so a channel handed over as null leaves an empty entry,
            // and nothing of an earlier call stays behind.
            self->values.assign(2, {});
            for (int c = 0; c < 2; ++c) {
                if (!raw[c])
                    continue;
                self->aligned = self->aligned && reinterpret_cast<uintptr_t>(raw[c]) % 2 == 0;
                const auto* words = static_cast<const uint16_t*>(raw[c]);
                // The words are copied while the callback runs, so the checks later on do not
                // depend on how long the pointers stay valid.
                self->values[c].assign(words, words + got);
            }
        }
    };
    uint16_t room[2][4];
    void* wanted[] = {room[0], room[1]};
    // The rows follow the order of the scripted replies. In the third the first blob has three
    // bytes and so one whole word, 0x1234 from 0x34 0x12; the second has two words, but the
    // smaller number holds for both channels.
    struct Case {
        const char* name;
        uint32_t delivered;
        std::vector<std::vector<uint16_t>> values;
    } cases[] = {
        {"aligned", 4, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
        {"aligned again, into the same raw buffer", 4, {{9, 8, 7, 6}, {5, 4, 3, 2}}},
        {"unaligned second blob", 1, {{0x1234}, {0x5678}}},
        {"refused", 0, {{}, {}}},
    };
    for (const Case& c : cases) {
        Seen seen;
        const auto delivered = scope->readInPlace(wanted, 2, 0, 4, &Seen::use, &seen);
        // A refused read still has a value, 0, and still calls the callback once with no samples.
        // An empty optional would mean something else than a read that brought nothing.
        ASSERT_TRUE(delivered.has_value()) << c.name;
        EXPECT_EQ(*delivered, c.delivered) << c.name;
        EXPECT_EQ(seen.calls, 1) << c.name;
        EXPECT_EQ(seen.got, c.delivered) << c.name;
        EXPECT_EQ(seen.values, c.values) << c.name;
        EXPECT_TRUE(seen.aligned) << c.name;
    }
    EXPECT_EQ(sent(SCP_GET_DATA).size(), 4u); // one exchange per read
}

// Runs a stream on a four-channel instrument with channels 0 and 2 enabled and 1 and 3 off, so a
// data message has to be matched with channels that are not neighbours. The test gives only the
// steps that come after the first run's configuration.
class StreamRun : public Remote {
protected:
    void openStream(std::vector<ScriptStep> pushes)
    {
        const Enc::ScopeDescription d = qj3Description();
        std::vector<ScriptStep> steps {
            ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)), ScriptStep::reply(SCP_START),
            ScriptStep::push(SCP_CONFIG, Enc::channelConfiguration(0, formats(4)))};
        steps.insert(steps.end(), pushes.begin(), pushes.end());
        scope = open<HardwareOscilloscopeNVSRV>(steps);
        // Attached before the start is sent, as the pushed chunks follow its reply without a
        // further request.
        log.attach(*scope);
        OscilloscopeSettings settings
            = scopeSettings(d.capabilities, MeasureMode::STREAM, {true, false, true, false});
        settings.recordLength = 4;
        scope->start(settings, false);
    }
    static ScriptStep chunk(uint16_t base, bool channel2 = true)
    {
        // Makes a data message with four samples for channel 0, nothing for channel 1 and, unless
        // told otherwise, four for channel 2. chunk(20) carries 20 to 23 for channel 0 and 120, 0,
        // 0, 123 for channel 2, so a value tells both its channel and its message.
        std::vector<Bytes> blobs {words({base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3)}),
                                  {}};
        if (channel2)
            blobs.push_back(words({uint16_t(base + 100), 0, 0, uint16_t(base + 103)}));
        return ScriptStep::push(SCP_STREAM, Enc::samples(4, blobs));
    }

    // The log outlives the instrument, whose last events may come while it goes.
    EventLog log;
    std::shared_ptr<HardwareOscilloscopeNVSRV> scope;
};

TEST_F(StreamRun, DataReadyFromTheLastStreamChannelAndReadsByTheChunk)
{
    // The reply to a DEVICE_IO request stands between the first message and the other two. The
    // server holds those back until the test sends that request, which leaves time to look at the
    // state with only channel 0 filled.
    openStream({chunk(10, false), ScriptStep::reply(DEVICE_IO, Enc::ioReply({})), chunk(20), chunk(30)});
    uint16_t a[4] = {}, c[4] = {};
    void* buffers[] = {a, nullptr, c, nullptr};
    ASSERT_TRUE(eventually([&] { return server.arrived().size() >= 2; }));
    // There is no event to wait for, since the test is that none comes. The pause gives the first
    // message time to be handled.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count(Event::DATA_READY), 0u); // channel 0 alone is not a chunk
    EXPECT_EQ(scope->getData(buffers, 4, 0, 4), 0u);
    EXPECT_EQ(a[0], 0); // nothing copied, the claim given back
    // Channel 0 gets its second chunk, channel 2 its first.
    scope->remoteIo(1, nullptr, 0, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] { return log.count(Event::DATA_READY) == 2; }));
    // The front's long read in pieces, and any read after them: one chunk until it is released.
    EXPECT_EQ(scope->getData(buffers, 4, 0, 2), 2u);
    EXPECT_EQ(a[0], 10);
    // The channels are paired by the order in their rings and not by message. Channel 2 was absent
    // from the first message, so its first chunk is that of chunk(20), and it is read together
    // with channel 0's first, that of chunk(10).
    EXPECT_EQ(c[0], 120);
    EXPECT_EQ(scope->getData(buffers, 4, 2, 2), 2u);
    EXPECT_EQ(a[0], 12);
    EXPECT_EQ(c[1], 123);
    // Reading from 0 again gives the same samples. Reads do not move on by themselves, however
    // much of the chunk they have covered: only releaseRecord makes the next chunk the current
    // one.
    EXPECT_EQ(scope->getData(buffers, 4, 0, 3), 3u);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(c[0], 120);
    scope->releaseRecord();
    EXPECT_EQ(scope->getData(buffers, 4, 0, 3), 3u);
    EXPECT_EQ(a[0], 20);
    EXPECT_EQ(c[0], 130);
    scope->releaseRecord();
    // Channel 0 still holds the words of its third chunk, 30 to 33, but channel 2 had only two. A
    // read needs a chunk from each enabled channel, so it delivers nothing.
    EXPECT_EQ(scope->getData(buffers, 4, 0, 4), 0u); // none left
    EXPECT_EQ(log.count(Event::DATA_OVERFLOW), 0u);
}

TEST_F(StreamRun, FiftyUnreadChunksOverflowOnceAndLaterDataIsIgnored)
{
    // There are 53 messages for a ring of 50. The 51st finds no free buffer and raises the
    // overflow; the two after it and the server's own overflow message must add neither a second
    // overflow nor another data ready.
    std::vector<ScriptStep> pushes;
    for (uint16_t i = 0; i < 53; ++i)
        pushes.push_back(chunk(i));
    pushes.push_back(ScriptStep::push(SCP_OVERFLOW));
    openStream(pushes);
    ASSERT_TRUE(
        eventually([&] { return log.count(Event::DATA_OVERFLOW) == 1 && server.arrived().size() >= 2; }));
    // The overflow may be seen before the remaining messages are handled. The pause lets them
    // arrive, so that the two counts below are final.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count(Event::DATA_OVERFLOW), 1u);
    EXPECT_EQ(log.count(Event::DATA_READY), 50u);
}

TEST_F(StreamRun, HostileStreamMessagesAreDropped)
{
    // Has a blob for a fifth channel. Without its last three bytes the message breaks off inside
    // that blob, after the data of channels 0 and 2 have been read whole.
    Bytes tooMany = Enc::samples(4, {words({1, 2, 3, 4}), {}, words({1, 2, 3, 4}), {}, words({7, 7, 7, 7})});
    openStream({
        ScriptStep::push(SCP_STREAM, Enc::samples(4, {{}, words({1, 2, 3, 4})})), // no ring for channel 1
        ScriptStep::push(SCP_STREAM,
                         Enc::samples(8, {words({1, 2, 3, 4}), {}, words({1, 2})})), // n != samples x size
        ScriptStep::push(SCP_STREAM, Enc::samples(4, {{}, {}, words({1, 2, 3})})),
        ScriptStep::push(SCP_STREAM, Bytes(tooMany.begin(), tooMany.end() - 3)), // cut
        ScriptStep::push(SCP_STREAM, Enc::samples(0x40000000u, {words({1})})),
        ScriptStep::push(SCP_STREAM, tooMany), // a fifth channel beyond the instrument's four
    });
    ASSERT_TRUE(eventually([&] { return log.count(Event::DATA_READY) >= 1; }));
    std::this_thread::sleep_for(20ms);
    uint16_t a[4] = {}, c[4] = {};
    void* buffers[] = {a, nullptr, c, nullptr};
    // The cut message wrote its whole channels 0 and 2 before failing; the last one is the second chunk.
    EXPECT_EQ(log.count(Event::DATA_READY), 2u);
    // The two chunks that got through hold the same samples, so the read must bring 1 to 4 on both
    // channels. Words of a dropped message that had reached a ring would shift them.
    EXPECT_EQ(scope->getData(buffers, 4, 0, 4), 4u);
    EXPECT_EQ(c[3], 4);
}

TEST_F(Remote, DeviceAndProbeTestMessages)
{
    const Enc::ScopeDescription d = qj6Description();
    EventLog log; // outlives the instrument
    // The pushed messages wait behind the reply to a DEVICE_IO request. The test sends that
    // request only after the log is attached, so that no event of the sequence can slip by.
    auto scope = open<HardwareOscilloscopeNVSRV>({
        ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
        ScriptStep::reply(DEVICE_IO),
        ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(9, 3)),
        ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(2, 0)),
        ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(12, 0)),
        ScriptStep::push(DEVICE_EVENT, Bytes(7, 9)),
        ScriptStep::push(BATTERY, Enc::battery({})),
        ScriptStep::push(BATTERY, Enc::battery({})),
        ScriptStep::push(BATTERY, Bytes(12, 1)),
        ScriptStep::push(SCP_TENAXIL, Enc::tenaxilResults({1, 2, 7, 1, 1})),
        ScriptStep::push(SCP_CONFIG, Enc::channelConfiguration(0, formats(2))),
        ScriptStep::close(),
    });
    log.attach(*scope);
    scope->remoteIo(1, nullptr, 0, nullptr, nullptr);
    // The server closes the connection as its last step. When the removal has been logged, every
    // message before it has been handled and the list is complete.
    ASSERT_TRUE(eventually([&] { return log.count(Event::OBJECT_REMOVED) == 1; }));
    const auto events = log.snapshot();
    // A run the server's instrument ended without data ends here too.
    const std::vector<std::pair<Event, uint32_t>> expected {{Event::OSCILLOSCOPE_TERRABEL_ERROR, 3},
                                                            {Event::MEASUREMENT_ABORTED, 0},
                                                            {Event::BATTERY_STATUS_CHANGED, 0},
                                                            {Event::DATA_READY, 0},
                                                            {Event::DATA_READY, 0},
                                                            {Event::OBJECT_REMOVED, 0}};
    EXPECT_EQ(events, expected);
    // Five results arrive for an instrument with two channels; the list keeps one per channel and
    // drops the rest.
    EXPECT_EQ(*scope->getTenaxilData(), (std::vector<uint8_t> {1, 2}));
    EXPECT_EQ(scope->batteryState().charge, 50);
    EXPECT_TRUE(scope->isRemoved());
    // Requests on a closed connection fail at once.
    EXPECT_THROW(scope->setCombineMaster(true), std::exception);
    // On a closed connection io() reports NOT_AVAILABLE where setCombineMaster throws, so a caller
    // of io() has to look at the result.
    EXPECT_EQ(scope->io(0x777, nullptr, 0, nullptr, nullptr), IoResult::NOT_AVAILABLE);
}

// --- remote generator --------------------------------------------------------------------

TEST_F(Remote, GeneratorRequestsEventsAndStatus)
{
    const Enc::GeneratorDescription d
        = generatorDescription(&QJ6::buildGeneratorCapabilitiesQJ6, &QJ6::createGeneratorVerifyQJ6);
    // The status question is answered with two bytes here, which is no full mask, so the first
    // getStatus gives STATUS_NONE. Its reply also lets the pushed messages through, after the log
    // has been attached.
    std::vector<ScriptStep> steps {ScriptStep::reply(GEN_INFO, Enc::generatorInformation({}, d)),
                                   ScriptStep::reply(0x521, {0, 0})};
    // The same state is sent twice, and the test expects a single change event: a message that
    // repeats what is known is not reported again.
    steps.push_back(ScriptStep::push(0x516, {0}));
    steps.push_back(ScriptStep::push(0x516, {0}));
    steps.push_back(ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(6, 0)));
    steps.push_back(ScriptStep::push(DEVICE_EVENT, Enc::deviceEvent(5, 0)));
    // The range index is read from the first four bytes and the fifth is ignored. The message
    // after it has only three bytes and must leave the index at 2.
    steps.push_back(ScriptStep::push(0x522, {2, 0, 0, 0, 9}));
    steps.push_back(ScriptStep::push(0x522, {3, 0, 0}));
    // Pairs of the mask sent by the server and the status expected for it. The masks 5, 2 and 8
    // give 0, 1 and 3, and every other row gives 4, including 3, which has bits in common with
    // some of the recognised ones.
    const std::pair<uint32_t, uint32_t> masks[] = {{4, 4}, {5, 0}, {2, 1}, {8, 3}, {16, 4}, {3, 4}, {0, 4}};
    for (const auto& [mask, status] : masks) {
        Enc::Wire::Writer reply;
        reply.u32(mask);
        steps.push_back(ScriptStep::reply(0x521, reply.take()));
    }
    steps.push_back(ScriptStep::reply(0x521, Bytes(8, 0)));
    steps.push_back(ScriptStep::reply(0x507));
    steps.push_back(ScriptStep::reply(0x507));
    steps.push_back(ScriptStep::reply(0x510));
    steps.push_back(ScriptStep::reply(0x510));
    steps.push_back(ScriptStep::errorReply(0x50C, 2));
    steps.push_back(ScriptStep::errorReply(0x507, 2));
    steps.push_back(ScriptStep::errorReply(0x508, 2));
    EventLog log; // outlives the instrument
    auto generator = open<HardwareGeneratorNVSRV>(steps);
    log.attach(*generator);
    EXPECT_EQ(generator->getStatus(), AbstractHardwareGenerator::STATUS_NONE);
    ASSERT_TRUE(eventually([&] { return generator->getAmplitudeRangeIndex() == 2; }));
    // Waiting for the index shows only that the long message was handled. The pause gives the
    // short one after it the chance to do harm.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(generator->getAmplitudeRangeIndex(), 2u); // the short one changed nothing
    EXPECT_FALSE(generator->isControllable());
    EXPECT_EQ(log.count(Event::GENERATOR_CONTROLLABLE_CHANGED), 1u);
    EXPECT_EQ(log.count(Event::GENERATOR_BURST_COMPLETED), 1u);
    // Each getStatus is one exchange with the server, so the loop has to run through the masks in
    // the order in which their replies were scripted.
    for (const auto& [mask, status] : masks)
        EXPECT_EQ(generator->getStatus(), status) << mask;
    EXPECT_EQ(generator->getStatus(), AbstractHardwareGenerator::STATUS_NONE);

    GeneratorSettings settings;
    settings.signalType = 1; // square
    // The buffer holds 3000 bytes, while 1000 samples of two bytes need 2000. The difference tells
    // a start, which sends all stored bytes, from setData, which sends only the samples.
    settings.data = Bytes(3000, 0x5A);
    settings.dataLength = 1000;
    settings.triggerInputs.resize(d.capabilities.triggerInputs.size());
    settings.triggerOutputs.resize(d.capabilities.triggerOutputs.size());
    generator->start(settings);
    settings.signalType = 5; // arbitrary
    generator->start(settings);
    generator->setData(settings);
    settings.data.resize(100);
    generator->setData(settings);
    // The last three replies are errors. A refused generator request throws, whereas the
    // oscilloscope's stop and forceTrigger report a refusal by returning false.
    EXPECT_THROW(generator->setFrequency(settings), std::runtime_error);
    EXPECT_THROW(generator->start(settings), std::runtime_error);
    EXPECT_THROW(generator->stop(settings), std::runtime_error);

    const auto starts = sent(0x507);
    ASSERT_GE(starts.size(), 2u);
    // The sum lists the widths of the fields before the waveform, beginning with the four-byte
    // length of the settings part, and comes to 69. A square sends the length 0 there and no data;
    // the arbitrary signal sends 3000 and the bytes themselves.
    const std::size_t waveformAt = 4 + 8 + 1 + 1 + 1 + 8 + 1 + 4 + 8 + 1 + 8 + 8 + 8 + 8;
    EXPECT_EQ(Enc::get(starts[0], waveformAt, 4), 0u);
    EXPECT_EQ(Enc::get(starts[1], waveformAt, 4), 3000u);
    EXPECT_EQ(starts[1].size(), starts[0].size() + 3000);
    EXPECT_EQ(starts[0].at(4 + 8), 255);  // generator mode none
    EXPECT_EQ(starts[0].at(4 + 32), 255); // frequency mode none
    const auto data = sent(0x510);
    // The samples asked for need 1000 x 2 = 2000 bytes and 3000 are stored, so 2000 go out. For
    // the second call the buffer was cut to 100 bytes, and that smaller number holds.
    EXPECT_EQ(data.at(0).size(), 2000u); // 1000 samples of uint16
    EXPECT_EQ(data.at(1).size(), 100u);  // never more than is stored
}

// --- threads -----------------------------------------------------------------------------

TEST_F(StreamRun, RestartsWhileStreamDataFlowsAndAReaderTakesChunks)
{
    constexpr int RUNS = 20;
    std::vector<ScriptStep> pushes;
    for (int run = 0; run < RUNS; ++run) {
        for (uint16_t i = 0; i < 6; ++i)
            pushes.push_back(chunk(i));
        // openStream supplies the start reply and configuration of the first run, so they are
        // added here only between runs. That gives 19 further starts, as many as the loop below
        // makes.
        if (run + 1 < RUNS) {
            pushes.push_back(ScriptStep::reply(SCP_START));
            pushes.push_back(ScriptStep::push(SCP_CONFIG, Enc::channelConfiguration(0, formats(4))));
        }
    }
    openStream(pushes);
    const OscilloscopeSettings settings
        = scopeSettings(scope->capabilities(), MeasureMode::STREAM, {true, false, true, false});
    // Both variables are shared between the two threads, so they are atomic. The buffers belong to
    // the reader alone and live on its stack.
    std::atomic<bool> done {false};
    std::atomic<uint64_t> read {0};
    // The front reads on another thread than the one that restarts.
    std::thread reader([&] {
        uint16_t a[4], c[4];
        void* buffers[] = {a, nullptr, c, nullptr};
        while (!done.load())
            read += scope->getData(buffers, 4, 0, 4);
    });
    for (int run = 1; run < RUNS; ++run)
        EXPECT_TRUE(scope->start(settings, false));
    // The last run's chunks stay until they are read (earlier runs' may meet a restart).
    EXPECT_TRUE(eventually([&] { return read.load() >= 6u * 4; }));
    done = true;
    reader.join();
}

TEST_F(Remote, DestroyedWithMessagesQueuedAndArriving)
{
    const Enc::ScopeDescription d = qj6Description();
    std::vector<ScriptStep> steps {ScriptStep::reply(SCP_INFO, Enc::scopeInformation({}, d)),
                                   ScriptStep::reply(SCP_START),
                                   ScriptStep::push(SCP_CONFIG, Enc::channelConfiguration(0, formats(2)))};
    // Far more messages than are handled by the time the first data ready shows, so the instrument
    // is destroyed with some of them queued or still on their way.
    for (int i = 0; i < 200; ++i)
        steps.push_back(
            ScriptStep::push(SCP_STREAM, Enc::samples(4, {words({1, 2, 3, 4}), words({5, 6, 7, 8})})));
    steps.push_back(ScriptStep::close());
    EventLog log; // outlives the instrument
    auto scope = open<HardwareOscilloscopeNVSRV>(steps);
    log.attach(*scope);
    OscilloscopeSettings settings = scopeSettings(d.capabilities, MeasureMode::STREAM, {true, true});
    scope->start(settings, false);
    ASSERT_TRUE(eventually([&] { return log.count(Event::DATA_READY) > 0; }));
    // The test holds the pointer that keeps the instrument alive, so this runs the destructor
    // while its loop may be at work. When it returns, no slot may be running any more, since the
    // count is taken right after.
    scope.reset(); // messages still arriving and queued on its loop
    const std::size_t seen = log.count(Event::DATA_READY);
    // Gives a message that was still under way the time to reach the log. The count must not move,
    // which shows that the destructor cut the events off for good.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count(Event::DATA_READY), seen); // nothing after the destruction
}

} // namespace
