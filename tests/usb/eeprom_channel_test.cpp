// EEPROM blocks and signed images over the simulated controller channels, with contents the
// fixture encoder signed under the library's own key: the transfers of each reader and writer,
// write and read back, and short reads, read-back mismatches, foreign signatures and removals;
// the image checks beside another thread's install (also under TSan).
#include "core/formats/byteorder.h"
#include "core/formats/decompress.h"
#include "eepromfixtures.h"
#include "simfixture.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"
#include "usb/fx3.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a small tree with the serial, its terminating zero included, and a payload with a fixed
// pattern. Byte i is i * 13 + 1 modulo 256, giving 1, 14, 27 and so on; byte 20 is 261, stored as
// 5. Equal arguments give equal trees, so tests can compare serialized bytes.
std::unique_ptr<IffChunk> makeTree(const char* serial, uint32_t payloadBytes)
{
    auto root = std::make_unique<IffChunk>(IffChunk::RIFF, IffChunk::makeId("EEPR"));
    root->setChunkData(IffChunk::makeId("EIDT"), serial, static_cast<uint32_t>(std::strlen(serial) + 1));
    Bytes payload(payloadBytes);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 13 + 1);
    root->setChunkData(IffChunk::makeId("CALB"), payload.data(), payloadBytes);
    return root;
}

Bytes treeBytes(const IffChunk& tree)
{
    return Fixtures::serializeChunkTree(tree);
}

// The tree a reader returned, in byte form; empty for an empty result.
Bytes decoded(const std::shared_ptr<EepromIFF>& iff)
{
    return iff ? treeBytes(*iff->getRoot()) : Bytes {};
}

// Runs the simulator on a manual clock and routes the library's USB sleeps to it, so waits and
// retries advance simulated time instead of holding up the test.
class EepromChannelTest : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        setUsbSleeper([this](std::chrono::microseconds d) { clock->advance(d); });
    }
    void TearDown() override
    {
        // The installed sleeper captures this fixture, so it is removed before the fixture and its
        // clock go away.
        setUsbSleeper({});
        SimUsbTest::TearDown();
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
};

// ---- FX2 data block ----

class Fx2Eeprom : public EepromChannelTest {
protected:
    struct Board {
        std::shared_ptr<UsbSim::SimDevice> device;
        std::shared_ptr<FX2> fx;
        size_t mark = 0; // transfers before the ones a test looks at
        void markNow() { mark = device->transcript().size(); }
        std::vector<UsbSim::TranscriptEntry> entries() const
        {
            auto all = device->transcript().entries();
            return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
        }
    };
    // A fresh fx2test running its firmware with the block stored at address 9 (`prepare` then
    // adjusts the board), its transfers so far marked.
    Board open(const Bytes& block, const std::function<void(UsbSim::Fx2Firmware&)>& prepare = {})
    {
        // Each call plugs in a board with a new serial, so one test can open several in a loop.
        // The block is stored before the channel is opened, and it must fit between address 9 and
        // the end of the EEPROM, as the copy does not check.
        Board b;
        b.device = bus->find(bootFx2(plug("fx2test", ++serial)));
        b.device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) {
            std::copy(block.begin(), block.end(), fw.board().eeprom().bytes().begin() + 9);
            if (prepare)
                prepare(fw);
        });
        b.fx = std::make_shared<FX2>(USBIO::open(entryOf(b.device->id())));
        // Set last, so the transfers of booting and of opening the channel are not counted in what
        // a test examines.
        b.markNow();
        return b;
    }
    // Takes the contents straight from the board model rather than through the channel, so a check
    // of what was stored does not depend on the reader under test.
    static Bytes eeprom(const Board& b)
    {
        Bytes bytes;
        b.device->withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& fw) { bytes = fw.board().eeprom().bytes(); });
        return bytes;
    }
    // {endpoint (0x80 set: read from it), the first 64 bytes moved} of each transfer.
    static std::vector<std::pair<uint8_t, Bytes>> transfers(const Board& b)
    {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (const auto& e : b.entries())
            out.emplace_back(e.endpoint, e.prefix);
        return out;
    }
    // Counts the read commands alone: bulk transfers out on endpoint 1 that begin with opcode 1.
    // Write commands begin with 2 and are left out, as are data and status transfers.
    static size_t blockReads(const Board& b)
    {
        size_t n = 0;
        for (const auto& e : b.entries())
            n += e.kind == UsbSim::TransferKind::BulkOut && e.endpoint == 0x01 && !e.prefix.empty()
                && e.prefix[0] == 1;
        return n;
    }

    uint32_t serial = 100;
    // `tree` must stay declared before `block`, whose initializer dereferences it; members are
    // initialized in declaration order.
    std::unique_ptr<IffChunk> tree = makeTree("QJ6-0042", 300);
    Bytes block = Fixtures::makeFx2EepromBlock(*tree, 11);
};

