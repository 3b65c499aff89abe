// The frame and DNS codecs of libmorvak-nw, byte for byte.
#include "dns.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace MorvakNw;

TEST(NwFrame, HeaderIsLittleEndianInItsDocumentedLayout)
{
    // The bytes within each field differ, so a swapped order would show. The error code has 16
    // bits but takes four bytes on the wire, the upper two zero.
    FrameHeader header;
    header.kind = FrameKind::ErrorReply;
    header.command = 0x040D;
    header.requestId = 0x01020304;
    header.errorCode = 0xBEEF;
    header.payloadLength = 0x10;
    uint8_t bytes[FRAME_HEADER_SIZE];
    encodeHeader(header, bytes);
    const std::vector<uint8_t> expected = {0x4D, 0x52, 0x56, 0x4B,  // "MRVK"
                                           0x01, 0x00,              // version 1
                                           0x03,                    // error reply
                                           0x0D, 0x04,              // command
                                           0x04, 0x03, 0x02, 0x01,  // request id
                                           0xEF, 0xBE, 0x00, 0x00,  // error code
                                           0x10, 0x00, 0x00, 0x00}; // payload length
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + FRAME_HEADER_SIZE), expected);
    FrameHeader decoded;
    // The cap is inclusive: a payload of 16 bytes passes a cap of 16 and is refused at 15.
    EXPECT_EQ(decodeHeader(bytes, 16, decoded), HeaderCheck::Ok);
    EXPECT_EQ(decoded.requestId, header.requestId);
    EXPECT_EQ(decodeHeader(bytes, 15, decoded), HeaderCheck::TooLong);
}

TEST(NwFrame, HeaderCheckRefusesEachBadField)
{
    struct Case {
        std::size_t offset;
        uint8_t value;
        HeaderCheck expected;
    };
    // The offsets follow the layout above: magic at 0, version at 4, kind at 6, error code at 13
    // to 16, payload length at 17 to 20. Bytes 15 and 16 are the error code's upper half, which
    // must be zero. A 1 in byte 20 makes the length 16 MiB, far over the cap of 1024.
    const Case cases[] = {{0, 0x00, HeaderCheck::BadMagic},      {4, 0x02, HeaderCheck::BadVersion},
                          {6, 0x00, HeaderCheck::BadKind},       {6, 0x05, HeaderCheck::BadKind},
                          {16, 0x80, HeaderCheck::BadErrorCode}, {15, 0x01, HeaderCheck::BadErrorCode},
                          {20, 0x01, HeaderCheck::TooLong}};
    for (const Case& c : cases) {
        uint8_t bytes[FRAME_HEADER_SIZE];
        // Each case starts from a fresh valid header, so the one byte changed is the only reason
        // to refuse it.
        encodeHeader(FrameHeader {}, bytes);
        bytes[c.offset] = c.value;
        FrameHeader decoded;
        EXPECT_EQ(decodeHeader(bytes, 1024, decoded), c.expected) << c.offset;
    }
}

