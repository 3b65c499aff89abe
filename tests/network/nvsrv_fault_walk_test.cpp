// One failed transfer at the server costs a remote client at most the block it hits: morvak-nvsrv
// serves a simulated instrument of each USB family in turn (the simulator's drop-in first on its
// library path, each input on a DC level of its own) and this process measures it through the
// library as a remote oscilloscope.
// The walk is generated from the server's own traffic: one block cycle (a settings change, the
// start, the data ready and the read) is counted by kind of transfer at the server's bus (its event
// messages from the server's transcript), then one
// fault of each kind (a control, bulk-out, bulk-in or interrupt-in transfer that fails, and a
// bulk or interrupt endpoint that stalls) is armed at every position of that cycle in turn. For
// each row the block the fault hits may come to nothing, but no block that comes holds a sample
// off its input or says other than a block of its settings without a fault says about what
// triggered it, the next block or the one after is right and the last one is (nothing stays
// refused). The table of rows is printed.
#include "libmorvakhw.h"
#include "morvak_nw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nvsrv_peer_fixture.h"
#include "trigger_account.h"

#include <unistd.h>

#ifndef MORVAK_USBSIM_DIR
#error "MORVAK_USBSIM_DIR must name the folder of the simulator's drop-in libmorvak-usb.so"
#endif

namespace nvsrv_fault_walk_test {
namespace {

using namespace NvsrvPeerTest;

constexpr uint32_t kSerial = 27000;
constexpr uint32_t kBlockMode = 2; // the measure mode's mask
constexpr uint32_t kStreamMode = 1;
constexpr uint64_t kLength = 10000;
// A stream of chunks of this length at this rate: a hundred chunks a second, well within what the
// road carries.
constexpr uint64_t kChunk = 1000;
constexpr double kStreamRate = 1e5;
// The inputs' DC levels (as many as a family has channels): distinct, inside the smallest range
// the cycle uses.
constexpr std::array<double, 4> kLevels {0.15, -0.1, 0.12, -0.06};

struct Family {
    const char* token;
    const char* name;
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}
const std::array<Family, 6> kFamilies {{
    {"qj6", "QJ6"},
    {"qj3", "QJ3"},
    {"qj2", "QJ2"},
    {"qj9", "QJ9"},
    {"qp2", "QP2"},
    {"qt960", "QT960"},
}};

// The served unit: the family's board with a DC level on each input.
std::string unitText(const Family& family)
{
    std::string text = std::string(family.token) + ":" + std::to_string(kSerial);
    for (std::size_t c = 0; c < kLevels.size(); ++c)
        text += "+ch" + std::to_string(c + 1) + "=dc:0:0:" + std::to_string(kLevels[c]);
    return text;
}
// Every block must end (its data ready, or its run over), the one a fault hit too: the remote
// front object follows what the served instrument did, so a block that never ends is a stuck
// handle. It is waited for until the hang guard, never given up sooner on a loaded machine.
constexpr auto kReadyBound = HANG_GUARD;
// Cycles tried for a row's fault to be met (a position counted in the recorded cycle may fall
// into the next one when the interrupt transfers of a cycle vary).
constexpr int kReach = 3;
// Stops recorded for the stop rows' positions.
constexpr int kStopRecordings = 3;

// Transcript texts of an FX2 instrument's stop command, of its whole reply, and of a stream block
// the host's transfer of which failed.
const std::string kStopCommand = "stopAcquisition";
const std::string kStopReply = "reply stopAcquisition status=0";
const std::string kStreamTransferFailed = "stream transfer failed";

// The two settings the cycle moves between: each block changes the ranges and the sample rate.
struct Settings {
    double range;
    double rate;
};
constexpr std::array<Settings, 2> kSettings {{{2.0, 1e6}, {0.2, 5e5}}};

// The transfer kinds of the simulator's account, in its order.
enum Kind : std::size_t { Control = 0, BulkOut = 1, BulkIn = 2, InterruptIn = 4, Kinds = 9 };
using Counts = std::array<uint64_t, Kinds>;

const char* kindToken(std::size_t kind)
{
    switch (kind) {
    case Control:
        return "control";
    case BulkOut:
        return "bulkout";
    case BulkIn:
        return "bulkin";
    default:
        return "intin";
    }
}

// What one block came to.
enum class Block { Right, Short, Lost, Wrong };

const char* blockText(Block b)
{
    switch (b) {
    case Block::Right:
        return "right";
    case Block::Short:
        return "short";
    case Block::Lost:
        return "lost";
    default:
        return "WRONG";
    }
}

// What the library said triggered a block, and whether the block was delivered right.
struct Account {
    bool delivered = false;
    std::string trigger; // trigger_account::of, read when its data were ready
};

// One row of the walk and what it came to.
struct Row {
    std::size_t kind;
    uint64_t position;
    bool stall;
    std::string fault() const
    {
        return std::string("fail=") + kindToken(kind) + "@" + std::to_string(position) + (stall ? ":6" : "");
    }
    std::string name() const
    {
        return std::string(stall ? "stall " : "") + kindToken(kind) + " #" + std::to_string(position);
    }
    bool reached = false;
    std::vector<Block> blocks;     // from the one the fault was armed before
    std::vector<Account> accounts; // of the walk's blocks, as `blocks`
    std::string refusals;          // the statuses of refused starts
    // A stop row: whether the instrument took the stop command, and the transcript line of the
    // transfer the fault met during the stop (empty when it met none).
    bool stopTaken = false;
    std::string met;
};

class RemoteFaultWalk : public PeerTest, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        const std::string devices = unitText(GetParam());
        // Spawned through env(1), so that this process's own environment stays as it is.
        server_ = std::make_unique<PeerProcess>(
            "/usr/bin/env",
            std::vector<std::string> {std::string("LD_LIBRARY_PATH=") + MORVAK_USBSIM_DIR,
                                      "MORVAK_USB_SIM=" + devices, MORVAK_NVSRV_PATH, "--port", "0",
                                      "--test-usbsim"});
        const uint16_t port = server_->readPort("listening on ");
        ASSERT_NE(port, 0);
        connect("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(open());
    }

