// FX2 against the simulated fx2test firmware: the bytes of every operation, how each failure is
// reported, the EEPROM page arithmetic and its waits, the transfer limits and the constructor.
#include "usb/fx2.h"

#include "simfixture.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Morvak {
namespace {

using Bytes = std::vector<uint8_t>;
// Stored low byte first, so it appears as 67120000 both in the EEPROM read at byte 8 and in
// registers 0 to 3.
constexpr uint32_t kSerial = 4711; // 0x1267

// Two uppercase digits per byte, high half first and no separator: 0x4D gives "4D". A length of 0
// gives an empty string without touching data.
std::string hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// "01>0600" for data sent to 0x01, "81<0600" for data read from 0x81.
std::vector<std::string> transfers(UsbSim::SimDevice& device)
{
    // Entries are kept in transcript order, so comparing the result with a list checks the order
    // of the transfers as well as their bytes. Control transfers are skipped, which keeps the
    // lists to the commands, replies and data on the bulk endpoints.
    std::vector<std::string> out;
    for (const auto& e : device.transcript().entries()) {
        if (e.kind != UsbSim::TransferKind::BulkOut && e.kind != UsbSim::TransferKind::BulkIn)
            continue;
        const char* dir = e.kind == UsbSim::TransferKind::BulkOut ? ">" : "<";
        out.push_back(hex(&e.endpoint, 1) + dir + hex(e.prefix.data(), e.prefix.size()));
    }
    return out;
}

// What a call did: "true"/"false", a value, or the class of the exception it threw.
std::string outcome(const std::function<std::string()>& call)
{
    // Handlers are tried from top to bottom, so the channel's own exception classes come before
    // the standard ones. With std::exception first, each class derived from it would lose its name
    // in the result.
    try {
        return call();
    } catch (const I2CNoAckError&) {
        return "I2CNoAckError";
    } catch (const I2CBitError&) {
        return "I2CBitError";
    } catch (const I2CUnknownError&) {
        return "I2CUnknownError";
    } catch (const FX2ResultError&) {
        return "FX2ResultError";
    } catch (const MorvakUSBStatusError&) {
        return "MorvakUSBStatusError";
    } catch (const std::logic_error& e) {
        // The message is part of the result here, so a row can also pin the text, as in
        // "logic_error buffer size too big".
        return std::string("logic_error ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception ") + e.what();
    }
}

std::string b(bool value)
{
    return value ? "true" : "false";
}

// Fixture with one booted fx2test device and an FX2 channel open on it. Sleeps run on a simulated
// clock and are counted, so a test can check waiting times without spending them.
class FX2Test : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(100));
        start(clock);
        // Replaces real sleeping: each request is counted and moves the simulated clock by the
        // time asked for. The lambda captures this, so TearDown has to take it out again.
        setUsbSleeper([this](std::chrono::microseconds d) {
            ++waits;
            clock->advance(d);
        });
        // The id kept is the one bootFx2 returns, not the one plug returned; the lookups below
        // depend on it.
        id = bootFx2(plug("fx2test", kSerial));
        device = bus->find(id);
        usb = USBIO::open(entryOf(id));
        fx = std::make_unique<FX2>(usb);
        // Drops the traffic of booting and of the FX2 constructor, so tests see their own
        // transfers from the first entry on.
        device->transcript().clear();
    }
    void TearDown() override
    {
        // The FX2 destructor sends a command when the event pipe is still on, so it runs first,
        // while the USB handle, the device and the sleeper are all still in place.
        fx.reset();
        usb.reset();
        device.reset();
        setUsbSleeper({});
        SimUsbTest::TearDown();
    }
    // Runs f on the simulated board and its firmware. The downcast is unchecked and holds because
    // SetUp plugs an "fx2test" device. What f returns is dropped, so tests carry values out
    // through captured references.
    template <typename F>
    void board(F f)
    {
        device->withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& fw) { f(static_cast<UsbSim::Fx2TestBoard&>(fw.board()), fw); });
    }
    // Returns a copy, so a test can hold it as the expected content while later operations change
    // the EEPROM.
    Bytes eeprom()
    {
        Bytes bytes;
        board([&](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) { bytes = b.eeprom().bytes(); });
        return bytes;
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    // Sleeper calls so far. It is not reset by SetUp after the constructor has run, so a test that
    // counts waits sets it to 0 first.
    std::atomic<int> waits {0};
    uint64_t id = 0;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::unique_ptr<FX2> fx;
};

// One operation of the table below. The transfers are the complete bulk traffic expected from the
// call; an empty list means that it must not reach the device at all.
struct Row {
    const char* name;
    std::function<std::string(FX2&)> call;
    std::vector<std::string> transfers;
    std::string result;
};

