// The server program's generator session in this process, over a local demo generator: requests
// are handed to it as the peer hands them, its frames read from the other end of a socket pair.
// Payloads are written here byte by byte from the message tables.
#include "instrument_session.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Received = MorvakNwPeer::PeerConnection::Received;
using MorvakNw::FrameKind;

// Handed to the demo device creation in SetUp and expected back as the product id at byte 8 of the
// description, so both uses must stay on the same constant.
constexpr uint32_t QJ6 = 22;

// A payload built field by field, little-endian.
class Payload {
public:
    // Each appender returns the object itself, so a message is written as one chain in wire order,
    // with no padding between fields.
    Payload& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Payload& u32(uint32_t v) { return put(v, 4); }
    Payload& u64(uint64_t v) { return put(v, 8); }
    // The bit pattern is kept as it is, so a NaN or an infinity reaches the session unchanged.
    Payload& f64(double v) { return put(std::bit_cast<uint64_t>(v), 8); }
    Payload& raw(const Bytes& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A chain ends in .bytes, which is copied out before the temporary Payload dies at the end of
    // the expression. Binding a reference to it instead would dangle.
    Bytes bytes;

private:
    // Writes the least significant byte first by shifting, whatever the byte order of the host:
    // 500 (0x1F4) in four bytes becomes F4 01 00 00. The size must not exceed 8, since a shift by
    // 64 or more is undefined.
    Payload& put(uint64_t v, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
};

// Reverse of Payload::put: it starts at the highest byte and shifts down to the lowest, so F4 01
// 00 00 gives 500. The checked at() throws on a reply that is too short, which fails the test
// instead of reading past the end.
uint64_t le(const Bytes& b, std::size_t at, int size)
{
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | b.at(at + std::size_t(i));
    return v;
}

// Gives each test a new demo generator and a session writing to one end of a socket pair, while
// the test reads the other end through client.
class GeneratorSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvak_hw_init();
        const uint32_t serial = morvak_hw_devicelist_create_demo_device(QJ6);
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        handle = morvak_hw_devicelistitem_open_generator(item);
        // The list item is needed only to open the generator; from here on the tests work with the
        // generator's own handle.
        morvak_hw_object_close(item);
        // A fatal failure in SetUp skips the test body, but TearDown still runs, then with session
        // and outbox possibly still null, which reset() accepts.
        ASSERT_NE(handle, 0u);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = std::make_shared<MorvakNwPeer::PeerConnection>(fds[1]);
        outbox = std::make_unique<Nvsrv::Outbox>(std::make_shared<MorvakNwPeer::PeerConnection>(fds[0]));
        // The session is made from the open handle and the outbox, so both have to outlive it.
        session = Nvsrv::makeGeneratorSession(handle, *outbox);
    }
    void TearDown() override
    {
        // Teardown runs against the order of SetUp: the session goes before the outbox it writes
        // to, then the generator handle is closed, and the library is shut down last.
        session.reset();
        outbox.reset();
        morvak_hw_object_close(handle);
        morvak_hw_fini();
    }

    // Hands the request to the session and returns its reply; pushes before it are kept.
    Received ask(uint16_t command, const Bytes& payload = {})
    {
        // The id is raised before use, so the first request carries 1 and no two requests of a
        // test share an id.
        const Received request {FrameKind::Request, command, ++m_id, payload};
        // A false return means the session does not take this command. The failure is only
        // recorded, because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(session->answer(request)) << std::hex << command;
        for (;;) {
            // The ten seconds apply to each frame, not to the whole wait. Running out of time
            // throws, which gtest reports as a failure of the test, so a missing reply cannot hang
            // the run.
            auto frame = client->receive(10s);
            if (!frame)
                throw std::runtime_error("no reply");
            // Pushes are set aside in arrival order, and a reply with another id is dropped while
            // the loop keeps waiting for its own.
            if (frame->kind == FrameKind::Unsolicited)
                pushes.push_back(*frame);
            else if (frame->id == m_id)
                return *frame;
        }
    }
    // Tests call this first, because the session pushes nothing until the client has asked for the
    // description.
    Bytes described()
    {
        const Received reply = ask(0x500);
        EXPECT_EQ(reply.kind, FrameKind::Reply);
        return reply.payload;
    }