TEST_F(Fx2Eeprom, ReadsTheBlockWithTwoOpcodeReadsAndDecodesIt)
{
    ASSERT_FALSE(block.empty());
    Board b = open(block);
    const uint32_t size = static_cast<uint32_t>(block.size());
    EXPECT_EQ(decoded(readEepromIFF(b.fx)), treeBytes(*tree));

    const auto seen = transfers(b);
    ASSERT_EQ(seen.size(), 6u);
    using T = std::pair<uint8_t, Bytes>;
    // A read command is the opcode, the address and the length, high byte first: {1, 0, 9, 0, 8}
    // asks for 8 bytes at address 9. The data then arrives on 0x88 and the opcode with a zero
    // status on 0x81.
    EXPECT_EQ(seen[0], T(0x01, {1, 0, 9, 0, 8}));
    EXPECT_EQ(seen[1], T(0x88, Bytes(block.begin(), block.begin() + 8)));
    EXPECT_EQ(seen[2], T(0x81, {1, 0}));
    // The second read starts at address 9 again and covers the full size learned from the header,
    // with the 8 header bytes included.
    EXPECT_EQ(seen[3], T(0x01, {1, 0, 9, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}));
    // The transcript keeps only the first 64 bytes of a transfer, so this longer one is compared
    // by its length and CRC.
    const auto whole = b.entries()[4];
    EXPECT_EQ(whole.actual, size);
    EXPECT_EQ(whole.crc, UsbSim::crc32(block.data(), block.size()))
        << "the header again, then the cipher text";
    EXPECT_EQ(seen[5], T(0x81, {1, 0}));

    // With the event pipe on the same block comes through aligned I2C pages.
    ASSERT_TRUE(b.fx->enableEventEndpoint());
    EXPECT_EQ(decoded(readEepromIFF(b.fx)), treeBytes(*tree));
    EXPECT_EQ(decoded(readEepromIFFAt(b.fx, 9, static_cast<uint16_t>(size))), treeBytes(*tree));
    // The limit applies to the whole block including its header, so a limit one byte short is
    // enough to refuse it.
    EXPECT_EQ(readEepromIFFAt(b.fx, 9, static_cast<uint16_t>(size - 1)), nullptr) << "above the limit";
}

