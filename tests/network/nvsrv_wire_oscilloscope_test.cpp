// The server program's oscilloscope payloads where the end-to-end road cannot reach them: bit sets
// in their wire order, and settings and questions that end early or are laid out wrongly.
#include "wire_oscilloscope.h"

#include <gtest/gtest.h>

namespace {

using namespace Nvsrv::Wire;

TEST(PeerOscilloscopePayloads, BitSetsCarryTheirCountAndTheFirstBitInTheTopOfTheFirstByte)
{
    // Ten bits take a count of 10 in four bytes, then two bytes of bits. Bit 0 is the top bit of
    // the first byte, 0x80; bit 9 is the second bit of the second byte, 0x40. The six bits left
    // over are padding, and reading must consume them too.
    std::vector<bool> bits(10, false);
    bits[0] = true;
    bits[9] = true;
    Writer out;
    out.bits(bits);
    EXPECT_EQ(out.bytes(), (Bytes {10, 0, 0, 0, 0x80, 0x40}));
    Reader in(out.bytes());
    EXPECT_EQ(in.bits(), bits);
    EXPECT_EQ(in.remaining(), 0u);
    // A count whose bytes are missing.
    const Bytes cut {10, 0, 0, 0, 0x80};
    // Ten bits need two bytes, and only one follows the count.
    Reader short_(cut);
    EXPECT_THROW(short_.bits(), ShortPayload);
}

// A settings message for `channels` channels, each channel block `channelBytes` long, and
// `elements` trigger elements of the given length.
Bytes settingsMessage(int channels, uint32_t channelBytes, int elements, uint32_t elementLength)
{
    // The contents are all zero, so a message is refused for its lengths and counts, not for a
    // value in it.
    Writer message;
    message.blob(Bytes(4 + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 8 + 8 + 1, 0));
    for (int c = 0; c < channels; ++c)
        message.blob(Bytes(channelBytes, 0));
    for (int i = 0; i < elements; ++i) {
        message.u32(elementLength);
        message.raw(Bytes(elementLength, 0));
    }
    return message.take();
}

TEST(PeerOscilloscopePayloads, SettingsAreReadForTheInstrumentsOwnChannelsAndTriggerPorts)
{
    // One channel block comes to 69 bytes.
    constexpr uint32_t CHANNEL = 1 + 1 + 8 + 1 + 1 + 4 * 8 + 1 + 3 * 8;
    struct Case {
        const char* what;
        Bytes message;
        bool read;
    };
    // The instrument has two channels and three trigger elements (two inputs and one output) of 2
    // bytes each. Each refused case changes one of these figures.
    const std::vector<Case> cases {
        {"as the instrument has them", settingsMessage(2, CHANNEL, 3, 2), true},
        {"more trigger elements: the rest is not read", settingsMessage(2, CHANNEL, 5, 2), true},
        {"a channel too many", settingsMessage(3, CHANNEL, 3, 2), false},
        {"a channel missing", settingsMessage(1, CHANNEL, 3, 2), false},
        {"a channel block cut short", settingsMessage(2, CHANNEL - 1, 3, 2), false},
        {"a trigger element missing", settingsMessage(2, CHANNEL, 2, 2), false},
        {"a trigger element of another length", settingsMessage(2, CHANNEL, 3, 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read) {
            const Scope::Settings settings = Scope::readSettings(c.message, 2, 2, 1);
            EXPECT_EQ(settings.channels.size(), 2u);
            EXPECT_EQ(settings.inputs.size(), 2u);
            EXPECT_EQ(settings.outputs.size(), 1u);
        } else {
            // ShortPayload stands for a wrong layout too: an element of 3 bytes is refused
            // although no byte is missing.
            EXPECT_THROW(Scope::readSettings(c.message, 2, 2, 1), ShortPayload);
        }
    }
}

TEST(PeerOscilloscopePayloads, ADataRequestNamesOneChannelPerBufferEvenWithFewerBits)
{
    // Four buffers but only two bits: the channels without a bit read as not wanted.
    Writer request;
    request.u32(5);
    request.u32(7);
    request.u16(4);
    request.bits({true, false});
    const Scope::DataRequest read = Scope::readDataRequest(request.bytes());
    EXPECT_EQ(read.start, 5u);
    EXPECT_EQ(read.count, 7u);
    EXPECT_EQ(read.wanted, (std::vector<bool> {true, false, false, false}));
}

TEST(PeerOscilloscopePayloads, ARatesQuestionWhoseCountRunsPastItsEndIsRefusedBeforeItIsRead)
{
    // The count promises 268,435,456 rates, 2 GiB at 8 bytes each, and one rate follows. The count
    // has to be held against the bytes left before anything is sized by it.
    Writer question;
    question.u32(0x10000000);
    question.f64(1.0);
    EXPECT_THROW(Scope::readVerifyQuestion(Scope::VERIFY_SAMPLE_RATES, question.bytes()), ShortPayload);
    EXPECT_THROW(Scope::readVerifyQuestion(Scope::INFORMATION, {}), ShortPayload);
}

} // namespace