    // Opens the served unit as an oscilloscope and sets it up for the cycle: the channels with an
    // input on, no trigger (a block triggers at once through its time-out of 0).
    bool open()
    {
        uint32_t item = 0;
        if (!notices.waitFor([&] {
                item = morvak_hw_devicelist_get_item_by_serial_number(kSerial);
                return item != 0;
            }))
            return false;
        scope_ = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        if (scope_ == 0)
            return false;
        channels_ = std::min<uint16_t>(morvak_hw_oscilloscope_get_channel_count(scope_), kLevels.size());
        morvak_hw_oscilloscope_set_measure_mode(scope_, kBlockMode);
        length_ = morvak_hw_oscilloscope_set_record_length(scope_, kLength);
        morvak_hw_oscilloscope_trigger_set_timeout(scope_, 0.0);
        for (uint16_t c = 0; c < morvak_hw_oscilloscope_get_channel_count(scope_); ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope_, c, c < channels_);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, c, 0);
        }
        return channels_ > 0 && length_ > 0;
    }
    void TearDown() override
    {
        if (scope_)
            morvak_hw_object_close(scope_);
        PeerTest::TearDown();
    }

    // A unit a row left unable to measure (or with its fault still armed) is replaced, so that
    // the rows after it are measured as they would be alone: the handle is closed and, where the
    // fault was not met, the unit pulled out and plugged in again at the server.
    bool renew(bool replug)
    {
        morvak_hw_object_close(scope_);
        scope_ = 0;
        if (replug) {
            if (!usbsim("unplug " + std::to_string(kSerial)) || !notices.waitFor([] {
                    return morvak_hw_devicelist_get_item_by_serial_number(kSerial) == 0;
                })
                || !usbsim("plug " + unitText(GetParam())))
                return false;
        }
        return open();
    }

    // A command on the server's simulated bus; the answer's numbers (empty when it failed).
    std::optional<std::vector<uint64_t>> usbsim(const std::string& command)
    {
        if (!server_->writeLine(command))
            return std::nullopt;
        const std::string line = server_->readLine();
        if (line.rfind("usbsim ok", 0) != 0)
            return std::nullopt;
        std::istringstream numbers(line.substr(9));
        std::vector<uint64_t> values;
        for (uint64_t v; numbers >> v;)
            values.push_back(v);
        return values;
    }
    // The transfers of each kind so far; the event messages (interrupt-in transfers of the
    // instrument's pipe, which the account leaves out) from the server's transcript.
    std::optional<Counts> account()
    {
        const auto values = usbsim("account");
        const auto events = usbsim("events");
        if (!values || values->size() != Kinds || !events || events->size() != 1)
            return std::nullopt;
        Counts counts {};
        std::copy(values->begin(), values->end(), counts.begin());
        counts[InterruptIn] = events->front();
        return counts;
    }
    // The texts of the server's transcript lines so far (each line "<seconds> <unit> #<id> <text>").
    std::optional<std::vector<std::string>> transcript()
    {
        char path[] = "/tmp/nvsrv-fault-walk-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0)
            return std::nullopt;
        ::close(fd);
        const bool dumped = usbsim(std::string("transcript ") + path).has_value();
        std::vector<std::string> texts;
        std::ifstream lines(path);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t id = line.find(" #");
            const std::size_t text = id == std::string::npos ? id : line.find(' ', id + 2);
            texts.push_back(text == std::string::npos ? line : line.substr(text + 1));
        }
        ::unlink(path);
        if (!dumped)
            return std::nullopt;
        return texts;
    }
    bool met()
    {
        const auto values = usbsim("unmet " + std::to_string(kSerial));
        return values && values->size() == 1 && values->front() == 0;
    }

    // One block with settings `s`: the settings change, the start, the wait for its data and the
    // read.
    Block measure(const Settings& s, std::string& refusals)
    {
        morvak_hw_oscilloscope_set_sample_rate(scope_, s.rate);
        std::array<double, kLevels.size()> ranges {};
        for (uint16_t c = 0; c < channels_; ++c)
            ranges[c] = morvak_hw_oscilloscope_channel_set_range(scope_, c, s.range);
        if (!morvak_hw_oscilloscope_start(scope_)) {
            refusals += " " + std::to_string(morvak_hw_get_last_status());
            return Block::Lost;
        }
        return collect(ranges);
    }

    // The block started last: the wait for its data and the read, judged on `ranges`.
    Block collect(const std::array<double, kLevels.size()>& ranges)
    {
        lastTrigger_.clear();
        const auto begun = Clock::now();
        bool ready = false;
        for (;;) {
            ready = morvak_hw_oscilloscope_is_data_ready(scope_);
            if (ready || !morvak_hw_oscilloscope_is_running(scope_))
                break;
            const auto waited = Clock::now() - begun;
            if (waited > kReadyBound)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ready) {
            // What a lost block came to, for a failure's message: a run that ended without data
            // is another fault than a wait that ran out.
            const bool running = morvak_hw_oscilloscope_is_running(scope_);
            lastLost_
                = std::string(running ? "still running" : "the run ended without data") + " after "
                + std::to_string(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count())
                + " ms";
            morvak_hw_oscilloscope_stop(scope_);
            return Block::Lost;
        }
        std::vector<std::vector<float>> samples(channels_, std::vector<float>(length_, NAN));
        std::vector<float*> buffers;
        for (auto& channel : samples)
            buffers.push_back(channel.data());
        // Asked at the data ready, before the read (see trigger_account).
        lastTrigger_ = trigger_account::of(scope_);
        const uint64_t got = morvak_hw_oscilloscope_get_data(scope_, buffers.data(), channels_, 0, length_);
        if (got != length_)
            lastLost_ = "data ready, " + std::to_string(got) + " of " + std::to_string(length_)
                + " samples read, status " + std::to_string(morvak_hw_get_last_status());
        for (uint16_t c = 0; c < channels_; ++c) {
            // A level read on the wrong range (a front end the instrument did not take, say) lies
            // ten times off; the tolerance is a few steps of the range.
            const double tolerance = 0.03 * ranges[c];
            for (uint64_t i = 0; i < got && i < length_; ++i)
                if (!std::isfinite(samples[c][i]) || std::fabs(samples[c][i] - kLevels[c]) > tolerance) {
                    lastWrong_ = "CH" + std::to_string(c + 1) + " sample " + std::to_string(i) + " of "
                        + std::to_string(got) + " reads " + std::to_string(samples[c][i]) + " V on the "
                        + std::to_string(ranges[c]) + " V range where " + std::to_string(kLevels[c])
                        + " V is applied";
                    return Block::Wrong;
                }
        }
        return got == length_ ? Block::Right : got == 0 ? Block::Lost : Block::Short;
    }

    // A right block on settings 0 within `tries` blocks (a loaded machine loses one now and then,
    // as the walk's rows allow before they begin).
    bool measuresRight(int tries = 3)
    {
        std::string refusals;
        for (int block = 0; block < tries; ++block)
            if (measure(kSettings[0], refusals) == Block::Right)
                return true;
        lastWrong_ += refusals;
        return false;
    }

    // The stream measurement of the stop rows and the restart: chunks of kChunk on `range`; the
    // ranges are returned. The handle is set back for blocks by blockMode.
    std::array<double, kLevels.size()> streamMode(double range)
    {
        morvak_hw_oscilloscope_set_measure_mode(scope_, kStreamMode);
        morvak_hw_oscilloscope_set_sample_rate(scope_, kStreamRate);
        length_ = morvak_hw_oscilloscope_set_record_length(scope_, kChunk);
        std::array<double, kLevels.size()> ranges {};
        for (uint16_t c = 0; c < channels_; ++c)
            ranges[c] = morvak_hw_oscilloscope_channel_set_range(scope_, c, range);
        return ranges;
    }
    void blockMode()
    {
        morvak_hw_oscilloscope_set_measure_mode(scope_, kBlockMode);
        length_ = morvak_hw_oscilloscope_set_record_length(scope_, kLength);
        morvak_hw_oscilloscope_trigger_set_timeout(scope_, 0.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 0);
    }
    bool streams() const { return (morvak_hw_oscilloscope_get_measure_modes(scope_) & kStreamMode) != 0; }
    // A block that waits for a trigger that never comes: CH1's edge far above its level.
    void untriggeredBlock()
    {
        morvak_hw_oscilloscope_trigger_set_timeout(scope_, -1.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 1);
        morvak_hw_oscilloscope_channel_trigger_set_level(scope_, 0, 0, 0.95);
    }

    // Polls the server's count of held data-ready events until `done` says so; false only when
    // it hangs (kReadyBound).
    template <class Done>
    bool heldUntil(Done done)
    {
        for (const auto begun = Clock::now(); Clock::now() - begun < kReadyBound;) {
            const auto held = usbsim("held");
            if (held && held->size() == 1 && done(held->front()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The transfers of one cycle: from settings 0 (measured right just before) to settings 1.
    std::optional<Counts> recordCycle()
    {
        std::string refusals;
        // The server's transcript is recorded from its first count on.
        if (!usbsim("events") || measure(kSettings[0], refusals) != Block::Right)
            return std::nullopt;
        right_[0] = lastTrigger_;
        const auto before = account();
        if (!before || measure(kSettings[1], refusals) != Block::Right)
            return std::nullopt;
        right_[1] = lastTrigger_;
        const auto after = account();
        if (!after)
            return std::nullopt;
        Counts cycle {};
        for (std::size_t k = 0; k < Kinds; ++k)
            cycle[k] = (*after)[k] - (*before)[k];
        return cycle;
    }

    // Runs one row: a right block on settings 0, the fault armed, the cycle's block on settings 1
    // (more cycles until the fault is met, up to kReach), then two blocks after it.
    void walk(Row& row)
    {
        std::string ignored;
        // A row begins on a unit that measures: up to two blocks more to get there (a block lost
        // now and then on a loaded machine, the row before having ended right); one that does
        // not get there is a unit the row before left unable to measure.
        int tries = 0;
        while (measure(kSettings[0], ignored) != Block::Right)
            if (++tries == 3) {
                ADD_FAILURE() << "the unit does not measure before " << row.name();
                break;
            }
        recoveriesNeeded_ += tries;
        ASSERT_TRUE(usbsim("fault " + std::to_string(kSerial) + " " + row.fault())) << row.fault();
        std::size_t next = 1;
        auto measured = [&] {
            row.blocks.push_back(measure(kSettings[next], row.refusals));
            row.accounts.push_back({row.blocks.back() == Block::Right, lastTrigger_});
            next ^= 1;
        };
        for (int cycle = 0; cycle < kReach && !row.reached; ++cycle) {
            measured();
            row.reached = met();
        }
        for (int after = 0; after < 2; ++after)
            measured();
        if (!row.reached)
            unreached_.push_back(row.name());
        if (!row.reached || row.blocks.back() != Block::Right) {
            ++renewed_;
            ASSERT_TRUE(renew(!row.reached)) << "the unit did not open again after " << row.name();
        }
    }

    // A stop's row: a run of `kind` started, the fault armed, the stop; what the stop handed over
    // (a record or chunk it left readable) and the two blocks after it are judged.
    enum class RunKind { Block, Stream };
    static const char* runText(RunKind kind) { return kind == RunKind::Block ? "block" : "stream"; }

    // Starts a run of `kind` on settings 0's range: a block that waits for a trigger that never
    // comes, or a stream once its first chunk has come (judged into `blocks`). False when it
    // did not start.
    bool startRun(RunKind kind, std::vector<Block>& blocks, std::string& refusals)
    {
        if (kind == RunKind::Block) {
            untriggeredBlock();
            morvak_hw_oscilloscope_set_sample_rate(scope_, kSettings[0].rate);
            for (uint16_t c = 0; c < channels_; ++c)
                runRanges_[c] = morvak_hw_oscilloscope_channel_set_range(scope_, c, kSettings[0].range);
        } else {
            runRanges_ = streamMode(kSettings[0].range);
        }
        if (!morvak_hw_oscilloscope_start(scope_)) {
            refusals += " " + std::to_string(morvak_hw_get_last_status());
            return false;
        }
        if (kind == RunKind::Stream)
            blocks.push_back(collect(runRanges_));
        return true;
    }

    // The transfers of one stop at the server, counted across the stop of a run of `kind`.
    std::optional<Counts> recordStop(RunKind kind)
    {
        std::vector<Block> first;
        std::string refusals;
        if (!usbsim("events") || !startRun(kind, first, refusals)
            || (kind == RunKind::Stream && first.back() != Block::Right))
            return std::nullopt;
        const auto before = account();
        const auto linesBefore = transcript();
        const bool stopped = morvak_hw_oscilloscope_stop(scope_);
        const auto linesAfter = transcript();
        const auto after = account();
        blockMode();
        if (!before || !after || !stopped || !linesBefore || !linesAfter)
            return std::nullopt;
        // An FX2 instrument's stop sends its stop command and reads the reply.
        fx2Stop_
            = std::any_of(linesAfter->begin() + static_cast<std::ptrdiff_t>(linesBefore->size()),
                          linesAfter->end(), [](const std::string& text) { return text == kStopCommand; });
        Counts counts {};
        for (std::size_t k = 0; k < Kinds; ++k)
            counts[k] = (*after)[k] - (*before)[k];
        return counts;
    }

    // One stop row; row.blocks: the first chunk of a stream, what the stop handed over (if it said
    // data are ready), the blocks until the fault is met (when the stop did not meet it), then
    // two blocks.
    void walkStop(Row& row, RunKind kind, bool& stopped)
    {
        std::string ignored;
        int tries = 0;
        while (measure(kSettings[0], ignored) != Block::Right)
            if (++tries == 3) {
                ADD_FAILURE() << "the unit does not measure before " << runText(kind) << " " << row.name();
                break;
            }
        recoveriesNeeded_ += tries;
        if (!startRun(kind, row.blocks, row.refusals)) {
            blockMode();
            row.blocks.push_back(Block::Lost);
        } else {
            const auto linesBefore = transcript();
            ASSERT_TRUE(linesBefore);
            ASSERT_TRUE(usbsim("fault " + std::to_string(kSerial) + " " + row.fault())) << row.fault();
            stopped = morvak_hw_oscilloscope_stop(scope_);
            const auto linesAfter = transcript();
            ASSERT_TRUE(linesAfter);
            row.reached = met();
            // The bus between the fault's arming and the stop's return: whether the instrument
            // took the stop command (its reply came whole) and what the fault met.
            row.stopTaken = false;
            for (std::size_t i = linesBefore->size(); i < linesAfter->size(); ++i) {
                const std::string& text = (*linesAfter)[i];
                row.stopTaken = row.stopTaken || text == kStopReply;
                if (text.find(" -> status ") != std::string::npos || text == kStreamTransferFailed)
                    row.met = text;
            }
            if (morvak_hw_oscilloscope_is_data_ready(scope_))
                row.blocks.push_back(collect(runRanges_));
            blockMode();
        }
        // A position the stop did not reach (a stream's event messages vary in number) falls into
        // the blocks after it: they are measured until it is met, as the cycle's rows are.
        std::size_t next = 1;
        metAfterStop_ = !row.reached;
        for (int cycle = 0; cycle < kReach && !row.reached; ++cycle) {
            row.blocks.push_back(measure(kSettings[next], row.refusals));
            next ^= 1;
            row.reached = met();
        }
        // Still not met: the position lies beyond what the stop and those blocks carried (a
        // stream's event messages during a slow stop outnumber a few blocks'); the unit is
        // replaced before the fault can meet a block that is not waited on as a hit one.
        if (row.reached)
            for (int after = 0; after < 2; ++after) {
                row.blocks.push_back(measure(kSettings[next], row.refusals));
                next ^= 1;
            }
        if (!row.reached || row.blocks.back() != Block::Right) {
            ++renewed_;
            ASSERT_TRUE(renew(!row.reached)) << "the unit did not open again after " << row.name();
        }
    }

    std::unique_ptr<PeerProcess> server_;
    uint32_t scope_ = 0;
    std::array<double, kLevels.size()> runRanges_ {};
    bool metAfterStop_ = false; // of the last stop row: its fault was not met by the stop
    bool fx2Stop_ = false;      // the recorded stop was an FX2 instrument's stop command
    uint16_t channels_ = 0;     // those measured: the first ones, with a level each
    uint64_t length_ = 0;
    std::string lastWrong_;
    std::string lastLost_;    // how the last block that did not come whole ended
    std::string lastTrigger_; // the account of the last block whose data were ready, else empty
    // The account of a block on each of the settings without a fault (recordCycle): what a
    // delivered block of those settings must say about what triggered it.
    std::array<std::string, kSettings.size()> right_;
    int recoveriesNeeded_ = 0;
    int renewed_ = 0; // units replaced after a row
    std::vector<std::string> unreached_;
};

TEST_P(RemoteFaultWalk, OneFailedTransferAtTheServerCostsAtMostTheBlockItHits)
{
    const std::optional<Counts> cycle = recordCycle();
    ASSERT_TRUE(cycle) << "the served " << GetParam().name << " does not measure its cycle: " << lastWrong_;
    std::printf(
        "one block cycle of the served %s: %llu control, %llu bulk-out, %llu bulk-in, %llu interrupt-in "
        "transfers; triggered [%s] and [%s]\n",
        GetParam().name, static_cast<unsigned long long>((*cycle)[Control]),
        static_cast<unsigned long long>((*cycle)[BulkOut]), static_cast<unsigned long long>((*cycle)[BulkIn]),
        static_cast<unsigned long long>((*cycle)[InterruptIn]), right_[0].c_str(), right_[1].c_str());
    std::vector<Row> rows;
    for (std::size_t kind : {Control, BulkOut, BulkIn, InterruptIn})
        for (uint64_t n = 1; n <= (*cycle)[kind]; ++n)
            rows.push_back(Row {kind, n, false, false, {}, {}, {}, false, {}});
    for (std::size_t kind : {BulkOut, BulkIn, InterruptIn})
        for (uint64_t n = 1; n <= (*cycle)[kind]; ++n)
            rows.push_back(Row {kind, n, true, false, {}, {}, {}, false, {}});
    ASSERT_FALSE(rows.empty());

    int lostMoreThanOne = 0;
    for (Row& row : rows) {
        const auto begun = Clock::now();
        walk(row);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        if (::testing::Test::HasFatalFailure())
            return;
        int lost = 0, wrong = 0;
        std::string blocks;
        for (Block b : row.blocks) {
            lost += b == Block::Right ? 0 : 1;
            wrong += b == Block::Wrong ? 1 : 0;
            blocks += std::string(" ") + blockText(b);
        }
        lostMoreThanOne += lost > 1 ? 1 : 0;
        // The walk's blocks alternate from settings 1.
        const std::string wrongTrigger = trigger_account::wrongAccounts(
            row.accounts, [&](std::size_t m) { return right_[(m + 1) % 2]; });
        std::printf("%s %-16s %5lld ms lost %d wrong %d:%s%s%s%s%s\n", GetParam().name, row.name().c_str(),
                    static_cast<long long>(ms), lost, wrong, blocks.c_str(),
                    row.refusals.empty() ? "" : "; refused", row.refusals.c_str(),
                    wrongTrigger.empty() ? "" : "; trigger", wrongTrigger.c_str());
        EXPECT_EQ(wrongTrigger, "") << row.name()
                                    << ": a block delivered with a wrong account of its trigger";
        const std::size_t n = row.blocks.size();
        if (wrong != 0)
            ADD_FAILURE() << row.name() << ": a block reported whole holds wrong data: " << lastWrong_;
        else if (row.blocks[n - 2] != Block::Right && row.blocks[n - 1] != Block::Right)
            ADD_FAILURE() << row.name() << ": neither block after the one it hit is right";
        else if (row.blocks[n - 1] != Block::Right)
            ADD_FAILURE() << row.name() << ": the unit does not measure on";
    }
    std::printf("%s: %zu rows; %d lost more than one block; %d blocks needed before a row to measure again; "
                "%d units replaced\n",
                GetParam().name, rows.size(), lostMoreThanOne, recoveriesNeeded_, renewed_);
    std::fflush(stdout);
    for (const std::string& row : unreached_)
        ADD_FAILURE() << row << ": the fault was not met within " << kReach << " cycles";
}

// The stop through the server follows what the served instrument did: a stop whose stop command
// failed there fails here (UNSUCCESSFUL) and ends the remote run too, so the next block measures.
TEST_P(RemoteFaultWalk, AStopThatFailedAtTheServerEndsTheRunHereToo)
{
    std::string refusals;
    ASSERT_EQ(measure(kSettings[0], refusals), Block::Right) << refusals;
    const bool qj3 = std::string(GetParam().token) == "qj3";
    // The stop command's own exchange: the FX2's opcode 6 answered with a failure status, the
    // QJ3's first register write of its stop.
    const std::string stopFault = qj3 ? "fail=bulkout@1" : "reply=6:1";
    // A block that waits for a trigger that never comes: CH1's edge far above its level.
    morvak_hw_oscilloscope_trigger_set_timeout(scope_, -1.0);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope_, 0, 0, 0.95);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_));
    ASSERT_TRUE(usbsim("fault " + std::to_string(kSerial) + " " + stopFault));
    EXPECT_FALSE(morvak_hw_oscilloscope_stop(scope_)) << stopFault;
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(morvak_hw_oscilloscope_is_running(scope_)) << stopFault << ": the remote run goes on";
    morvak_hw_oscilloscope_trigger_set_timeout(scope_, 0.0);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 0);
    const Block next = measure(kSettings[0], refusals);
    EXPECT_EQ(next, Block::Right) << stopFault << ": " << blockText(next) << refusals;
}