TEST_F(FX2Test, EveryOperationSendsAndReadsTheListedBytes)
{
    // The rows share one FX2 and one device and depend on their order: the I2C reads use the
    // register pointer left by the write before them, and each "again" row needs the pipe state
    // set by its predecessor.
    const Row rows[] = {
        {"getInfo",
         [](FX2& f) {
             // The 11-byte reply holds the opcode 00, status 00, the length 000B, then build 0,
             // release 1 and minor 0 as 16-bit words, low byte first, and major 1 in the last
             // byte. The fields therefore arrive in the reverse of the printed order, 1.0.1.0.
             FX2::Info i;
             const bool ok = f.getInfo(i);
             return b(ok) + " " + std::to_string(i.major) + "." + std::to_string(i.minor) + "."
                 + std::to_string(i.release) + "." + std::to_string(i.build);
         },
         {"01>00", "81<00000B0000000100000001"},
         "true 1.0.1.0"},
        {"readEeprom",
         [](FX2& f) {
             // The command carries address 0008 and length 0004, high byte first. The data arrives
             // on 0x88 before the status reply on 0x81.
             uint8_t d[4];
             const bool ok = f.readEeprom(8, d, 4);
             return b(ok) + " " + hex(d, 4);
         },
         {"01>0100080004", "88<67120000", "81<0100"},
         "true 67120000"},
        {"writeEeprom",
         [](FX2& f) {
             // A write gets two replies: one to the command, before the data goes out on 0x02, and
             // one after the data. The temporary Bytes lives until the full expression ends, so
             // its pointer stays valid during the call.
             return b(f.writeEeprom(0x10, Bytes {0xAA, 0xBB}.data(), 2));
         },
         {"01>0200100002", "81<0200", "02>AABB", "81<0200"},
         "true"},
        {"readData",
         [](FX2& f) {
             // Unlike in the EEPROM command, 0x10 and 3 go out as 32-bit values with the low byte
             // first: 10000000 and 03000000. Three units of one byte fill d.
             uint8_t d[3];
             const bool ok = f.readData(1, 0x10, 3, 1, d);
             return b(ok) + " " + hex(d, 3);
         },
         {"01>0301100000000300000001", "86<505152", "81<0300"},
         "true 505152"},
        {"readDataAfterStatus",
         [](FX2& f) {
             // Same opcode as readData, but here the status reply is read before the data. One
             // unit of two bytes makes the two bytes of d.
             uint8_t d[2];
             const bool ok = f.readDataAfterStatus(0, 2, 1, 2, d);
             return b(ok) + " " + hex(d, 2);
         },
         {"01>0300020000000100000002", "81<0300", "86<0200"},
         "true 0200"},
        {"configure",
         [](FX2& f) {
             // The first byte of the caller's buffer is a placeholder: 0xFF goes in and the opcode
             // 05 goes out, followed by the other seven bytes unchanged.
             return b(f.configure(Bytes {0xFF, 1, 1, 0, 0x10, 0x27, 0, 0}.data(), 8));
         },
         {"01>0501010010270000", "81<0500"},
         "true"},
        {"stopAcquisition", [](FX2& f) { return b(f.stopAcquisition()); }, {"01>06", "81<0600"}, "true"},
        {"forceTrigger", [](FX2& f) { return b(f.forceTrigger()); }, {"01>0A", "81<0A00"}, "true"},
        {"isAcquisitionActive",
         [](FX2& f) { return b(f.isAcquisitionActive()); },
         {"01>0B", "81<0B0000"},
         "false"},
        {"uploadData",
         [](FX2& f) {
             // An upload is bracketed by commands 09 and 08, each with its own reply, with the
             // data on 0x04 between them. In the next row command 09 also carries the two numbers,
             // low byte first: 0x123456 as 563412 and 0xABCDEF as EFCDAB, then two zero bytes.
             return b(f.uploadData(Bytes {1, 2, 3}.data(), 3));
         },
         {"01>09", "81<0900", "04>010203", "01>08", "81<0800"},
         "true"},
        {"uploadDataAt",
         [](FX2& f) { return b(f.uploadDataAt(0x123456, 0xABCDEF, Bytes {7}.data(), 1)); },
         {"01>09563412EFCDAB0000", "81<0900", "04>07", "01>08", "81<0800"},
         "true"},
        {"loadFpga",
         [](FX2& f) {
             // The length follows the opcode as four bytes, high byte first. As with the EEPROM
             // write, one reply comes before the data and one after it.
             Bytes bits {1, 2, 3, 4};
             f.loadFpga(ByteSpan {4, bits.data()});
             return std::string("done");
         },
         {"01>1000000004", "81<1000", "02>01020304", "81<1000"},
         "done"},
        {"readRegisters",
         [](FX2& f) {
             // After the opcode come a two-byte address, high byte first, and a one-byte count.
             // The reply puts the opcode and status ahead of the five values, so d gets what
             // follows those two bytes.
             uint8_t d[5];
             ByteSpan s {5, d};
             f.readRegisters(0, s);
             return hex(d, 5);
         },
         {"01>11000005", "81<110067120000F2"},
         "67120000F2"},
        {"writeRegisters",
         [](FX2& f) {
             // Address 0x0102, count 02, then the data. The count is one byte, so 255 is the
             // largest it can express; the limits test expects 256 to be refused.
             Bytes d {9, 8};
             f.writeRegisters(0x0102, ByteSpan {2, d.data()});
             return std::string("done");
         },
         {"01>120102020908", "81<1200"},
         "done"},
        {"i2cWrite stop",
         [](FX2& f) {
             // The command is opcode 20, device 0020, a mode byte, length 0002 and the data. In
             // these four rows the mode is 00 for a write and 04 for a read, with 02 added when no
             // stop is wanted. The data sets the pointer to register 1 and stores 0x42 there.
             Bytes d {1, 0x42};
             f.i2cWrite(0x20, ByteSpan {2, d.data()}, true);
             return std::string("done");
         },
         {"01>2000200000020142", "81<200000"},
         "done"},
        {"i2cRead stop",
         [](FX2& f) {
             // The write before left the pointer at register 2, which holds the 0x43 put there
             // before the loop. The value follows three leading reply bytes.
             uint8_t d[1];
             ByteSpan s {1, d};
             f.i2cRead(0x20, s, true);
             return hex(d, 1);
         },
         {"01>200020040001", "81<20000043"},
         "43"},
        {"i2cWrite no stop",
         [](FX2& f) {
             // A single byte just sets the register pointer to 1, so the read in the next row
             // returns the 0x42 stored earlier.
             Bytes d {1};
             f.i2cWrite(0x20, ByteSpan {1, d.data()}, false);
             return std::string("done");
         },
         {"01>20002002000101", "81<200000"},
         "done"},
        {"i2cRead no stop",
         [](FX2& f) {
             uint8_t d[1];
             ByteSpan s {1, d};
             f.i2cRead(0x20, s, false);
             return hex(d, 1);
         },
         {"01>200020060001", "81<20000042"},
         "42"},
        {"getI2cClock",
         [](FX2& f) { return std::to_string(f.getI2cClock()); },
         {"01>21", "81<210001"},
         "100000"},
        {"setI2cClock 400k",
         [](FX2& f) {
             f.setI2cClock(400000);
             return std::string("done");
         },
         {"01>2204", "81<2200"},
         "done"},
        {"setI2cClock 399999",
         [](FX2& f) {
             // One below 400000 is not rounded up: it sends 01, the value that getI2cClock reports
             // as 100000, where 400000 sends 04.
             f.setI2cClock(399999);
             return std::string("done");
         },
         {"01>2201", "81<2200"},
         "done"},
        {"spiTransfer",
         [](FX2& f) { return b(f.spiTransfer(3, Bytes {0x55}.data(), 1)); },
         {"01>24030155", "81<240000"},
         "true"},
        {"setGeneratorState",
         [](FX2& f) { return b(f.setGeneratorState(1)); },
         {"01>4101", "81<4100"},
         "true"},
        {"enableEventEndpoint",
         [](FX2& f) { return b(f.enableEventEndpoint()); },
         {"01>31", "81<3100"},
         "true"},
        {"enableEventEndpoint again", [](FX2& f) { return b(f.enableEventEndpoint()); }, {}, "false"},
        {"disableEventEndpoint",
         [](FX2& f) { return b(f.disableEventEndpoint()); },
         {"01>30", "81<3000"},
         "true"},
        {"disableEventEndpoint again", [](FX2& f) { return b(f.disableEventEndpoint()); }, {}, "false"},
        {"sendCommand examines no status",
         [](FX2& f) {
             // The second reply byte is 01, which the operations that check a status would report
             // as a failure. sendCommand still returns true and leaves the reply to the caller.
             uint8_t cmd = 0x40, reply[2];
             const bool ok = f.sendCommand(&cmd, 1, reply, 2);
             return b(ok) + " " + hex(reply, 2);
         },
         {"01>40", "81<4001"},
         "true 4001"},
        {"writeBootHeader",
         [](FX2& f) { return b(f.writeBootHeader(0x4D56, 0x0F21)); },
         {"01>0200000008", "81<0200", "02>C0564D210F000001", "81<0200"},
         "true"},
        {"eraseBootHeader",
         [](FX2& f) { return b(f.eraseBootHeader()); },
         {"01>0200000008", "81<0200", "02>FFFFFFFFFFFFFFFF", "81<0200"},
         "true"},
    };
    // Preloads register 2 for the "i2cRead stop" row, which reads it through the pointer left by
    // the preceding write.
    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) { b.registerDevice->registers()[2] = 0x43; });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row, so the comparison covers the whole traffic of one call and an extra
        // transfer fails the row.
        device->transcript().clear();
        EXPECT_EQ(outcome([&] { return row.call(*fx); }), row.result);
        EXPECT_EQ(transfers(*device), row.transfers);
    }
    // The second-last row wrote a boot header, C0 followed by both numbers low byte first, and the
    // last row erased it. Eight FF bytes in the EEPROM show that the erase reached it.
    EXPECT_EQ(hex(eeprom().data(), 8), "FFFFFFFFFFFFFFFF");
}