TEST(NwFrame, ReaderAssemblesFramesFromAnyPieces)
{
    std::vector<uint8_t> stream;
    // The empty payload comes first: its frame must be ready with the last header byte, since no
    // payload byte follows to complete it.
    std::vector<std::vector<uint8_t>> payloads = {{}, {1}, std::vector<uint8_t>(300, 9), {4, 5}};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        FrameHeader header;
        header.kind = FrameKind::Reply;
        header.requestId = static_cast<uint32_t>(i + 1);
        header.payloadLength = static_cast<uint32_t>(payloads[i].size());
        const auto frame = encodeFrame(header, payloads[i]);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // A fixed seed cuts the stream the same way in each run, so a failure can be repeated. The
    // generator runs on across the rounds, which gives them different cuts.
    std::minstd_rand random(7);
    for (int round = 0; round < 50; ++round) {
        FrameReader reader(1024);
        std::vector<Frame> frames;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            // The place is asked for anew each turn, because a commit can move it on or end the
            // frame. A piece is bounded by that place, by what is left of the stream and by a
            // random 1 to 40 bytes, so a piece can end inside a header but does not span two
            // places.
            const auto want = reader.want();
            const std::size_t n
                = std::min<std::size_t>({want.size(), stream.size() - pos, 1 + random() % 40});
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, want.begin());
            pos += n;
            // A finished frame is taken at once, which readies the reader for the next header.
            if (reader.commit(n) == FrameReader::Result::FrameReady)
                frames.push_back(reader.take());
        }
        // The count must hold before the loop, which uses it to index the expected payloads.
        ASSERT_EQ(frames.size(), payloads.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].header.requestId, i + 1);
            EXPECT_EQ(std::vector<uint8_t>(frames[i].payload.begin(), frames[i].payload.end()), payloads[i]);
        }
    }
}