// A data ready of a run the host has ended, still on its way at the server when the next start is
// answered, is of no use there: it announces nothing for the new run, whose block comes whole and
// right. The server holds its instruments' events back (its test seam), so that the late one is
// late by construction: the host gives up on a block that has completed at the server, starts the
// next one (on another range, waiting for a trigger that does not come), the held event is let
// go and handled, and only then is the new block triggered (forced; where a family refuses that,
// by its trigger time-out, and the held event may then come after the block: it must not matter).
TEST_P(RemoteFaultWalk, ADataReadyOfAnEndedRunHandledAtTheServerAfterTheNextStartCountsForNothing)
{
    constexpr double kTriggerTimeout = 1.0; // s
    std::string refusals;
    ASSERT_EQ(measure(kSettings[0], refusals), Block::Right) << refusals;
    // The block before has been handled whole at the server (its count of held data readies
    // falls only after its message has gone): what is held from now on is this run's.
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
    ASSERT_TRUE(usbsim("hold on"));
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_));
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held >= 1; })) << "the block did not complete";
    morvak_hw_oscilloscope_stop(scope_); // finds it complete: whatever it hands over is not judged
    morvak_hw_oscilloscope_set_sample_rate(scope_, kSettings[1].rate);
    std::array<double, kLevels.size()> ranges {};
    for (uint16_t c = 0; c < channels_; ++c)
        ranges[c] = morvak_hw_oscilloscope_channel_set_range(scope_, c, kSettings[1].range);
    morvak_hw_oscilloscope_trigger_set_timeout(scope_, kTriggerTimeout);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scope_, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope_, 0, 0, 0.95);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_)) << morvak_hw_get_last_status();
    ASSERT_TRUE(usbsim("hold off"));
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
    // Forced where the instrument takes a forced trigger now; else its trigger time-out ends the
    // wait.
    morvak_hw_oscilloscope_force_trigger(scope_);
    const Block next = collect(ranges);
    EXPECT_EQ(next, Block::Right) << blockText(next) << ": "
                                  << (next == Block::Wrong ? lastWrong_ : lastLost_);
}