    uint32_t handle = 0;
    std::shared_ptr<MorvakNwPeer::PeerConnection> client;
    std::unique_ptr<Nvsrv::Outbox> outbox;
    std::unique_ptr<Nvsrv::InstrumentSession> session;
    // Grows over all calls of ask(); a test that wants only the newest pushes has to clear it.
    std::vector<Received> pushes;

private:
    uint32_t m_id = 0;
};

TEST_F(GeneratorSessionTest, NothingIsPushedBeforeTheDescription)
{
    session->onEvent(6, 1); // a burst completed before the client knows its generator
    described();
    // ask() reads every frame up to the reply, so a push sent ahead of the description would
    // already be in the list here.
    EXPECT_TRUE(pushes.empty());
    session->onEvent(6, 7);
    session->onEvent(2, 0); // not a generator's event
    // This request serves to drain the socket: pushes written before its reply are collected on
    // the way to it.
    ask(0x521);
    std::vector<Bytes> events;
    // Other pushes, such as the range push 0x522, may be in the list too, so only event pushes are
    // compared.
    for (const Received& push : pushes)
        if (push.command == 0x300)
            events.push_back(push.payload);
    // The whole list is compared. The early event with value 1 must have been dropped rather than
    // queued, and event 2 must be absent.
    EXPECT_EQ(events, std::vector<Bytes> {Payload().u32(6).u32(7).bytes});
}

TEST_F(GeneratorSessionTest, TheDescriptionCarriesTheTwinOfTheInstrument)
{
    const Bytes reply = described();
    // Identity block first: its serial number and product id.
    EXPECT_EQ(le(reply, 4, 4), morvak_hw_device_get_serial_number(handle));
    EXPECT_EQ(le(reply, 8, 4), QJ6);
    // The Verify block closes the reply: kind, version, state as io 79, 76 and 77 give them.
    uint32_t kind = 0, version = 0, size = 0, length = 4;
    // length goes in as the capacity of the buffer, four bytes for each of these numbers.
    ASSERT_TRUE(morvak_hw_object_io(handle, 79, nullptr, 0, &kind, &length));
    ASSERT_TRUE(morvak_hw_object_io(handle, 76, nullptr, 0, &version, &length));
    // The size is asked first so that the buffer for the state can be allocated to fit.
    ASSERT_TRUE(morvak_hw_object_io(handle, 78, nullptr, 0, &size, &length));
    Bytes state(size);
    length = size;
    if (size != 0) {
        ASSERT_TRUE(morvak_hw_object_io(handle, 77, nullptr, 0, state.data(), &length));
    }
    // The leading length counts the three 4-byte fields and the state but not itself: a state of
    // 100 bytes gives 112, and a tail of 116 bytes in all.
    const Bytes tail = Payload().u32(12 + size).u32(kind).u32(version).u32(size).raw(state).bytes;
    // Must be fatal: with a shorter reply the iterator below would point before the start of the
    // buffer.
    ASSERT_GE(reply.size(), tail.size());
    // Comparing from the end avoids having to parse the blocks between the identity and the Verify
    // block.
    EXPECT_EQ(Bytes(reply.end() - std::ptrdiff_t(tail.size()), reply.end()), tail);
    EXPECT_EQ(kind, 8194u);
}