// A placer's parts take their bytes straight from the reads, whatever pieces the reads come in
// and however many places one read spans; the frame's own buffer gets the bytes between them. A
// placement that does not fit the frame is ignored, and one whose parts are dropped midway writes
// nothing more into them and still ends its frame.
TEST(NwFrame, PlacedPayloadGoesIntoItsPartsFromAnyPieces)
{
    // The payload pattern repeats only after 256 bytes, so a byte misplaced by less than that
    // differs from the one expected.
    constexpr std::size_t LENGTH = 600;
    std::vector<uint8_t> payload(LENGTH);
    for (std::size_t i = 0; i < LENGTH; ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 1);
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.payloadLength = LENGTH;
    const std::vector<uint8_t> stream = encodeFrame(header, payload);

    // In the first case the parts cover bytes 8 to 207 and 216 to 515, which leaves the frame 8 +
    // 8 + 84 = 100 bytes of its own. In the second the parts cover everything and leave it none.
    // The part at 500 with 101 bytes ends at 601, one past the payload.
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> parts; // offset, size
        std::size_t length;                                     // the placement's claim
        bool placed;
        std::size_t dropAfter; // payload bytes after which the parts are dropped (LENGTH: never)
    } cases[] = {
        {"gaps around two parts", {{8, 200}, {216, 300}}, LENGTH, true, LENGTH},
        {"parts from the first to the last byte", {{0, 100}, {100, 500}}, LENGTH, true, LENGTH},
        {"dropped inside the first part", {{8, 200}, {216, 300}}, LENGTH, true, 50},
        {"dropped between the parts", {{8, 200}, {216, 300}}, LENGTH, true, 210},
        {"overlapping parts", {{8, 200}, {100, 300}}, LENGTH, false, LENGTH},
        {"parts in reverse order", {{216, 300}, {8, 200}}, LENGTH, false, LENGTH},
        {"a part beyond the payload", {{8, 200}, {500, 101}}, LENGTH, false, LENGTH},
        {"an empty part", {{8, 0}}, LENGTH, false, LENGTH},
    };
    std::minstd_rand random(11);
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::vector<uint8_t>> memory;
            std::vector<PayloadPart> parts;
            for (const auto& [offset, size] : c.parts) {
                // 0xEE marks memory not written to. An empty part still gets one byte, so that it
                // has a real address and is refused for its size alone. The addresses stay good
                // while the outer vector grows, because moving an inner vector keeps its buffer.
                memory.emplace_back(std::max<std::size_t>(size, 1), 0xEE);
                parts.push_back({offset, size, memory.back().data()});
            }
            FrameReader reader(1024);
            int asked = 0;
            // The placer returns only a view of the parts, so they and their memory must outlive
            // the reading of the frame.
            reader.setPlacer([&](const FrameHeader& h) {
                ++asked;
                EXPECT_EQ(h.payloadLength, LENGTH);
                return std::span<const PayloadPart>(parts);
            });
            std::size_t pos = 0;
            std::optional<Frame> frame;
            while (pos < stream.size() && !frame) {
                // Once the drop point is passed this runs on each further turn, so dropping must
                // bear repeating. With LENGTH as the drop point it does not run, since the stream
                // ends there.
                if (pos >= FRAME_HEADER_SIZE + c.dropAfter)
                    reader.dropParts();
                std::span<uint8_t> pieces[4];
                const std::size_t count = reader.wantPieces(pieces);
                ASSERT_GT(count, 0u) << c.name;
                // One read of up to 90 bytes, spread over the places as a scattered read is.
                std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + random() % 90);
                // A read is cut to end exactly at the drop point, so that the checks below know to
                // the byte what went into the parts. With a drop after 50 bytes the point is
                // stream offset 71, and a read starting at 60 takes at most 11 bytes.
                if (pos < FRAME_HEADER_SIZE + c.dropAfter)
                    n = std::min(n, FRAME_HEADER_SIZE + c.dropAfter - pos);
                std::size_t done = 0;
                // The places are filled in order, each before the next. When they hold less than
                // the read, only what fitted is committed and the rest comes in the next turn.
                for (std::size_t i = 0; i < count && done < n; ++i) {
                    const std::size_t take = std::min(pieces[i].size(), n - done);
                    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos + done), take,
                                pieces[i].begin());
                    done += take;
                }
                pos += done;
                const auto result = reader.commit(done);
                ASSERT_NE(result, FrameReader::Result::Error) << c.name;
                if (result == FrameReader::Result::FrameReady)
                    frame = reader.take();
            }
            ASSERT_TRUE(frame) << c.name;
            // The placer is asked once for the frame, however many pieces its header came in and
            // whether or not its answer is used.
            EXPECT_EQ(asked, 1) << c.name;
            EXPECT_EQ(frame->placed, c.placed) << c.name;
            const std::vector<uint8_t> own(frame->payload.begin(), frame->payload.end());
            // A refused placement must leave no trace: the whole payload is in the frame's own
            // buffer and the memory still holds its marks.
            if (!c.placed) {
                EXPECT_EQ(own, payload) << c.name;
                for (const auto& m : memory)
                    EXPECT_EQ(m, std::vector<uint8_t>(m.size(), 0xEE)) << c.name;
                continue;
            }
            // The frame's own bytes are the payload without the parts.
            std::vector<uint8_t> rest;
            // Walks the gaps between the parts, which relies on their ascending order; the
            // accepted cases have it. The result is the same after a drop: bytes meant for a
            // dropped part are discarded and do not go to the frame. Dropped after 50 bytes, the
            // frame still owns 100 bytes and is still marked as placed.
            std::size_t at = 0;
            for (const PayloadPart& part : parts) {
                rest.insert(rest.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                            payload.begin() + static_cast<std::ptrdiff_t>(part.offset));
                at = part.offset + part.size;
            }
            rest.insert(rest.end(), payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
            EXPECT_EQ(own, rest) << c.name;
            // Each part holds the payload's bytes up to where it was dropped, and nothing after.
            for (std::size_t i = 0; i < parts.size(); ++i)
                for (std::size_t k = 0; k < parts[i].size; ++k) {
                    // Dropped after 50, the first part holds payload bytes 8 to 49 and keeps its
                    // marks from there on. Dropped after 210, the first part is full and the
                    // second untouched.
                    const std::size_t offset = parts[i].offset + k;
                    const uint8_t expected = offset < c.dropAfter ? payload[offset] : 0xEE;
                    ASSERT_EQ(memory[i][k], expected) << c.name << " part " << i << " byte " << k;
                }
        }
    }
}