// A stop goes through the server's instrument in a few transfers; one fault at each of them (each
// kind, each position of a recorded stop, of a block waiting for its trigger and of a flowing
// stream) costs at most the block after: nothing the stop hands over holds wrong data, the next
// block or the one after is right, the last one is and nothing stays refused. An FX2 instrument's
// stop fails exactly when its stop command's exchange did (the command or its reply): a fault met
// elsewhere (a question after it, a stream block of the run that the fault's count met first, or
// nothing of the stop's at all) leaves the stop true. The bus's transcript tells which transfer the
// fault met, as the count cannot (a stream's blocks begin when the host's ring has room). What the
// other families' stops return is printed (a stop that failed may still have ended the run).
TEST_P(RemoteFaultWalk, OneFailedTransferOfAStopAtTheServerCostsAtMostTheBlockAfter)
{
    ASSERT_TRUE(measuresRight()) << lastWrong_;
    std::vector<RunKind> kinds {RunKind::Block};
    if (streams())
        kinds.push_back(RunKind::Stream);
    for (RunKind kind : kinds) {
        // A stream's event messages around its stop vary in number from one stop to the next: a
        // position is the stop's own when every one of a few recorded stops has it.
        std::optional<Counts> stop;
        for (int recording = 0; recording < kStopRecordings; ++recording) {
            const std::optional<Counts> one = recordStop(kind);
            ASSERT_TRUE(one) << "the served " << GetParam().name << " does not stop a " << runText(kind);
            if (!stop)
                stop = one;
            for (std::size_t k = 0; k < Kinds; ++k)
                (*stop)[k] = std::min((*stop)[k], (*one)[k]);
        }
        std::printf(
            "a %s stop of the served %s: %llu control, %llu bulk-out, %llu bulk-in, %llu interrupt-in "
            "transfers\n",
            runText(kind), GetParam().name, static_cast<unsigned long long>((*stop)[Control]),
            static_cast<unsigned long long>((*stop)[BulkOut]),
            static_cast<unsigned long long>((*stop)[BulkIn]),
            static_cast<unsigned long long>((*stop)[InterruptIn]));
        std::vector<Row> rows;
        for (std::size_t k : {Control, BulkOut, BulkIn, InterruptIn})
            for (uint64_t n = 1; n <= (*stop)[k]; ++n)
                rows.push_back(Row {k, n, false, false, {}, {}, {}, false, {}});
        for (std::size_t k : {BulkOut, BulkIn, InterruptIn})
            for (uint64_t n = 1; n <= (*stop)[k]; ++n)
                rows.push_back(Row {k, n, true, false, {}, {}, {}, false, {}});
        int beyond = 0;
        for (Row& row : rows) {
            const auto begun = Clock::now();
            bool stopped = false;
            walkStop(row, kind, stopped);
            const auto ms
                = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
            if (::testing::Test::HasFatalFailure())
                return;
            int wrong = 0;
            std::string blocks;
            for (Block b : row.blocks) {
                wrong += b == Block::Wrong ? 1 : 0;
                blocks += std::string(" ") + blockText(b);
            }
            std::printf("%s %s stop %-16s %5lld ms stop %s [%s]%s wrong %d:%s%s%s\n", GetParam().name,
                        runText(kind), row.name().c_str(), static_cast<long long>(ms),
                        stopped ? "true" : "false", row.met.empty() ? "met nothing" : row.met.c_str(),
                        !row.reached        ? " (fault not met: beyond the stop)"
                            : metAfterStop_ ? " (fault met after it)"
                                            : "",
                        wrong, blocks.c_str(), row.refusals.empty() ? "" : "; refused", row.refusals.c_str());
            if (fx2Stop_) {
                EXPECT_EQ(stopped, row.stopTaken)
                    << runText(kind) << " " << row.name() << ": the stop "
                    << (row.stopTaken ? "was taken by the instrument" : "command's exchange failed")
                    << "; the fault met: " << (row.met.empty() ? "nothing" : row.met);
            }
            const std::size_t n = row.blocks.size();
            if (wrong != 0)
                ADD_FAILURE() << runText(kind) << " " << row.name()
                              << ": a block or chunk reported whole holds wrong data: " << lastWrong_;
            else if (!row.reached)
                ++beyond;
            else if (row.blocks[n - 2] != Block::Right && row.blocks[n - 1] != Block::Right)
                ADD_FAILURE() << runText(kind) << " " << row.name()
                              << ": neither block after the stop is right";
            else if (row.blocks[n - 1] != Block::Right)
                ADD_FAILURE() << runText(kind) << " " << row.name() << ": the unit does not measure on";
        }
        std::printf(
            "%s %s stops: %zu rows (%d beyond the stop's transfers); %d blocks needed before a row to "
            "measure again; %d units replaced\n",
            GetParam().name, runText(kind), rows.size(), beyond, recoveriesNeeded_, renewed_);
        std::fflush(stdout);
    }
}