TEST_F(FX2Test, GetInfoDropsExactlyTheAnnouncedExtraBytes)
{
    // A reply announcing 20 bytes: the 9 beyond the fields are read and dropped, nothing more
    // (the marker queued behind it stays for the next read).
    device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) {
        // With the firmware's own replies dropped, the two packets queued below are what the reads
        // on 0x81 get.
        fw.faults().dropReplies = true;
        // Bytes 2 and 3 announce 20. The fields end at byte 10, with build 4, release 3, minor 2
        // and major 1, which leaves the nine 9s as surplus.
        device->pushIn(0x81, Bytes {0, 0, 20, 0, 4, 0, 3, 0, 2, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        device->pushIn(0x81, Bytes {0xAB, 0xCD});
    });
    FX2::Info info;
    ASSERT_TRUE(fx->getInfo(info));
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 2);
    EXPECT_EQ(info.release, 3);
    EXPECT_EQ(info.build, 4);
    uint8_t marker[2];
    // Reads the reply endpoint directly. Dropping too few bytes would leave 9s in front of the
    // marker, and dropping too many would swallow it.
    fx->readReplyUnlocked(marker, 2);
    EXPECT_EQ(hex(marker, 2), "ABCD");
}

TEST_F(FX2Test, AShortGetInfoReadsAsVersionZero)
{
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().shortReply[0] = 5; });
    // The nines show that the zeros checked below were written by the call and are not what the
    // structure held before.
    FX2::Info info {9, 9, 9, 9};
    ASSERT_TRUE(fx->getInfo(info));
    EXPECT_EQ(info.major + info.minor + info.release + info.build, 0);
}