// What a reader can take before it has more to do than take bytes: the rest of the header, then
// in a payload the bytes up to where its buffer takes the whole length, then the rest. Fed exactly
// that much each time (as the transport's reader is woken), it grows its buffer within the same
// bound as when fed piece by piece, and the frame arrives whole.
TEST(NwFrame, ReaderSaysHowManyBytesItTakesBeforeItsBufferIsWhole)
{
    // The waits fit the bound checked in feed, four times the bytes arrived. For 2048 KiB, 512 KiB
    // arrived allow a buffer of the whole length. For 3072 KiB they would allow only 2048, so the
    // wait lasts until 1024 KiB. A payload of 1000 bytes has its whole buffer from the start and
    // needs one wait.
    constexpr std::size_t KiB = 1024;
    struct Case {
        uint32_t length;
        std::vector<std::size_t> waits; // after the header
    } cases[] = {
        {2048 * KiB, {512 * KiB, 1536 * KiB}},
        {3072 * KiB, {1024 * KiB, 2048 * KiB}},
        {100 * KiB, {64 * KiB, 36 * KiB}},
        {1000, {1000}},
    };
    for (const Case& c : cases) {
        FrameHeader header;
        header.payloadLength = c.length;
        std::vector<uint8_t> payload(c.length);
        // The second term shifts the pattern every 1000 bytes, so that a block copied to a wrong
        // place shows even when it is off by a multiple of 256.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 11 + i / 1000);
        const std::vector<uint8_t> stream = encodeFrame(header, payload);
        FrameReader reader(DEFAULT_FRAME_CAP);
        std::size_t pos = 0;
        // Takes `n` bytes of the stream through want() and commit(), as the socket hands them over.
        auto feed = [&](std::size_t n) {
            FrameReader::Result result = FrameReader::Result::NeedMore;
            // The reader may offer less room than n, so this goes on until all n bytes are in; the
            // result is that of the last commit.
            while (n > 0) {
                const auto want = reader.want();
                const std::size_t piece = std::min(n, want.size());
                EXPECT_GT(piece, 0u) << c.length;
                // The expectation above does not stop the test, and an empty place would keep this
                // loop running for ever.
                if (piece == 0)
                    break;
                std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), piece, want.begin());
                pos += piece;
                n -= piece;
                result = reader.commit(piece);
                // Only payload bytes count as arrived. Within the header the subtraction would
                // wrap, so it counts as 0 there.
                const std::size_t arrived = pos > FRAME_HEADER_SIZE ? pos - FRAME_HEADER_SIZE : 0;
                // Memory follows the bytes that have arrived, not the length the header announces.
                EXPECT_LE(reader.heldBytes(), std::max(FRAME_GROWTH_START, 4 * arrived)) << c.length;
            }
            return result;
        };
        EXPECT_EQ(reader.bytesBeforeWork(), FRAME_HEADER_SIZE);
        feed(5);
        EXPECT_EQ(reader.bytesBeforeWork(), FRAME_HEADER_SIZE - 5);
        feed(FRAME_HEADER_SIZE - 5);
        std::vector<std::size_t> waits;
        FrameReader::Result result = FrameReader::Result::NeedMore;
        // The limit of 10 ends the loop should the reader ask for 0 bytes without having a frame
        // ready.
        while (result == FrameReader::Result::NeedMore && waits.size() < 10) {
            waits.push_back(reader.bytesBeforeWork());
            result = feed(waits.back());
            // After a wait that does not finish the frame, the buffer must have its whole length,
            // so that a single further wait is left.
            if (result == FrameReader::Result::NeedMore) {
                EXPECT_EQ(reader.heldBytes(), c.length) << c.length;
            }
        }
        EXPECT_EQ(waits, c.waits) << c.length;
        ASSERT_EQ(result, FrameReader::Result::FrameReady) << c.length;
        // A finished frame leaves nothing to wait for until it is taken; after that the reader
        // waits for a whole header again.
        EXPECT_EQ(reader.bytesBeforeWork(), 0u);
        const Frame frame = reader.take();
        EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), payload.begin(), payload.end()))
            << c.length;
        EXPECT_EQ(reader.bytesBeforeWork(), FRAME_HEADER_SIZE);
    }
}