TEST_F(Fx2Eeprom, FailuresGiveAnEmptyResult)
{
    Bytes tampered = block;
    tampered[40] ^= 0x10; // cipher text changed, checksum recomputed
    // The checksum fills the first four bytes and covers everything after them, the size field
    // too. With it made valid again, the block has to be refused because of its contents.
    writeLE32(tampered.data(), crc32Mpeg2(tampered.data() + 4, static_cast<uint32_t>(tampered.size() - 4)));
    Bytes badChecksum = block;
    badChecksum[1] ^= 0x01;
    Bytes oversize = block;
    // The size field is at offset 4. 4097 is one more than the largest size accepted and 7 is less
    // than the 8-byte header, so both are refused before a second read is sent.
    writeLE32(oversize.data() + 4, 4097);
    Bytes undersize = block;
    writeLE32(undersize.data() + 4, 7);

    // The number of reads shows how far the reader got: 1 means it stopped at the header, 2 that
    // it fetched the whole block and then refused it. The fault arrays are indexed by opcode, so
    // index 1 hits the header read first.
    struct Row {
        const char* name;
        Bytes stored;
        std::function<void(UsbSim::Fx2Firmware&)> fault;
        size_t reads; // opcode-1 reads sent
    } rows[] = {
        {"size field 4097", oversize, {}, 1},
        {"size field 7", undersize, {}, 1},
        {"checksum", badChecksum, {}, 2},
        {"cipher byte changed", tampered, {}, 2},
        {"signed with 65537",
         Fixtures::makeFx2EepromBlock(*tree, 11, EepromBlockChecksum::Mpeg2, "10001"),
         {},
         2},
        {"zlib checksum on an FX2",
         Fixtures::makeFx2EepromBlock(*tree, 11, EepromBlockChecksum::Zlib),
         {},
         2},
        {"short header reply", block, [](UsbSim::Fx2Firmware& fw) { fw.faults().shortReply[1] = 1; }, 1},
        {"failed header status", block, [](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[1] = 1; }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Board b = open(row.stored, row.fault);
        EXPECT_EQ(readEepromIFF(b.fx), nullptr);
        EXPECT_EQ(blockReads(b), row.reads);
    }
}

TEST_F(Fx2Eeprom, RemovalDuringTheBlockReadGivesAnEmptyResult)
{
    // The header read is three transfers; the instrument leaves as the block read starts.
    for (uint64_t at : {1u, 4u, 5u}) {
        SCOPED_TRACE(at);
        const Board b = open(block);
        b.device->faults([&](UsbSim::DeviceFaults& f) { f.removeAtTransfer = b.mark + at; });
        EXPECT_EQ(readEepromIFF(b.fx), nullptr);
        EXPECT_TRUE(b.device->gone());
    }
}

TEST_F(Fx2Eeprom, WrittenBlockMatchesReadsRawAndDecodes)
{
    // The writer takes the cipher text alone and produces the checksum and size itself, so the
    // 8-byte header is cut off here and expected back in the stored bytes.
    const Bytes cipher(block.begin() + 8, block.end());
    const uint32_t n = static_cast<uint32_t>(cipher.size());
    for (bool viaI2c : {false, true}) {
        SCOPED_TRACE(viaI2c ? "I2C pages" : "opcode 2");
        // The block's place starts out as 0xFF, so the first comparison must fail and the later
        // ones can only succeed through the write.
        Board b = open(Bytes(block.size(), 0xFF), [&](UsbSim::Fx2Firmware& fw) {
            static_cast<UsbSim::Fx2TestBoard&>(fw.board()).writeViaI2c = viaI2c;
        });
        EXPECT_FALSE(matchesEepromBlock(b.fx, cipher.data(), n));
        b.markNow();
        ASSERT_TRUE(writeEepromBlock(b.fx, cipher.data(), n));
        // The exact transfers are checked for opcode 2 only; the stored bytes and the read-back
        // below must come out the same on both paths.
        if (!viaI2c) {
            const auto seen = transfers(b);
            ASSERT_EQ(seen.size(), 4u);
            using T = std::pair<uint8_t, Bytes>;
            // The command announces n + 8 bytes, since header and cipher text go out together in
            // one data transfer between two {2, 0} status replies.
            EXPECT_EQ(seen[0],
                      T(0x01, {2, 0, 9, static_cast<uint8_t>((n + 8) >> 8), static_cast<uint8_t>(n + 8)}));
            EXPECT_EQ(seen[1], T(0x81, {2, 0}));
            EXPECT_EQ(b.entries()[2].crc, UsbSim::crc32(block.data(), block.size()));
            EXPECT_EQ(seen[3], T(0x81, {2, 0}));
        }
        const Bytes stored = eeprom(b);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), stored.begin() + 9))
            << "checksum, size, cipher text";
        EXPECT_TRUE(matchesEepromBlock(b.fx, cipher.data(), n));
        EXPECT_EQ(decoded(readEepromIFF(b.fx)), treeBytes(*tree));

        Bytes raw(n + 10, 0xEE);
        // `length` goes in as the room in the buffer and comes back as the cipher text's size
        // without the header. The 0xEE left at raw[n] shows that nothing was written past the end.
        uint32_t length = n + 10;
        ASSERT_TRUE(readRawEepromBlock(b.fx, raw.data(), &length));
        EXPECT_EQ(length, n);
        EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), raw.begin()));
        EXPECT_EQ(raw[n], 0xEE);
    }
}