// A block whose record is complete at the server when the host's stop comes (the server holds its
// instruments' events back, so that the stop finds the record before the server has announced
// it): the stop is refused there, the run having ended, and the record announced ahead of the
// refusal. Here the stop fails with the run over and the record is readable, this run's and
// right, however late this process hands the server's messages on (the network library's seam;
// a busy machine does so by chance); the next block measures.
TEST_P(RemoteFaultWalk, ARecordCompleteWhenTheStopComesIsDeliveredWithTheRefusal)
{
    const double lags[] = {0.0, 0.05}; // s
    ASSERT_TRUE(measuresRight()) << lastWrong_;
    for (double lag : lags) {
        SCOPED_TRACE("messages handed on " + std::to_string(lag) + " s late");
        morvak_hw_oscilloscope_set_sample_rate(scope_, kSettings[1].rate);
        std::array<double, kLevels.size()> ranges {};
        for (uint16_t c = 0; c < channels_; ++c)
            ranges[c] = morvak_hw_oscilloscope_channel_set_range(scope_, c, kSettings[1].range);
        // The block before has been handled whole at the server (its count of held data readies
        // falls only after its message has gone): what is held from now on is this run's.
        ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
        ASSERT_TRUE(usbsim("hold on"));
        ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_)) << morvak_hw_get_last_status();
        ASSERT_TRUE(heldUntil([](uint64_t held) { return held >= 1; })) << "the block did not complete";
        ASSERT_EQ(morvak_nw_test_set_dispatch_delay(lag), MORVAK_NW_SUCCESS);
        const bool stopped = morvak_hw_oscilloscope_stop(scope_);
        ASSERT_EQ(morvak_nw_test_set_dispatch_delay(0.0), MORVAK_NW_SUCCESS);
        EXPECT_FALSE(stopped);
        EXPECT_FALSE(morvak_hw_oscilloscope_is_running(scope_));
        EXPECT_TRUE(morvak_hw_oscilloscope_is_data_ready(scope_))
            << "the record of the stopped run was dropped";
        ASSERT_TRUE(usbsim("hold off"));
        ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
        if (morvak_hw_oscilloscope_is_data_ready(scope_)) {
            const Block record = collect(ranges);
            EXPECT_EQ(record, Block::Right) << blockText(record) << ": " << lastWrong_;
        }
        // The next block or the one after is right.
        EXPECT_TRUE(measuresRight(2)) << lastWrong_;
    }
}