TEST(NwFrame, ReaderAllocatesNothingForARefusedHeader)
{
    FrameHeader header;
    // The largest length the field can hold, well over the cap.
    header.payloadLength = 0xFFFFFFFFu;
    uint8_t bytes[FRAME_HEADER_SIZE];
    encodeHeader(header, bytes);
    FrameReader reader(DEFAULT_FRAME_CAP);
    auto want = reader.want();
    std::copy_n(bytes, FRAME_HEADER_SIZE, want.begin());
    EXPECT_EQ(reader.commit(FRAME_HEADER_SIZE), FrameReader::Result::Error);
    EXPECT_EQ(reader.error(), HeaderCheck::TooLong);
    // After an error the reader offers no place at all, so a caller has nowhere to put further
    // bytes.
    EXPECT_TRUE(reader.want().empty());
}

namespace {
// Takes ints, so that computed offsets can stand in a braced list beside characters and numbers
// without a narrowing error; each is cut to one byte.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}
} // namespace

TEST(NwDns, DecodesCompressedAnswerOfEachType)
{
    // An answer to "_nvsrv._tcp.local" PTR with SRV, TXT and A, names compressed.
    std::vector<uint8_t> m = bytesOf({0x00, 0x00, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 3});
    // A compressed name ends in a pointer: 0xC0 and an offset from the start of the message. The
    // offsets used here are below 256, so the second byte holds them whole.
    const std::size_t service = m.size(); // offset 12
    for (int v : std::initializer_list<int> {6, '_', 'n', 'v', 's', 'r', 'v', 4, '_', 't', 'c', 'p', 5, 'l',
                                             'o', 'c', 'a', 'l', 0})
        m.push_back(static_cast<uint8_t>(v));
    const auto append = [&m](std::initializer_list<int> v) {
        for (int b : v)
            m.push_back(static_cast<uint8_t>(b));
    };
    append({0, 12, 0, 1, 0, 0, 0, 120, 0, 5}); // PTR, TTL 120, rdlength 5
    // The instance name starts at offset 41, inside the PTR's data: a label of 3 bytes and a
    // pointer of 2 make its length of 5. The records below point back to it for their own names.
    const std::size_t instance = m.size();
    append({2, 'S', '1', 0xC0, static_cast<int>(service)});
    append({0xC0, static_cast<int>(instance), 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 13}); // SRV, cache flush
    // Priority, weight and port take 6 bytes, the label "host" 5 and the pointer 2, 13 in all. The
    // port bytes 0x13 0x88 are 5000. The pointer skips the 7 bytes of "_nvsrv" and the 5 of "_tcp"
    // and lands on "local".
    append({0, 0, 0, 0, 0x13, 0x88, 4, 'h', 'o', 's', 't', 0xC0, static_cast<int>(service) + 12});
    append({0xC0, static_cast<int>(instance), 0, 16, 0, 1, 0, 0, 0, 120, 0, 4, 3, 'a', '=', 'b'}); // TXT
    append({4, 'h', 'o', 's', 't', 0xC0, static_cast<int>(service) + 12, 0, 1, 0, 1, 0, 0, 0, 120,
            0, 4,   127, 0,   0,   1});

    const auto decoded = Dns::decode(m);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->answers.size(), 1u);
    ASSERT_EQ(decoded->additionals.size(), 3u);
    EXPECT_EQ(Dns::nameToText(decoded->answers[0].name), "_nvsrv._tcp.local");
    EXPECT_EQ(Dns::nameToText(decoded->answers[0].target), "S1._nvsrv._tcp.local");
    const Dns::Record& srv = decoded->additionals[0];
    // The cache flush bit stays in the class as read, so code that compares classes has to mask
    // it.
    EXPECT_EQ(srv.cls, 0x8001);
    EXPECT_EQ(srv.port, 5000);
    EXPECT_EQ(Dns::nameToText(srv.target), "host.local");
    EXPECT_EQ(decoded->additionals[1].texts, std::vector<std::string> {"a=b"});
    EXPECT_EQ(decoded->additionals[2].ipv4, (std::array<uint8_t, 4> {127, 0, 0, 1}));

    // Written again (uncompressed) it decodes to the same message.
    const auto encoded = Dns::encode(*decoded);
    ASSERT_TRUE(encoded);
    // The messages are compared and not the bytes, which differ because the names are now written
    // in full.
    EXPECT_EQ(Dns::decode(*encoded), decoded);
}