TEST_F(Fx2Eeprom, WriterRefusalsAndTransferFailures)
{
    Board b = open(block);
    const Bytes data(4080, 0x11);
    // 4079 bytes plus the 8-byte header make 4087, and from address 9 that ends at 4096. One byte
    // more no longer fits.
    EXPECT_TRUE(writeEepromBlock(b.fx, data.data(), 4079)) << "n = 4087 ends at the last byte";
    b.markNow();
    EXPECT_FALSE(writeEepromBlock(b.fx, data.data(), 4080));
    EXPECT_FALSE(matchesEepromBlock(b.fx, data.data(), 4080));
    EXPECT_TRUE(b.entries().empty()) << "refused before anything is sent";

    // Index 2 fails the status of the write opcode. The faults below use index 1, because both the
    // comparison and the raw read depend on opcode-1 reads.
    b.device->withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[2] = 1; });
    EXPECT_FALSE(writeEepromBlock(b.fx, data.data(), 100));
    b.device->withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& fw) { fw.faults().shortReply[1] = 1; });
    EXPECT_FALSE(matchesEepromBlock(b.fx, data.data(), 4079));
    b.device->withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& fw) { fw.faults().shortReply[1] = 1; });
    uint32_t length = 16;
    Bytes raw(16);
    EXPECT_FALSE(readRawEepromBlock(b.fx, raw.data(), &length));

    // An empty channel pointer must give an empty result or false from every block function, not a
    // dereference.
    const std::shared_ptr<FX2> none;
    EXPECT_EQ(readEepromIFF(none), nullptr);
    EXPECT_EQ(readEepromIFFAt(none, 9, 4096), nullptr);
    EXPECT_FALSE(readRawEepromBlock(none, raw.data(), &length));
    EXPECT_FALSE(matchesEepromBlock(none, data.data(), 10));
    EXPECT_FALSE(writeEepromBlock(none, data.data(), 10));
}

// ---- FX3 signed image ----

class Fx3Eeprom : public EepromChannelTest {
protected:
    // fx3test running its firmware with `stored` as its EEPROM, and a channel on it.
    void open(const Bytes& stored)
    {
        fx.reset();
        usb.reset();
        auto boot = USBIO::open(entryOf(plug("fx3test", 7)));
        const std::string tag = UsbSim::makeImageTag("fx3test", "2.0.1.0");
        Bytes image = UsbSim::makeFx3BootImage(Bytes(tag.begin(), tag.end()));
        ASSERT_TRUE(loadFirmwareFX3(boot, ByteSpan {image.size(), image.data()}));
        boot.reset();
        // The running device is taken to be the last one on the bus, so nothing else may be
        // plugged in between the load and this line.
        device = bus->find(bus->devices().back().device_id);
        // Must come before reopen(): the FX3 constructor reads the EEPROM into memory, and the
        // image checks work on that copy.
        setEeprom(stored);
        usb = USBIO::open(entryOf(device->id()));
        reopen();
    }
    // Replaces the channel object over the same USB connection, which makes it read the EEPROM
    // afresh. The mark follows, so the constructor's own reads are not counted.
    void reopen()
    {
        fx.reset();
        fx = std::make_shared<FX3>(usb);
        markNow();
    }
    void TearDown() override
    {
        // Channel, connection and device are released in that order, before the base class takes
        // down the simulation.
        fx.reset();
        usb.reset();
        device.reset();
        EepromChannelTest::TearDown();
    }
    void setEeprom(const Bytes& bytes)
    {
        device->withModel<UsbSim::Fx3Firmware>([&](UsbSim::Fx3Firmware& fw) { fw.board().eeprom() = bytes; });
    }
    Bytes eeprom()
    {
        Bytes bytes;
        device->withModel<UsbSim::Fx3Firmware>([&](UsbSim::Fx3Firmware& fw) { bytes = fw.board().eeprom(); });
        return bytes;
    }
    // The channel's in-memory copy, as opposed to eeprom(), which asks the board model. Comparing
    // both shows whether the two were kept in step.
    Bytes memory() const { return Bytes(fx->eepromImage(), fx->eepromImage() + kEepromImageSize); }
    void markNow() { mark = device->transcript().size(); }
    // Request 182 since the mark: {'>' or '<', EEPROM address, length} each.
    std::vector<std::tuple<char, uint16_t, uint64_t>> eepromTransfers() const
    {
        std::vector<std::tuple<char, uint16_t, uint64_t>> out;
        const auto all = device->transcript().entries();
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].kind == UsbSim::TransferKind::Control && all[i].request == 182)
                out.emplace_back(all[i].requestType & 0x80 ? '<' : '>', all[i].index, all[i].length);
        return out;
    }
    // A chunked write of the range: each 2,048-byte chunk written, then read back.
    static void expectWrite(std::vector<std::tuple<char, uint16_t, uint64_t>>& out, uint32_t at,
                            uint32_t length)
    {
        // The last chunk carries what remains: 76 bytes give one pair of that length, while 65536
        // bytes give 32 pairs starting at 0, 2048 and so on up to 63488, which still fits the
        // 16-bit address.
        for (uint32_t done = 0; done < length; done += 2048) {
            const uint64_t n = std::min<uint32_t>(2048, length - done);
            out.emplace_back('>', static_cast<uint16_t>(at + done), n);
            out.emplace_back('<', static_cast<uint16_t>(at + done), n);
        }
    }

    // Both trees must stay declared before the images, whose initializers read them.
    std::unique_ptr<IffChunk> tree = makeTree("QJ3-1001", 1000);
    std::unique_ptr<IffChunk> next = makeTree("QJ3-2002", 3000);
    Bytes image = Fixtures::makeFx3EepromImage(*tree, MORVAK_USB_VENDOR_ID, UsbSim::kUsbProductIdFx3Test, 5);
    Bytes nextImage
        = Fixtures::makeFx3EepromImage(*next, MORVAK_USB_VENDOR_ID, UsbSim::kUsbProductIdFx3Test, 6);
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::shared_ptr<FX3> fx;
    size_t mark = 0;
};