// Each failure kind, per operation: bool operations report false, the others throw; the call
// after a failure succeeds again.
TEST_F(FX2Test, FailuresAreReportedByResultOrByTheListedException)
{
    // One operation with the text it returns when it succeeds. The opcode selects which command's
    // reply the firmware spoils, so it has to match the command that call sends.
    struct Op {
        const char* name;
        uint8_t opcode;
        std::function<std::string(FX2&)> call;
        std::string ok;
    };
    // Adapts a call without a result to the table: "done" is returned when f comes back without
    // throwing. The inner lambda holds its own copy of f, as it outlives this call.
    auto done = [](auto f) {
        return [f](FX2& x) {
            f(x);
            return std::string("done");
        };
    };
    const Op ops[] = {
        {"readEeprom", 1,
         [](FX2& f) {
             uint8_t d[4];
             return b(f.readEeprom(0, d, 4));
         },
         "true"},
        {"writeEeprom", 2, [](FX2& f) { return b(f.writeEeprom(0x20, Bytes {1}.data(), 1)); }, "true"},
        {"configure", 5,
         [](FX2& f) {
             return b(f.configure(Bytes {5, 1, 1, 0, 1, 0, 0, 0}.data(), 8));
         },
         "true"},
        {"stopAcquisition", 6, [](FX2& f) { return b(f.stopAcquisition()); }, "true"},
        {"forceTrigger", 10, [](FX2& f) { return b(f.forceTrigger()); }, "true"},
        {"uploadData", 9, [](FX2& f) { return b(f.uploadData(Bytes {1}.data(), 1)); }, "true"},
        {"setGeneratorState", 65, [](FX2& f) { return b(f.setGeneratorState(0)); }, "true"},
        {"spiTransfer", 36, [](FX2& f) { return b(f.spiTransfer(1, Bytes {1}.data(), 1)); }, "true"},
        {"loadFpga", 16, done([](FX2& f) {
             uint8_t x = 1;
             f.loadFpga(ByteSpan {1, &x});
         }),
         "done"},
        {"readRegisters", 17, done([](FX2& f) {
             uint8_t x;
             ByteSpan s {1, &x};
             f.readRegisters(0, s);
         }),
         "done"},
        {"writeRegisters", 18, done([](FX2& f) {
             uint8_t x = 1;
             f.writeRegisters(9, ByteSpan {1, &x});
         }),
         "done"},
        {"i2cRead", 32, done([](FX2& f) {
             uint8_t x;
             ByteSpan s {1, &x};
             f.i2cRead(0x20, s, true);
         }),
         "done"},
        {"i2cWrite", 32, done([](FX2& f) {
             uint8_t x = 1;
             f.i2cWrite(0x20, ByteSpan {1, &x}, true);
         }),
         "done"},
        {"getI2cClock", 33, [](FX2& f) { return std::to_string(f.getI2cClock()); }, "100000"},
        {"setI2cClock", 34, done([](FX2& f) { f.setI2cClock(100000); }), "done"},
    };
    // The order matters: the I2C faults stand last and in sequence, because the loop tests fault
    // >= I2c1 and derives the status as fault - I2c1 + 1, which gives 1, 2 and 3.
    enum Fault { UsbStatus, ReplyStatus, ShortReply, I2c1, I2c2, I2c3 };
    for (const auto& op : ops) {
        // Operations without a bool result have to throw. They are recognised by "done", except
        // getI2cClock, whose result is a number. Making one side a std::string compares the text,
        // not the pointers.
        const bool throws = op.ok == "done" || op.name == std::string("getI2cClock");
        // 32 is opcode 0x20, shared by i2cRead and i2cWrite; the I2C status faults are tried on
        // these two alone.
        const bool i2c = op.opcode == 32;
        for (Fault fault : {UsbStatus, ReplyStatus, ShortReply, I2c1, I2c2, I2c3}) {
            if (fault >= I2c1 && !i2c)
                continue;
            SCOPED_TRACE(std::string(op.name) + " fault " + std::to_string(fault));
            std::string expected;
            switch (fault) {
            case UsbStatus:
                // Each operation starts with a bulk write of its command, so failing the next bulk
                // write hits the command itself.
                device->faults([](UsbSim::DeviceFaults& f) {
                    f.failNext[UsbSim::TransferKind::BulkOut] = MORVAK_USB_STATUS_IO;
                });
                expected = throws ? "MorvakUSBStatusError" : "false";
                break;
            case ReplyStatus:
            case ShortReply:
                board([&](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) {
                    if (fault == ReplyStatus)
                        fw.faults().replyStatus[op.opcode] = 3;
                    else
                        fw.faults().shortReply[op.opcode] = 1;
                });
                expected = throws ? "FX2ResultError" : "false";
                break;
            default:
                board([&](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) {
                    // Status 1 is a missing acknowledge and 2 a bit error, each with its own
                    // exception class; 3 stands for the remaining codes and gives I2CUnknownError.
                    fw.faults().i2cStatus = static_cast<uint8_t>(fault - I2c1 + 1);
                });
                expected = fault == I2c1 ? "I2CNoAckError"
                    : fault == I2c2      ? "I2CBitError"
                                         : "I2CUnknownError";
                break;
            }
            // The first call meets the fault. Nothing is reset before the second, so its success
            // shows that the fault was used up and that no leftover reply is taken for its own.
            EXPECT_EQ(outcome([&] { return op.call(*fx); }), expected);
            EXPECT_EQ(outcome([&] { return op.call(*fx); }), op.ok);
        }
    }
}

