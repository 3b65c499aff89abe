// A stop that fails still ends what the instrument ended, on every USB family, through the library's
// C interface over the simulator's drop-in libmorvak-usb.so. Each family measures in block and in
// stream mode; the stop of a running measurement is recorded on the simulator's account, and one
// fault is armed at every transfer position of that stop (control and bulk-out; bulk-in in block
// mode, where no stream shares it), and where the controller takes it, a failure status in the
// reply to the stop command itself. In block mode the unit's event messages of a block are lost one
// at a time, so that a stop may find a record whose notice never came.
//
// After every row: the stop's result and the status agree (false is UNSUCCESSFUL), the handle is
// not running, a stop whose own command failed returns false, a record the stop found complete
// stays readable whole and right, and the unit measures on (the next start is not refused and a
// block after it is right).
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "usbsim_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace stop_result_table_test {
namespace {

using usbsim_control::Control;
using usbsim_control::simulator;

constexpr uint64_t kLength = 1000;
constexpr uint16_t kMaxChannels = 4;
// A block no fault hit is ready long before this (the bus clock runs a hundred times as fast).
constexpr auto kReadyBound = std::chrono::seconds(5);
// How long a row waits for a block whose notice it may have lost: the board's record is complete
// long before (10 ms of bus time).
constexpr auto kLostNoticeWait = std::chrono::milliseconds(200);

double levelOf(uint16_t c)
{
    return 0.7 - 0.45 * c;
}

struct Family {
    const char* token;
    const char* name;
    // The vendor request or FX2 opcode of the stop command, whose reply the controller model can
    // make fail ("reply=<code>:<status>"); 0 where the stop has none in that mode.
    uint8_t blockStopCode;
    uint8_t streamStopCode;
    const char* replyStatus;
};

// FX2 families: opcode 6 stops the acquisition in both modes (status byte 1 is a failure). The
// QJ3's stream ends with vendor request 184 (a request the controller refuses: IO).
const std::array<Family, 6> kFamilies {{
    {"qj2", "QJ2", 6, 6, "1"},
    {"qj9", "QJ9", 6, 6, "1"},
    {"qp2", "QP2", 6, 6, "1"},
    {"qj6", "QJ6", 6, 6, "1"},
    {"qt960", "QT960", 6, 6, "1"},
    {"qj3", "QJ3", 0, 184, "7"},
}};

struct Case {
    std::size_t family;
    bool stream;
    void PrintTo(std::ostream* out) const
    {
        *out << kFamilies[family].name << (stream ? " stream" : " block");
    }
};

void PrintTo(const Case& c, std::ostream* out)
{
    c.PrintTo(out);
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (std::size_t f = 0; f < kFamilies.size(); ++f)
        for (bool stream : {false, true})
            all.push_back({f, stream});
    return all;
}

// The library, once for the whole program.
class Library : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override { morvak_hw_fini(); }
};

[[maybe_unused]] ::testing::Environment* const library = ::testing::AddGlobalTestEnvironment(new Library);