TEST_F(Fx3Eeprom, ChecksTheImageItReadAtConstruction)
{
    ASSERT_EQ(image.size(), kEepromImageSize);
    open(image);
    EXPECT_EQ(decoded(fx->readSignedEepromIFF()), treeBytes(*tree));
    EXPECT_TRUE(fx->hasSameEepromSignature(image.data(), 65536));
    EXPECT_FALSE(fx->hasSameEepromSignature(nextImage.data(), 65536));
    // The size must be exactly 65536; one byte less or a null pointer counts as a different
    // signature.
    EXPECT_FALSE(fx->hasSameEepromSignature(image.data(), 65535));
    EXPECT_FALSE(fx->hasSameEepromSignature(nullptr, 65536));
    EXPECT_TRUE(eepromTransfers().empty()) << "all from memory";

    const uint32_t length = static_cast<uint32_t>(treeBytes(*tree).size());
    const uint32_t offset = eepromImageDataOffset(length);
    struct Row {
        const char* name;
        // 0 flips nothing and serves the row whose image is already signed with another key. The
        // header starts at 128 with 12 bytes of fields, followed by the signature, so 128 + 12 +
        // 50 falls inside the signature and 128 + 10 is the length field.
        uint32_t at; // byte flipped
        Bytes stored;
    } rows[] = {
        {"signature byte", 128 + 12 + 50, image},
        {"data byte", offset + length - 1, image},
        {"length", 128 + 10, image},
        {"signed with 65537", 0,
         Fixtures::makeFx3EepromImage(*tree, MORVAK_USB_VENDOR_ID, UsbSim::kUsbProductIdFx3Test, 5, "10001")},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.at != 0)
            row.stored[row.at] ^= 0x01;
        open(row.stored);
        EXPECT_EQ(fx->readSignedEepromIFF(), nullptr);
    }
}

TEST_F(Fx3Eeprom, DataBlocksOnAnFx3ChannelUseZlibsChecksum)
{
    Bytes stored = image;
    // Both blocks hold the same tree and differ in their checksum, so the refusal of the second
    // shows that the channel type selects the algorithm. An FX2 channel behaves the other way
    // round.
    const Bytes zlibBlock = Fixtures::makeFx2EepromBlock(*tree, 3, EepromBlockChecksum::Zlib);
    const Bytes mpegBlock = Fixtures::makeFx2EepromBlock(*tree, 3, EepromBlockChecksum::Mpeg2);
    std::copy(zlibBlock.begin(), zlibBlock.end(), stored.begin() + 0x1000);
    std::copy(mpegBlock.begin(), mpegBlock.end(), stored.begin() + 0x3000);
    open(stored);
    EXPECT_EQ(decoded(readEepromIFFAt(fx, 0x1000, 4096)), treeBytes(*tree));
    EXPECT_EQ(readEepromIFFAt(fx, 0x3000, 4096), nullptr);
    EXPECT_EQ(readEepromIFF(fx), nullptr) << "nothing at address 9 of this EEPROM";
}