TEST_F(FX2Test, SpiStatusAndAcquisitionQueryFailuresAreFalse)
{
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().spiStatus = 4; });
    EXPECT_FALSE(fx->spiTransfer(1, Bytes {1}.data(), 1));
    EXPECT_TRUE(fx->spiTransfer(1, Bytes {1}.data(), 1));
    // Opcode 11 is the acquisition query, whose full reply has three bytes. Cut to two, it lacks
    // the state byte, and the call reports false: a caller cannot tell a failed query from an idle
    // device.
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().shortReply[11] = 2; });
    EXPECT_FALSE(fx->isAcquisitionActive());
}

TEST_F(FX2Test, OperationsOnAnUnpluggedDeviceReportFalse)
{
    bus->unplug(id);
    EXPECT_FALSE(fx->forceTrigger());
    // getI2cClock returns a number and has no value for failure, so the lost device shows up as an
    // exception.
    EXPECT_THROW(fx->getI2cClock(), MorvakUSBStatusError);
}

TEST_F(FX2Test, TransferLimitsRefuseWithoutAnyTransfer)
{
    Bytes buffer(64, 0);
    // Each row gives the number of bulk transfers expected: 0 when the size is refused before
    // sending, 2 for a command and its reply. The I2C and SPI limits are tried on both sides of
    // the boundary.
    const struct {
        const char* name;
        std::function<std::string()> call;
        std::string result;
        size_t transfers;
    } rows[] = {
        {"i2cRead 62",
         [&] {
             // A read reply has three bytes ahead of the data, so 61 bytes fill 64 and 62 would
             // need 65.
             ByteSpan s {62, buffer.data()};
             fx->i2cRead(0x20, s, true);
             return std::string("done");
         },
         "I2CUnknownError", 0},
        {"i2cRead 61",
         [&] {
             ByteSpan s {61, buffer.data()};
             fx->i2cRead(0x20, s, true);
             return std::string("done");
         },
         "done", 2},
        {"i2cWrite 59",
         [&] {
             // The write command has six bytes ahead of the data: 58 bytes fill 64, 59 would need
             // 65. The SPI command has three, which gives 61 again.
             fx->i2cWrite(0x20, ByteSpan {59, buffer.data()}, true);
             return std::string("done");
         },
         "I2CUnknownError", 0},
        {"i2cWrite 58",
         [&] {
             fx->i2cWrite(0x20, ByteSpan {58, buffer.data()}, true);
             return std::string("done");
         },
         "done", 2},
        {"spi 62", [&] { return b(fx->spiTransfer(1, buffer.data(), 62)); }, "false", 0},
        {"spi 61", [&] { return b(fx->spiTransfer(1, buffer.data(), 61)); }, "true", 2},
        {"readRegisters 256",
         [&] {
             // The register calls refuse with std::logic_error, while the I2C calls above use
             // I2CUnknownError and SPI returns false.
             Bytes d(256);
             ByteSpan s {256, d.data()};
             fx->readRegisters(0, s);
             return std::string("done");
         },
         "logic_error buffer size too big", 0},
        {"writeRegisters 256",
         [&] {
             Bytes d(256);
             fx->writeRegisters(0, ByteSpan {256, d.data()});
             return std::string("done");
         },
         "logic_error data size too big", 0},
        {"readEeprom 65536",
         [&] {
             // The EEPROM commands carry a 16-bit length, so 65536 would go out as 0.
             Bytes d(65536);
             return b(fx->readEeprom(0, d.data(), 65536));
         },
         "false", 0},
        {"writeEeprom 65536",
         [&] {
             Bytes d(65536);
             return b(fx->writeEeprom(0, d.data(), 65536));
         },
         "false", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        device->transcript().clear();
        EXPECT_EQ(outcome(row.call), row.result);
        EXPECT_EQ(transfers(*device).size(), row.transfers);
    }
}

// A failed EEPROM read takes its data phase and its own reply, so the next read gets its own.
TEST_F(FX2Test, AFailedEepromReadLeavesNoReplyForTheNextRead)
{
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().eepromReadFailures = 1; });
    Bytes data(4);
    EXPECT_FALSE(fx->readEeprom(8, data.data(), 4));
    // The failing device still delivers four bytes on 0x88 before its reply with status 01.
    // Leaving that reply unread would give the next read a stale status.
    EXPECT_EQ(transfers(*device), (std::vector<std::string> {"01>0100080004", "88<FFFFFFFF", "81<0101"}));
    ASSERT_TRUE(fx->readEeprom(8, data.data(), 4));
    EXPECT_EQ(hex(data.data(), 4), "67120000") << "the serial at byte 8";
}