TEST(NwDns, RefusesLoopsOverlongNamesAndBadLengths)
{
    const std::vector<uint8_t> header = bytesOf({0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    // Puts a name at offset 12, right after the header, and adds type PTR and class IN, so that
    // only the name decides. The first check below shows that a good name passes.
    const auto withQuestion = [&](const std::vector<uint8_t>& name) {
        std::vector<uint8_t> m = header;
        m.insert(m.end(), name.begin(), name.end());
        for (int v : {0, 12, 0, 1})
            m.push_back(static_cast<uint8_t>(v));
        return m;
    };
    EXPECT_TRUE(Dns::decode(withQuestion(bytesOf({1, 'a', 0}))));
    EXPECT_FALSE(Dns::decode(withQuestion(bytesOf({0xC0, 12}))));         // points at itself
    EXPECT_FALSE(Dns::decode(withQuestion(bytesOf({1, 'a', 0xC0, 14})))); // points forwards
    EXPECT_FALSE(Dns::decode(withQuestion(bytesOf({0x40, 'a', 0}))));     // reserved label type
    // The label of 5 takes the bytes 'a', 0, 0, 12, 0, type and class included, and the 1 left
    // over then announces a label with nothing behind it.
    EXPECT_FALSE(Dns::decode(withQuestion(bytesOf({5, 'a', 0}))));        // label past the end

    std::vector<uint8_t> longName; // 4 labels of 63: 257 bytes in wire form
    for (int i = 0; i < 4; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.push_back(0);
    // Four times 64 bytes and the closing zero make 257, over the limit of 255 for a name.
    EXPECT_FALSE(Dns::decode(withQuestion(longName)));
    longName.erase(longName.begin(), longName.begin() + 3); // 254 bytes: 3 labels of 63 + one of 60
    // The erased bytes were the first length byte and two letters. The letter now in front becomes
    // the length byte for the 60 letters that remain of its label.
    longName[0] = 60;
    EXPECT_TRUE(Dns::decode(withQuestion(longName)));

    // A record whose data runs past its length, and one of an A record with 5 bytes.
    std::vector<uint8_t> record
        = bytesOf({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0});
    // The record's length says 2, but the name in it takes 3 bytes. The third is there in the
    // message, so only a check against the record's own length refuses it.
    EXPECT_FALSE(Dns::decode(record));
    record = bytesOf({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5});
    EXPECT_FALSE(Dns::decode(record));
    // Counts that promise more than is there.
    EXPECT_FALSE(Dns::decode(bytesOf({0, 0, 0x84, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})));
}

TEST(NwDns, EncoderRefusesWhatCannotBeWritten)
{
    Dns::Message m;
    // A label holds at most 63 bytes: its length byte uses the upper two bits to tell labels from
    // pointers.
    m.questions.push_back({Dns::Name {std::string(64, 'a')}, Dns::TYPE_PTR, Dns::CLASS_IN});
    EXPECT_FALSE(Dns::encode(m));
    // An empty label would be written as a zero byte, which is the mark that ends a name.
    m.questions[0].name = Dns::Name {""};
    EXPECT_FALSE(Dns::encode(m));
}