class StopResult : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(control_.complete()) << "the simulator's control is not there: is the drop-in first on "
                                            "the library path?";
        account_ = simulator<morvak_usbsim_account_fn>("morvak_usbsim_account");
        record_ = simulator<morvak_usbsim_record_fn>("morvak_usbsim_record");
        dump_ = simulator<morvak_usbsim_dump_transcript_fn>("morvak_usbsim_dump_transcript");
        ASSERT_TRUE(account_ && record_ && dump_);
        plug();
        ASSERT_NE(scope_, 0u) << family().name << " did not open";
        const uint32_t modes = morvak_hw_oscilloscope_get_measure_modes(scope_);
        if (!(modes & (GetParam().stream ? 1u : 2u)))
            GTEST_SKIP() << family().name << " has no such mode";
        setUp();
        ASSERT_TRUE(measures()) << family().name << " does not measure without a fault";
    }
    void TearDown() override { unplug(); }

    const Family& family() const { return kFamilies[GetParam().family]; }
    bool stream() const { return GetParam().stream; }

    void plug()
    {
        serial_ = nextSerial_++;
        std::string text = std::string(family().token) + ":" + std::to_string(serial_);
        for (uint16_t c = 0; c < kMaxChannels; ++c)
            text += "+ch" + std::to_string(c + 1) + "=dc:0:0:" + std::to_string(levelOf(c));
        if (control_.plug(text.c_str()) != MORVAK_USBSIM_OK)
            return;
        uint32_t item = 0;
        for (int round = 0; round < 400 && !item; ++round) {
            morvak_hw_devicelist_update();
            item = morvak_hw_devicelist_get_item_by_serial_number(serial_);
            if (!item)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!item)
            return;
        scope_ = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        if (scope_)
            channels_ = std::min<uint16_t>(morvak_hw_oscilloscope_get_channel_count(scope_), kMaxChannels);
    }
    void unplug()
    {
        if (scope_)
            morvak_hw_object_close(scope_);
        scope_ = 0;
        if (serial_)
            control_.unplug(serial_);
        serial_ = 0;
    }
    // A unit a row left with its fault still armed is replaced, so that it strikes no later row.
    bool replace()
    {
        unplug();
        plug();
        if (!scope_)
            return false;
        setUp();
        return true;
    }

    // Every channel on the 2 V range, no trigger: a block triggers at once through its time-out
    // of 0.
    void setUp()
    {
        morvak_hw_oscilloscope_set_measure_mode(scope_, stream() ? 1 : 2);
        morvak_hw_oscilloscope_set_sample_rate(scope_, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope_, kLength);
        if (!stream())
            morvak_hw_oscilloscope_trigger_set_timeout(scope_, 0.0);
        for (uint16_t c = 0; c < morvak_hw_oscilloscope_get_channel_count(scope_); ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope_, c, c < channels_);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, c, 0);
            morvak_hw_oscilloscope_channel_set_range(scope_, c, 2.0);
        }
    }

    bool waitReady(std::chrono::steady_clock::duration bound)
    {
        const auto begun = std::chrono::steady_clock::now();
        while (!morvak_hw_oscilloscope_is_data_ready(scope_)) {
            if (std::chrono::steady_clock::now() - begun > bound || morvak_hw_object_is_removed(scope_))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Reads the record; true when every sample of every channel came and lies on its level.
    bool readRight(std::string& why)
    {
        std::vector<std::vector<float>> samples(channels_, std::vector<float>(kLength, NAN));
        std::vector<float*> buffers;
        for (auto& channel : samples)
            buffers.push_back(channel.data());
        const uint64_t count = morvak_hw_oscilloscope_get_data(scope_, buffers.data(), channels_, 0, kLength);
        if (count != kLength) {
            why = "read " + std::to_string(count) + " of " + std::to_string(kLength) + " samples";
            return false;
        }
        for (uint16_t c = 0; c < channels_; ++c)
            for (uint64_t i = 0; i < kLength; ++i)
                if (!std::isfinite(samples[c][i]) || std::fabs(samples[c][i] - levelOf(c)) > 0.1) {
                    why = "CH" + std::to_string(c + 1) + " sample " + std::to_string(i) + " reads "
                        + std::to_string(samples[c][i]) + " V where " + std::to_string(levelOf(c))
                        + " V is applied";
                    return false;
                }
        return true;
    }

    // One measurement, read and stopped; true when it came whole and right. Statuses of refused
    // starts are noted.
    bool measureOnce(std::string& why)
    {
        if (!morvak_hw_oscilloscope_start(scope_)) {
            why += " start refused: " + std::to_string(morvak_hw_get_last_status());
            return false;
        }
        const bool ok = waitReady(kReadyBound) && readRight(why);
        morvak_hw_oscilloscope_stop(scope_);
        return ok;
    }
    // The unit measures on: of the two measurements after a row, the second at the latest is right.
    bool measures(std::string* why = nullptr)
    {
        std::string notes;
        const bool ok = measureOnce(notes) || measureOnce(notes);
        if (why)
            *why = notes;
        return ok;
    }

    // A running measurement: a stream with one chunk read, or a block that waits for a trigger that
    // never comes (CH1's edge above its level, no time-out).
    bool startRunning()
    {
        if (!stream()) {
            morvak_hw_oscilloscope_trigger_set_timeout(scope_, -1.0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 1);
            morvak_hw_oscilloscope_channel_trigger_set_level(scope_, 0, 0, 0.95);
        }
        const bool started = morvak_hw_oscilloscope_start(scope_);
        if (!stream()) {
            morvak_hw_oscilloscope_trigger_set_timeout(scope_, 0.0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 0);
        }
        if (!started)
            return false;
        if (!stream())
            return morvak_hw_oscilloscope_is_running(scope_);
        std::string why;
        return waitReady(kReadyBound) && readRight(why);
    }

    // What one stop did.
    struct Stop {
        bool result = false;
        int32_t status = 0;
    };
    Stop stop()
    {
        Stop s;
        s.result = morvak_hw_oscilloscope_stop(scope_);
        s.status = morvak_hw_get_last_status();
        return s;
    }

    // The rules every stop keeps, whatever failed.
    void expectFollowed(const Stop& s, const std::string& what)
    {
        EXPECT_EQ(s.status, s.result ? MORVAK_HW_STATUS_SUCCESS : MORVAK_HW_STATUS_UNSUCCESSFUL)
            << what << ": stop returned " << s.result;
        EXPECT_FALSE(morvak_hw_oscilloscope_is_running(scope_)) << what << ": the run goes on after the stop";
        std::string why;
        EXPECT_TRUE(measures(&why)) << what << ": the unit does not measure on:" << why;
    }

    // The transfers of one stop of a running measurement, by the account's kinds.
    std::array<uint64_t, 3> recordStop()
    {
        std::array<uint64_t, 3> counts {};
        morvak_usbsim_account_t before {}, after {};
        if (!startRunning() || account_(&before) != MORVAK_USBSIM_OK)
            return counts;
        const Stop s = stop();
        if (account_(&after) != MORVAK_USBSIM_OK || !s.result)
            return counts;
        for (int k : {MORVAK_USBSIM_KIND_CONTROL, MORVAK_USBSIM_KIND_BULK_OUT, MORVAK_USBSIM_KIND_BULK_IN})
            counts[k] = after.transfers[k] - before.transfers[k];
        return counts;
    }

    // The unit's event messages in one block, from the simulator's transcript.
    uint64_t blockEvents()
    {
        const std::string path = ::testing::TempDir() + "stop_result_transcript.txt";
        auto events = [&] { return usbsim_control::unitEventsInTranscript(dump_, serial_, path); };
        if (record_(1) != MORVAK_USBSIM_OK)
            return 0;
        const uint64_t before = events();
        std::string why;
        const bool ok = measureOnce(why);
        const uint64_t n = events() - before;
        record_(0);
        return ok ? n : 0;
    }

    Control control_;
    morvak_usbsim_account_fn account_ = nullptr;
    morvak_usbsim_record_fn record_ = nullptr;
    morvak_usbsim_dump_transcript_fn dump_ = nullptr;
    uint32_t serial_ = 0;
    uint32_t scope_ = 0;
    uint16_t channels_ = 0;
    static inline uint32_t nextSerial_ = 65000;
};

TEST_P(StopResult, AStopWhoseTransferFailedEndsTheRunAndSaysSo)
{
    const std::array<uint64_t, 3> counts = recordStop();
    ASSERT_TRUE(measures()) << family().name << " does not measure after a good stop";
    struct Row {
        std::string fault;
        bool ownCommand; // the fault hits the stop command itself: the stop must fail
    };
    std::vector<Row> rows;
    const std::array<const char*, 3> kinds {"control", "bulkout", "bulkin"};
    // The QJ3's stop is all its own exchanges (the control register, the status, the stream).
    const bool allOwn = std::strcmp(family().token, "qj3") == 0;
    for (int k : {MORVAK_USBSIM_KIND_CONTROL, MORVAK_USBSIM_KIND_BULK_OUT, MORVAK_USBSIM_KIND_BULK_IN}) {
        if (stream() && k == MORVAK_USBSIM_KIND_BULK_IN)
            continue; // the stream's own transfers are bulk-in too
        for (uint64_t p = 1; p <= counts[k]; ++p)
            rows.push_back({std::string("fail=") + kinds[k] + "@" + std::to_string(p), allOwn});
    }
    const uint8_t code = stream() ? family().streamStopCode : family().blockStopCode;
    if (code != 0)
        rows.push_back({"reply=" + std::to_string(code) + ":" + family().replyStatus, true});
    ASSERT_FALSE(rows.empty()) << family().name << " made no transfer in its stop";

    std::string table;
    for (const Row& row : rows) {
        const std::string what = std::string(family().name) + (stream() ? " stream " : " block ") + row.fault;
        ASSERT_TRUE(startRunning()) << what << ": the measurement did not start";
        ASSERT_EQ(control_.setFault(serial_, row.fault.c_str()), MORVAK_USBSIM_OK) << what;
        const Stop s = stop();
        const bool met = control_.unmet(serial_) == 0;
        table += " " + row.fault + (met ? (s.result ? ":true" : ":false") : ":unmet");
        if (!met) {
            // Out of the stop's reach: the unit goes, so that the fault strikes nothing later.
            ASSERT_TRUE(replace()) << what;
            continue;
        }
        if (row.ownCommand) {
            EXPECT_FALSE(s.result) << what << ": a stop whose stop command failed reports success";
        }
        expectFollowed(s, what);
    }
    std::printf("%s %s stop (control %llu, bulk-out %llu, bulk-in %llu):%s\n", family().name,
                stream() ? "stream" : "block", static_cast<unsigned long long>(counts[0]),
                static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
                table.c_str());
}

TEST_P(StopResult, AStopFindingARecordWhoseNoticeWasLostKeepsItReadable)
{
    if (stream())
        GTEST_SKIP() << "a stream has no record of its own to keep";
    const uint64_t events = blockEvents();
    ASSERT_GT(events, 0u) << family().name << " sent no event message in a block";
    // A block of many event messages (a stream's chunks behind a block) is walked at about 16 of
    // its positions, the first and the last among them.
    const uint64_t step = std::max<uint64_t>(1, events / 16);
    std::string table;
    for (uint64_t p = 1; p <= events; p = p + step > events && p != events ? events : p + step) {
        const std::string fault = "fail=intin@" + std::to_string(p);
        const std::string what = std::string(family().name) + " block " + fault;
        ASSERT_EQ(control_.setFault(serial_, fault.c_str()), MORVAK_USBSIM_OK) << what;
        ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_)) << what;
        const bool noticed = waitReady(kLostNoticeWait);
        const bool met = control_.unmet(serial_) == 0;
        const Stop s = stop();
        const bool readable = morvak_hw_oscilloscope_is_data_ready(scope_);
        table += " " + fault + (noticed ? ":noticed" : "") + (s.result ? ":true" : ":false")
            + (readable ? ":readable" : "");
        if (!met) {
            ASSERT_TRUE(replace()) << what;
            continue;
        }
        // A stop after the record was noticed finds nothing running; one that finds the record
        // complete fails (it did not stop anything) and leaves the record readable.
        if (noticed || !s.result) {
            EXPECT_FALSE(s.result) << what;
            EXPECT_TRUE(readable) << what << ": the stop failed, and the record it found complete is gone";
        }
        // The QJ3's stop looks at the record: complete, it is kept and the stop fails.
        if (std::strcmp(family().token, "qj3") == 0) {
            EXPECT_TRUE(readable) << what << ": the stop " << (s.result ? "succeeded" : "failed")
                                  << " on a complete record and dropped it";
        }
        if (readable) {
            std::string why;
            EXPECT_TRUE(readRight(why)) << what << ": " << why;
        }
        EXPECT_EQ(s.status, s.result ? MORVAK_HW_STATUS_SUCCESS : MORVAK_HW_STATUS_UNSUCCESSFUL) << what;
        EXPECT_FALSE(morvak_hw_oscilloscope_is_running(scope_)) << what << ": the run goes on after the stop";
        std::string why;
        EXPECT_TRUE(measures(&why)) << what << ": the unit does not measure on:" << why;
    }
    std::printf("%s block, one event message lost (%llu a block):%s\n", family().name,
                static_cast<unsigned long long>(events), table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, StopResult, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(kFamilies[info.param.family].name)
                                 + (info.param.stream ? "_stream" : "_block");
                         });

} // namespace
} // namespace stop_result_table_test