TEST_F(FX2Test, EepromReadWithThePipeOnGoesThroughAlignedI2cPages)
{
    // With the event pipe on, readEeprom stops using command 01 and talks to the EEPROM as I2C
    // device 0x51.
    ASSERT_TRUE(fx->enableEventEndpoint());
    Bytes expected = eeprom();
    device->transcript().clear();
    // Bytes 30 to 69 are split at multiples of 32 into 2, 32 and 6 bytes. Each piece is a two-byte
    // address write without a stop (001E, 0020, 0040) followed by a read with a stop.
    Bytes data(40);
    ASSERT_TRUE(fx->readEeprom(30, data.data(), 40));
    EXPECT_EQ(data, Bytes(expected.begin() + 30, expected.begin() + 70));
    EXPECT_EQ(transfers(*device),
              (std::vector<std::string> {
                  "01>200051020002001E", "81<200000", "01>200051040002",
                  "81<200000" + hex(expected.data() + 30, 2), "01>2000510200020020", "81<200000",
                  "01>200051040020", "81<200000" + hex(expected.data() + 32, 32), "01>2000510200020040",
                  "81<200000", "01>200051040006", "81<200000" + hex(expected.data() + 64, 6)}));

    // On this route the range ends at 4096: 4090 + 10 = 4100 is refused, while 4086 + 10 = 4096
    // just fits. Length 0 succeeds without traffic.
    const struct {
        uint16_t address;
        uint32_t length;
        bool result;
    } edges[] = {{0, 0, true}, {4090, 10, false}, {4086, 10, true}};
    for (const auto& e : edges) {
        SCOPED_TRACE(e.address);
        device->transcript().clear();
        // One byte more than needed keeps the vector non-empty for length 0, where data() might
        // otherwise be null.
        Bytes d(e.length + 1);
        EXPECT_EQ(fx->readEeprom(e.address, d.data(), e.length), e.result);
        if (!e.result || e.length == 0) {
            EXPECT_TRUE(transfers(*device).empty());
        }
    }
}