TEST_F(Fx3Eeprom, HeaderRewriteErasesTheRestOrWritesNothing)
{
    open(image);
    const uint16_t length = static_cast<uint16_t>(treeBytes(*tree).size());
    // The header already has this length, so the call succeeds without sending anything, as the
    // transcript check below confirms.
    EXPECT_TRUE(fx->writeEepromHeader(length));
    EXPECT_FALSE(fx->writeEepromHeader(65281)) << "its offset would fall into the header";
    EXPECT_FALSE(fx->writeEepromHeader(65535));
    EXPECT_EQ(device->transcript().size(), mark) << "nothing sent";

    ASSERT_TRUE(fx->writeEepromHeader(500));
    std::vector<std::tuple<char, uint16_t, uint64_t>> expected;
    expectWrite(expected, 0, 65536);
    EXPECT_EQ(eepromTransfers(), expected);
    // A new length rewrites all 65536 bytes: the first 128 are kept, the header gets the new
    // length but carries over the old signature from offset 140, and the rest is erased to 0xFF.
    Bytes laidOut(65536, 0xFF);
    std::copy(image.begin(), image.begin() + 128, laidOut.begin());
    const auto header = buildEepromImageHeader(500, image.data() + 128 + 12);
    std::copy(header->begin(), header->end(), laidOut.begin() + 128);
    EXPECT_EQ(eeprom(), laidOut);
    EXPECT_EQ(memory(), laidOut);
    EXPECT_EQ(fx->readSignedEepromIFF(), nullptr) << "the old signature over the new range";
}

TEST_F(Fx3Eeprom, InstalledImageIsWrittenReadBackAndSeenByTheNextChannel)
{
    open(image);
    const uint32_t length = static_cast<uint32_t>(treeBytes(*next).size());
    const uint32_t offset = eepromImageDataOffset(length);
    ASSERT_TRUE(fx->writeEepromImage(nextImage.data(), 65536));

    // The order matters: first the full rewrite for the new length, then the data, then the
    // 76-byte header with its new signature, and last a read-back of header and data. Because the
    // signature goes in after the data, an install cut short earlier cannot pass the check.
    std::vector<std::tuple<char, uint16_t, uint64_t>> expected;
    expectWrite(expected, 0, 65536);
    expectWrite(expected, offset, length);
    expectWrite(expected, 128, 76);
    expected.emplace_back('<', uint16_t {128}, 76);
    for (uint32_t done = 0; done < length; done += 2048)
        expected.emplace_back('<', static_cast<uint16_t>(offset + done),
                              std::min<uint32_t>(2048, length - done));
    EXPECT_EQ(eepromTransfers(), expected);

    Bytes installed = nextImage;
    std::copy(image.begin(), image.begin() + 128, installed.begin()); // the boot area stays
    EXPECT_EQ(eeprom(), installed);
    EXPECT_EQ(memory(), installed);
    EXPECT_EQ(decoded(fx->readSignedEepromIFF()), treeBytes(*next));
    EXPECT_TRUE(fx->hasSameEepromSignature(nextImage.data(), 65536));
    // A new channel reads the image from the device, so this check does not rest on the copy the
    // install updated in memory.
    reopen();
    EXPECT_EQ(decoded(fx->readSignedEepromIFF()), treeBytes(*next));

    // The same image again: the header is unchanged, so only the range and the header go out.
    markNow();
    ASSERT_TRUE(fx->writeEepromImage(nextImage.data(), 65536));
    // The missing 64 transfers are the full rewrite: 32 chunks, each written and read back.
    EXPECT_EQ(eepromTransfers().size(), expected.size() - 64);
    EXPECT_EQ(eeprom(), installed);
}

TEST_F(Fx3Eeprom, ImagesNotLaidOutAsWrittenAreRefusedBeforeAnythingIsSent)
{
    open(image);
    // Changes one 16-bit little-endian header field in a copy of the good image, so each row
    // differs from an installable image in that field alone. The fields used are the first word at
    // 128, the reserved word at 130, the offset at 136 and the length at 138.
    auto edited = [&](uint32_t at, uint16_t value) {
        Bytes b = nextImage;
        writeLE16(b.data() + at, value);
        return b;
    };
    const uint16_t offset = readLE16(nextImage.data() + 136);
    struct Row {
        const char* name;
        Bytes candidate;
        int size;
    } rows[] = {
        {"65535 bytes", nextImage, 65535},
        {"erased header word", edited(128, 0xFFFF), 65536},
        {"offset elsewhere", edited(136, static_cast<uint16_t>(offset - 128)), 65536},
        {"length 65281", edited(138, 65281), 65536},
        {"reserved word set", edited(130, 1), 65536},
        {"empty data range",
         Fixtures::makeEmptyFx3EepromImage(MORVAK_USB_VENDOR_ID, UsbSim::kUsbProductIdFx3Test), 65536},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(fx->writeEepromImage(row.candidate.data(), row.size));
    }
    EXPECT_FALSE(fx->writeEepromImage(nullptr, 65536));
    // The whole transcript is compared here, not only request 182, so a refused image may not
    // cause even a status request.
    EXPECT_EQ(device->transcript().size(), mark);
    EXPECT_EQ(eeprom(), image);
}