// Each question laid out as the client writes it, answered as the export of the same question
// answers it; questions the export refuses get an empty reply, malformed ones error 7.
TEST_F(GeneratorSessionTest, VerifyQuestionsAreAnsweredByTheExForms)
{
    described();
    const uint32_t h = handle;
    struct Case {
        const char* what;
        uint16_t command;
        Bytes payload;
        // A function rather than a stored value, so the export is called only in the loop, next to
        // the request it is compared with.
        std::function<Bytes()> expected;
    };
    const auto value = [](double v) { return Payload().f64(v).bytes; };
    const auto count = [](uint64_t v) { return Payload().u64(v).bytes; };
    const auto none = [] { return Bytes {}; };
    // The wire carries a signal type or mode as a bit number where the export takes the flag: type
    // 5 becomes 0x20, burst mode 10 becomes 0x400, frequency mode 1 becomes 2, and 255 stands for
    // no signal type. With auto ranging on, the export is given 0xFFFFFFFF in place of the range
    // index.
    const std::vector<Case> cases {
        {"amplitude, range 1", 0x501, Payload().f64(3.3).u8(0).u8(0).u32(1).f64(0.1).u8(0).bytes,
         [&] { return value(morvak_hw_generator_verify_amplitude_ex(h, 3.3, 0x01, 1, 0.1, 0)); }},
        {"amplitude, auto ranging", 0x501, Payload().f64(3.3).u8(2).u8(1).u32(0).f64(0.0).u8(1).bytes,
         [&] { return value(morvak_hw_generator_verify_amplitude_ex(h, 3.3, 0x04, 0xFFFFFFFF, 0.0, 1)); }},
        {"amplitude, no signal type", 0x501, Payload().f64(3.3).u8(255).u8(1).u32(0).f64(0.0).u8(0).bytes,
         none},
        {"frequency, sample frequency", 0x502, Payload().f64(12'345.678).u8(1).u8(5).u64(3000).f64(0).bytes,
         [&] { return value(morvak_hw_generator_verify_frequency_ex(h, 12'345.678, 2, 0x20, 3000, 0)); }},
        {"frequency, pulse", 0x502, Payload().f64(777.7).u8(0).u8(6).u64(0).f64(1e-4).bytes,
         [&] { return value(morvak_hw_generator_verify_frequency_ex(h, 777.7, 1, 0x40, 0, 1e-4)); }},
        {"offset", 0x503, Payload().f64(1.23).u8(3).f64(0.5).u8(0).bytes,
         [&] { return value(morvak_hw_generator_verify_offset_ex(h, 1.23, 0x08, 0.5, 0)); }},
        {"phase", 0x504, Payload().f64(0.123).u8(1).bytes,
         [&] { return value(morvak_hw_generator_verify_phase_ex(h, 0.123, 0x02)); }},
        {"symmetry", 0x505, Payload().f64(0.321).u8(2).bytes,
         [&] { return value(morvak_hw_generator_verify_symmetry_ex(h, 0.321, 0x04)); }},
        {"width", 0x513, Payload().f64(3e-5).u8(6).f64(1000).bytes,
         [&] { return value(morvak_hw_generator_verify_width_ex(h, 3e-5, 0x40, 1000)); }},
        {"leading edge", 0x519, Payload().f64(2e-8).u8(6).f64(1000).f64(0.5).f64(1e-4).f64(1e-8).bytes,
         [&] {
             return value(
                 morvak_hw_generator_verify_leading_edge_time_ex(h, 2e-8, 0x40, 1000, 0.5, 1e-4, 1e-8));
         }},
        {"trailing edge", 0x520, Payload().f64(3e-8).u8(6).f64(1000).f64(0.5).f64(1e-4).f64(1e-8).bytes,
         [&] {
             return value(
                 morvak_hw_generator_verify_trailing_edge_time_ex(h, 3e-8, 0x40, 1000, 0.5, 1e-4, 1e-8));
         }},
        {"data length", 0x506, Payload().u64(5000).u8(5).bytes,
         [&] { return count(morvak_hw_generator_verify_data_length_ex(h, 5000, 0x20)); }},
        {"data length 0: the least", 0x506, Payload().u64(0).u8(5).bytes,
         [&] {
             // A requested length of 0 is answered with the minimum for the signal type, so the
             // expected value comes from the limits export; the maximum is not needed and null is
             // passed for it.
             uint64_t least = 0;
             morvak_hw_generator_get_data_length_min_max_ex(h, 0x20, &least, nullptr);
             return count(least);
         }},
        {"data length of a type without", 0x506, Payload().u64(0).u8(0).bytes, none},
        {"burst segments", 0x514, Payload().u64(9).u8(10).u8(0).u8(0).f64(1000).u64(0).bytes,
         [&] {
             return count(morvak_hw_generator_verify_burst_segment_count_ex(h, 9, 0x400, 0x01, 1, 1000, 0));
         }},
    };
    for (const Case& c : cases) {
        const Received reply = ask(c.command, c.payload);
        EXPECT_EQ(reply.kind, FrameKind::Reply) << c.what;
        // Compared as bytes, so a real number must match the export to the last bit.
        EXPECT_EQ(reply.payload, c.expected()) << c.what;
        // Skips the questions whose expected reply is empty, where there are no eight bytes to
        // read.
        if (c.expected().size() == 8) {
            EXPECT_NE(le(reply.payload, 0, 8), 0u) << c.what; // a real answer, not a default
        }
    }
    // Every question is repeated one byte short. Those that got an empty reply above must now give
    // error 7 as well, so a malformed payload is told apart from a refused question.
    for (const Case& c : cases) {
        Bytes cut = c.payload;
        cut.pop_back();
        const Received reply = ask(c.command, cut);
        EXPECT_EQ(reply.kind, FrameKind::ErrorReply) << c.what;
        EXPECT_EQ(reply.errorCode, 7) << c.what;
    }
}

// A verify question carrying a real number that is not finite (NaN, an infinity) in any of its
// real fields is refused as the library's C boundary refuses it: an error reply "invalid value",
// never an answer.
TEST_F(GeneratorSessionTest, VerifyQuestionsCarryingANumberThatIsNotFiniteAreRefused)
{
    described();
    struct Question {
        const char* what;
        uint16_t command;
        Bytes payload;
        // Counted from the field widths: in the amplitude question the second real follows 8 + 1 +
        // 1 + 4 bytes, hence 14. Changing a payload means recounting these.
        std::vector<std::size_t> reals; // the offsets of its real fields
    };
    const std::vector<Question> questions {
        {"amplitude", 0x501, Payload().f64(3.3).u8(0).u8(0).u32(1).f64(0.1).u8(0).bytes, {0, 14}},
        {"frequency", 0x502, Payload().f64(777.7).u8(0).u8(6).u64(0).f64(1e-4).bytes, {0, 18}},
        {"offset", 0x503, Payload().f64(1.23).u8(3).f64(0.5).u8(0).bytes, {0, 9}},
        {"phase", 0x504, Payload().f64(0.123).u8(1).bytes, {0}},
        {"symmetry", 0x505, Payload().f64(0.321).u8(2).bytes, {0}},
        {"width", 0x513, Payload().f64(3e-5).u8(6).f64(1000).bytes, {0, 9}},
        {"leading edge",
         0x519,
         Payload().f64(2e-8).u8(6).f64(1000).f64(0.5).f64(1e-4).f64(1e-8).bytes,
         {0, 9, 17, 25, 33}},
        {"trailing edge",
         0x520,
         Payload().f64(3e-8).u8(6).f64(1000).f64(0.5).f64(1e-4).f64(1e-8).bytes,
         {0, 9, 17, 25, 33}},
        {"burst segments", 0x514, Payload().u64(9).u8(10).u8(0).u8(0).f64(1000).u64(0).bytes, {11}},
    };
    for (const Question& q : questions) {
        // The unchanged question must be answered first; otherwise the refusals below could have
        // another cause than the bad number.
        EXPECT_EQ(ask(q.command, q.payload).kind, FrameKind::Reply) << q.what;
        for (std::size_t at : q.reals)
            for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
                // A new copy each time, so exactly one field is bad per request.
                Bytes payload = q.payload;
                const Bytes value = Payload().f64(bad).bytes;
                // Overwrites eight bytes in place. The length stays right, so error 7 cannot come
                // from a short payload.
                std::copy(value.begin(), value.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
                const Received reply = ask(q.command, payload);
                EXPECT_EQ(reply.kind, FrameKind::ErrorReply) << q.what << " at " << at << ": " << bad;
                EXPECT_EQ(reply.errorCode, 7) << q.what << " at " << at << ": " << bad;
            }
    }
}

// The start message: [uint32 n][settings block] then one 6-byte setting per trigger input and output.
Bytes startMessage(uint8_t signalType, uint8_t frequencyMode, double frequency, double amplitude,
                   bool autoRanging, uint32_t rangeIndex, const Bytes& waveform, uint16_t inputs,
                   uint16_t outputs)
{
    Payload block;
    block.u64(1).u8(0).u8(1).u8(signalType).f64(amplitude).u8(autoRanging).u32(rangeIndex);
    // The fixed 0.2 and 0.4 are the offset and the symmetry that the start test reads back. The
    // waveform length is given in 16-bit codes, so 6000 bytes count as 3000.
    block.f64(frequency).u8(frequencyMode).f64(0.2).f64(0.0).f64(0.4).u64(waveform.size() / 2);
    // The byte count comes as well, directly ahead of the data; without a waveform both counts are
    // 0 and no data follows.
    block.u32(uint32_t(waveform.size())).raw(waveform);
    block.f64(1e-5).f64(1e-8).f64(1e-8).u64(0).u64(0);
    Payload message;
    // The prefix covers the settings block alone, not itself or the trigger settings: 109 without
    // a waveform, 6109 with 6000 bytes of one.
    message.u32(uint32_t(block.bytes.size())).raw(block.bytes);
    for (uint16_t i = 0; i < inputs + outputs; ++i)
        message.u32(2).u8(0).u8(255);
    return message.bytes;
}

TEST_F(GeneratorSessionTest, StartAppliesTheWholeSettingsBlockThroughTheSetters)
{
    described();
    // The message needs one setting per trigger input and output, so the counts are taken from the
    // device instead of being fixed here.
    const uint16_t inputs = morvak_hw_device_trigger_get_input_count(handle);
    const uint16_t outputs = morvak_hw_device_trigger_get_output_count(handle);
    double ranges[8] = {};
    // Three ranges make index 1 a middle one and guarantee that ranges[1], compared below, has
    // been filled in.
    ASSERT_GE(morvak_hw_generator_get_amplitude_ranges(handle, ranges, 8), 3u);

    // A square wave in the middle range.
    EXPECT_EQ(ask(0x507, startMessage(2, 0, 5000, 0.75, false, 1, {}, inputs, outputs)).kind,
              FrameKind::Reply);
    EXPECT_TRUE(morvak_hw_generator_is_running(handle));
    EXPECT_TRUE(morvak_hw_generator_get_output_enable(handle));
    EXPECT_EQ(morvak_hw_generator_get_signal_type(handle), uint32_t(MORVAK_HW_ST_SQUARE));
    EXPECT_DOUBLE_EQ(morvak_hw_generator_get_frequency(handle), 5000);
    EXPECT_DOUBLE_EQ(morvak_hw_generator_get_amplitude(handle), 0.75);
    EXPECT_DOUBLE_EQ(morvak_hw_generator_get_offset(handle), 0.2);
    EXPECT_DOUBLE_EQ(morvak_hw_generator_get_symmetry(handle), 0.4);
    EXPECT_FALSE(morvak_hw_generator_get_amplitude_auto_ranging(handle));
    // Exact equality is meant here: the active range is expected to be the very entry of the table
    // that index 1 selects.
    EXPECT_EQ(morvak_hw_generator_get_amplitude_range(handle), ranges[1]);
    // Stops the generator, so the second start below begins from a stopped one.
    EXPECT_EQ(ask(0x508).kind, FrameKind::Reply);
    EXPECT_FALSE(morvak_hw_generator_is_running(handle));

    // An arbitrary waveform of 3000 16-bit codes, played at its sample frequency.
    Bytes waveform;
    // Two bytes per code: the low one wraps at 256 and the high one runs from 0x80 to 0x8F. For i
    // = 300 they are 2C and 8C.
    for (int i = 0; i < 3000; ++i)
        waveform.push_back(uint8_t(i)), waveform.push_back(uint8_t(0x80 + i % 16));
    EXPECT_EQ(ask(0x507, startMessage(5, 1, 1e6, 1.0, true, 0, waveform, inputs, outputs)).kind,
              FrameKind::Reply);
    EXPECT_EQ(morvak_hw_generator_get_signal_type(handle), uint32_t(MORVAK_HW_ST_ARBITRARY));
    EXPECT_EQ(morvak_hw_generator_get_frequency_mode(handle), uint32_t(MORVAK_HW_FM_SAMPLE_FREQUENCY));
    EXPECT_EQ(morvak_hw_generator_get_data_length(handle), 3000u);
    EXPECT_TRUE(morvak_hw_generator_get_amplitude_auto_ranging(handle));

    // Trigger settings missing: malformed.
    Bytes cut = startMessage(2, 0, 5000, 0.75, false, 1, {}, inputs, outputs);
    // Each trigger setting takes six bytes, so dropping three leaves the last one half complete.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(ask(0x507, cut).errorCode, 7);
}

TEST_F(GeneratorSessionTest, SettersAnswerWithTheOutcomeOfTheExport)
{
    described();
    struct Case {
        const char* what;
        uint16_t command;
        Bytes payload;
        FrameKind kind;
        // 0 goes with a plain reply. Among the errors, 1 is a value the setter refuses and 7 a
        // payload whose length does not fit the command.
        int32_t code;
    };
    const std::vector<Case> cases {
        {"signal type triangle", 0x50A, {1}, FrameKind::Reply, 0},
        {"signal type none", 0x50A, {255}, FrameKind::ErrorReply, 1},
        {"frequency, signal frequency", 0x50C, Payload().u8(0).f64(2500).bytes, FrameKind::Reply, 0},
        {"amplitude", 0x50B, Payload().f64(0.5).bytes, FrameKind::Reply, 0},
        {"amplitude NaN", 0x50B, Payload().f64(std::nan("")).bytes, FrameKind::ErrorReply, 1},
        {"output on", 0x509, {1}, FrameKind::Reply, 0},
        {"arbitrary", 0x50A, {5}, FrameKind::Reply, 0},
        {"waveform of 1000 codes", 0x510, Bytes(2000, 0x80), FrameKind::Reply, 0},
        {"waveform of half a code", 0x510, Bytes(2001, 0x80), FrameKind::ErrorReply, 7},
        {"offset cut short", 0x50D, {0, 0, 0}, FrameKind::ErrorReply, 7},
    };
    // The cases run in order on one generator and build on each other: the arbitrary signal type
    // is set before the waveforms are sent.
    for (const Case& c : cases) {
        const Received reply = ask(c.command, c.payload);
        EXPECT_EQ(reply.kind, c.kind) << c.what;
        EXPECT_EQ(reply.errorCode, c.code) << c.what;
    }
    // The NaN came after 0.5 and the odd-sized waveform after the one of 1000 codes, so these two
    // values also show that a refused request leaves the earlier setting in place.
    EXPECT_DOUBLE_EQ(morvak_hw_generator_get_amplitude(handle), 0.5);
    EXPECT_EQ(morvak_hw_generator_get_data_length(handle), 1000u);
    // Called directly, since ask() would wait for a reply to a command the session turns down.
    EXPECT_FALSE(session->answer({FrameKind::Request, 0x400, 99, {}})); // not the generator's
}

// The client follows the active amplitude range only through the server's pushes: one per change,
// the first right after the description when the range is not the client's initial 0. (The output
// stays off: the demo instrument reports no range of its own while it plays.)
TEST_F(GeneratorSessionTest, EachChangeOfTheActiveRangeIsPushedOnce)
{
    described();
    double ranges[8] = {};
    ASSERT_GE(morvak_hw_generator_get_amplitude_ranges(handle, ranges, 8), 3u);
    ask(0x521);
    // Takes the range pushes and empties the list, so each call reports only what arrived since
    // the one before.
    const auto pushedRanges = [&] {
        std::vector<Bytes> found;
        for (const Received& push : pushes)
            if (push.command == 0x522)
                found.push_back(push.payload);
        pushes.clear();
        return found;
    };
    // A client assumes index 0 at the start, so a generator already in the lowest range needs no
    // push and any other range needs exactly one.
    const uint32_t first = morvak_hw_generator_get_amplitude_range(handle) == ranges[0] ? 0 : 1;
    EXPECT_EQ(pushedRanges().size(), first);
    struct Step {
        double amplitude;
        std::vector<Bytes> pushed;
    };
    // Each expectation depends on the range the previous step left active: 0.9 and 0.8 of
    // ranges[2] both fall in range 2, so the third step must push nothing.
    const std::vector<Step> steps {
        {ranges[0] / 2, {Payload().u32(0).bytes}},
        {ranges[2] * 0.9, {Payload().u32(2).bytes}},
        {ranges[2] * 0.8, {}},
        {ranges[0] / 3, {Payload().u32(0).bytes}},
    };
    for (const Step& step : steps) {
        ask(0x50B, Payload().f64(step.amplitude).bytes);
        // Whether a push goes out ahead of the setter's reply or of this one, it has been read by
        // the time this call returns.
        ask(0x521);
        // The full list is compared, so a push sent twice fails just as a missing one does.
        EXPECT_EQ(pushedRanges(), step.pushed) << step.amplitude;
    }
}

} // namespace