TEST_F(FX2Test, EepromWritePiecesAndPagesWithCountedWaits)
{
    // Bytes 9 to 108 touch 26 pages of 4. The write goes out in four pieces whose three boundaries
    // fall inside pages, so three pages are written in two parts: 29 page writes. No wait follows
    // a piece's last page: 29 - 4 = 25. With pages of 32, bytes 20 to 59 touch two pages, hence
    // two writes and one wait.
    const struct {
        const char* name;
        uint16_t pageSize;
        bool viaI2c;
        uint16_t address;
        uint32_t length;
        size_t opcode2;   // opcode-2 commands sent
        size_t i2cWrites; // page writes through I2C
        int waits;        // 100 ms waits between pages
    } rows[] = {
        {"page 4, direct", 4, false, 9, 100, 4, 0, 0},     {"page 4, status 2", 4, true, 9, 100, 4, 29, 25},
        {"page 32, direct", 32, false, 20, 40, 1, 0, 0},   {"page 32, status 2", 32, true, 20, 40, 1, 2, 1},
        {"status 2, one page", 32, true, 64, 32, 1, 1, 0}, {"status 2, length 0", 32, true, 64, 0, 1, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fx->setEepromPageSize(row.pageSize);
        // With this set, the opcode-2 command is still sent, but the data then travels as I2C page
        // writes. The length 0 row shows the command alone.
        board([&](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) { b.writeViaI2c = row.viaI2c; });
        Bytes data(row.length);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + row.pageSize);
        device->transcript().clear();
        waits = 0;
        const auto before = clock->now();
        EXPECT_TRUE(fx->writeEeprom(row.address, data.data(), row.length));
        size_t opcode2 = 0, i2c = 0;
        for (const auto& t : transfers(*device)) {
            // rfind with position 0 tests for a prefix, and the bool adds 0 or 1 to the count.
            opcode2 += t.rfind("01>02", 0) == 0;
            // The last two digits are the mode byte 00, a write with a stop, so other I2C commands
            // to device 0x51 are not counted.
            i2c += t.rfind("01>20005100", 0) == 0;
        }
        EXPECT_EQ(opcode2, row.opcode2);
        EXPECT_EQ(i2c, row.i2cWrites);
        EXPECT_EQ(waits.load(), row.waits);
        // Exact equality works because the sleeper moves the simulated clock by the time
        // requested: 25 waits make 2500 ms.
        EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(100) * row.waits);
        Bytes now = eeprom();
        EXPECT_EQ(Bytes(now.begin() + row.address, now.begin() + row.address + row.length), data);
    }
}

TEST_F(FX2Test, EepromWriteThroughI2cRefusesPast4096)
{
    board([](UsbSim::Fx2TestBoard& b, UsbSim::Fx2Firmware&) { b.writeViaI2c = true; });
    Bytes data(10, 1);
    // 4090 + 10 = 4100 passes the end of the 4096 bytes reachable through I2C.
    EXPECT_FALSE(fx->writeEeprom(4090, data.data(), 10));
    // Address 0 lies well inside the range, so the refusal below comes from the reply status 5:
    // not each nonzero status leads to the I2C route.
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().replyStatus[2] = 5; });
    EXPECT_FALSE(fx->writeEeprom(0, data.data(), 10));
}

TEST_F(FX2Test, PageSizeIsStoredOnlyInRange)
{
    for (uint16_t size : {0, 33, 4, 1, 32}) {
        // Read anew for each size, since an accepted size becomes the value that the next refused
        // one must leave in place.
        const uint16_t before = fx->eepromPageSize();
        fx->setEepromPageSize(size);
        EXPECT_EQ(fx->eepromPageSize(), size >= 1 && size <= 32 ? size : before);
    }
}