// A stream restarted on another range: a data ready of the stream the host has stopped, handled at the server
// after the next start has been answered (the server holds its instruments' events back until then), delivers
// nothing as the new stream's: every chunk of the new stream reads its inputs on the new range.
TEST_P(RemoteFaultWalk, AStreamDataReadyOfAnEndedRunHandledAtTheServerAfterTheNextStartCountsForNothing)
{
    constexpr int kChunksJudged = 4;
    ASSERT_TRUE(measuresRight()) << lastWrong_;
    if (!streams())
        GTEST_SKIP() << GetParam().name << " does not stream";
    streamMode(kSettings[0].range);
    // The block before has been handled whole at the server (its count of held data readies
    // falls only after its message has gone): what is held from now on is this run's.
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
    ASSERT_TRUE(usbsim("hold on"));
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_)) << morvak_hw_get_last_status();
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held >= 2; })) << "the stream sent no chunks";
    morvak_hw_oscilloscope_stop(scope_); // whatever it hands over is not judged
    const std::array<double, kLevels.size()> ranges = streamMode(kSettings[1].range);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope_)) << morvak_hw_get_last_status();
    ASSERT_TRUE(usbsim("hold off"));
    ASSERT_TRUE(heldUntil([](uint64_t held) { return held == 0; }));
    for (int chunk = 0; chunk < kChunksJudged; ++chunk) {
        const Block got = collect(ranges);
        EXPECT_EQ(got, Block::Right) << "chunk " << chunk << " of the new stream: " << blockText(got) << ": "
                                     << lastWrong_;
        if (got != Block::Right)
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RemoteFaultWalk, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace nvsrv_fault_walk_test