// A write that stops part-way: after the header rewrite the EEPROM holds the new length under
// the old signature, so an interrupted install leaves an image that fails the check.
TEST_F(Fx3Eeprom, InterruptedInstallLeavesAnImageThatFailsTheCheck)
{
    const uint32_t length = static_cast<uint32_t>(treeBytes(*next).size());
    // Rounds up to whole chunks: 3000 bytes would give 5047 / 2048 = 2. The assertion pins the
    // value, so a change to the test tree that moves the removal points is noticed.
    const uint32_t chunks = (length + 2047) / 2048;
    ASSERT_EQ(chunks, 2u);
    // Transfers of one verified write of n chunks: 188, 187, n × (182 out, 182 in), 187.
    const uint64_t header = 3 + 2 * 32, data = 3 + 2 * chunks;
    // What an image decodes to: the old tree, the new tree, or nothing because its check fails.
    enum class Left { Old, Failing, New };
    struct Row {
        const char* name;
        uint64_t removeAt; // transfer of the install that unplugs the device (0: none)
        int mismatches;
        Left eeprom;
        Left memory;
    } rows[] = {
        {"read-back mismatches in the header rewrite", 0, 4, Left::Failing, Left::Old},
        {"removed in the data range write", header + 3, 0, Left::Failing, Left::Failing},
        {"removed at the header write", header + data + 3, 0, Left::Failing, Left::Failing},
        {"removed in the final read-back", header + data + 5 + 2, 0, Left::New, Left::New},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        open(image);
        device->withModel<UsbSim::Fx3Firmware>(
            [&](UsbSim::Fx3Firmware& fw) { fw.faults().eepromMismatches = row.mismatches; });
        if (row.removeAt != 0)
            device->faults([&](UsbSim::DeviceFaults& f) { f.removeAtTransfer = mark + row.removeAt; });
        EXPECT_FALSE(fx->writeEepromImage(nextImage.data(), 65536));
        EXPECT_EQ(device->gone(), row.removeAt != 0);
        const auto expect = [&](Left left, const std::shared_ptr<EepromIFF>& result) {
            if (left == Left::Failing)
                EXPECT_EQ(result, nullptr);
            else
                EXPECT_EQ(decoded(result), treeBytes(left == Left::Old ? *tree : *next));
        };
        // Taken from the board model, which can still be examined after the device has been
        // unplugged.
        const Bytes stored = eeprom();
        expect(row.eeprom, verifyEepromImage(stored.data(), 65536));
        expect(row.memory, fx->readSignedEepromIFF());
    }
}

// The image members read the in-memory image while another thread's install writes it: each
// reading sees the old image, the new one, or a half-written one that fails its check.
TEST_F(Fx3Eeprom, ImageChecksWhileAnotherThreadInstalls)
{
    open(image);
    std::atomic<bool> done {false};
    std::thread installer([&] {
        EXPECT_TRUE(fx->writeEepromImage(nextImage.data(), 65536));
        done = true;
    });
    const Bytes oldTree = treeBytes(*tree), newTree = treeBytes(*next);
    int readings = 0;
    // The body runs before the flag is tested, so there is at least one reading even when the
    // installer finishes first.
    do {
        const Bytes seen = decoded(fx->readSignedEepromIFF());
        EXPECT_TRUE(seen.empty() || seen == oldTree || seen == newTree);
        // The result is ignored, since either answer is valid during the install; the call is made
        // so that it runs beside the writer.
        fx->hasSameEepromSignature(nextImage.data(), 65536);
        ++readings;
    } while (!done);
    // After the join the install is complete, so the last reading may no longer be empty or old
    // and must be the new tree.
    installer.join();
    EXPECT_GT(readings, 0);
    EXPECT_EQ(decoded(fx->readSignedEepromIFF()), newTree);
}

} // namespace
} // namespace Morvak