TEST_F(FX2Test, DestructorTurnsTheEventPipeOff)
{
    ASSERT_TRUE(fx->enableEventEndpoint());
    device->transcript().clear();
    fx.reset();
    EXPECT_EQ(transfers(*device), (std::vector<std::string> {"01>30", "81<3000"}));
    // Starts as true, so the check below fails unless the firmware's real state was copied in.
    bool firmwarePipe = true;
    board([&](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { firmwarePipe = fw.eventPipeOn(); });
    EXPECT_FALSE(firmwarePipe);
}

TEST_F(FX2Test, ConstructorFailures)
{
    // The constructor resets the device before anything else can be checked; a failed reset
    // surfaces as the USB status exception.
    device->faults(
        [](UsbSim::DeviceFaults& f) { f.failNext[UsbSim::TransferKind::Fx2Reset] = MORVAK_USB_STATUS_IO; });
    EXPECT_THROW(FX2 {usb}, MorvakUSBStatusError);
    // The reset works this time, but no reply arrives, so the constructor cannot identify the
    // firmware and throws its own class with code 10004.
    board([](UsbSim::Fx2TestBoard&, UsbSim::Fx2Firmware& fw) { fw.faults().dropReplies = true; });
    try {
        FX2 second(usb);
        ADD_FAILURE() << "constructed without an identification";
    } catch (const EInitializationErrorFX2GetInfoFailed& e) {
        EXPECT_EQ(e.getCode(), 10004);
        EXPECT_STREQ(e.what(), "FX2 getInfo failed");
    }
}

TEST_F(FX2Test, FirmwareTestAndLoader)
{
    EXPECT_TRUE(isFirmwareRunningFX2(usb));
    EXPECT_EQ(fx->firmwareVersion().toString(), "1.0.1.0");
    // Plugged but not booted, so the firmware test has a device on which it must answer false.
    const uint64_t bootId = plug("fx2test", 5);
    auto boot = USBIO::open(entryOf(bootId));
    EXPECT_FALSE(isFirmwareRunningFX2(boot));
    // The refused image comes first: the same handle must still accept the right image afterwards.
    Bytes wrong = fx2Image("unknown");
    EXPECT_FALSE(loadFirmwareFX2(boot, ByteSpan {wrong.size(), wrong.data()}));
    Bytes image = fx2Image();
    EXPECT_TRUE(loadFirmwareFX2(boot, ByteSpan {image.size(), image.data()}));
}

// Another thread's I2C moves the EEPROM's address pointer; the pipe-on read keeps its pointer
// write and its read together, so it always reads the bytes it asked for.
class FX2Concurrency : public SimUsbTest { };

TEST_F(FX2Concurrency, PipeOnEepromReadAgainstOtherI2cTraffic)
{
    // Built on SimUsbTest directly, without the manual clock and counting sleeper of FX2Test,
    // since two threads share this FX2.
    const uint64_t id = bootFx2(plug("fx2test", kSerial));
    auto usb = USBIO::open(entryOf(id));
    FX2 fx(usb);
    // Puts readEeprom on its I2C route, the one that shares the address pointer with the other
    // thread.
    ASSERT_TRUE(fx.enableEventEndpoint());
    Bytes pattern(256);
    // The 256 values are all different, so data read from a wrong offset cannot match.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i ^ 0x5A);
    bus->find(id)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) {
        std::copy(pattern.begin(), pattern.end(), fw.board().eeprom().bytes().begin() + 1024);
    });
    std::atomic<bool> stop {false};
    std::atomic<int> moved {0};
    std::thread other([&] {
        // Two bytes are just an address: they move the pointer to 0x0F00, far from the pattern at
        // 1024, and store nothing.
        uint8_t pointer[2] = {0x0F, 0x00};
        while (!stop.load()) {
            // An exception leaving the thread function would end the whole process, so failed
            // writes are swallowed and not counted in moved.
            try {
                fx.i2cWrite(FX2::eepromDevice, ByteSpan {2, pointer}, true);
                ++moved;
            } catch (const std::exception&) {
            }
        }
    });
    // Waits for the first successful pointer move, so that the reads do not start before the other
    // thread is at work.
    while (moved.load() == 0)
        std::this_thread::yield();
    int wrong = 0;
    // 192 start offsets keep each 64-byte read within the pattern: the last one covers pattern
    // bytes 191 to 254. Most starts are unaligned and spread the read over three pages, with more
    // places for the other thread to come between.
    for (int round = 0; round < 192; ++round) {
        Bytes data(64);
        ASSERT_TRUE(fx.readEeprom(static_cast<uint16_t>(1024 + round), data.data(), 64));
        wrong += !std::equal(data.begin(), data.end(), pattern.begin() + round);
    }
    stop = true;
    // The thread uses fx, stop and moved by reference, so it has to end before they go out of
    // scope.
    other.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace Morvak
