/*
 * Turns recorded USB transfers into readable text. decodeFx2 and decodeFx3 walk a transcript in
 * order and give one line per entry; they carry a little state along, because a data transfer or
 * reply can only be named from the command before it. Entries they cannot interpret get the
 * generic line, so nothing drops out of the listing. decodeFx2Spi instead picks out the SPI
 * commands alone and gives one line per frame, with each wire byte's bits reversed.
 */
#include "decoders.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace UsbSim {

namespace {

// Formats in two passes: the first only measures the text, the second writes it into a string of
// that size. The attribute lets the compiler check the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...)
{
    std::va_list args;
    va_start(args, pattern);
    // The first pass uses up its va_list, so the second needs a copy made beforehand.
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    // A negative size means formatting failed; the result is then an empty string.
    std::string out(size > 0 ? size_t(size) : 0, '\0');
    // The size passed includes the terminating zero, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, pattern, again);
    va_end(again);
    return out;
}

std::string hex(const uint8_t* data, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0)
            out += ' ';
        out += format("%02X", data[i]);
    }
    return out;
}

// Shows at most count bytes from a position on. Both limits are clamped to the vector, so callers
// may pass a length field taken from a packet without checking it first.
std::string hex(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX)
{
    if (from >= bytes.size())
        return {};
    // The check above keeps the subtraction from wrapping, and from + count is never formed, so
    // the default SIZE_MAX cannot overflow.
    return hex(bytes.data() + from, std::min(count, bytes.size() - from));
}

// "4 bytes: DE AD BE EF", "0 bytes", or "1048576 bytes, crc32 0x89ABCDEF" when the transcript
// kept only the start.
std::string payload(const TranscriptEntry& entry)
{
    if (entry.actual == 0)
        return "0 bytes";
    if (entry.whole())
        return format("%llu bytes: ", static_cast<unsigned long long>(entry.actual)) + hex(entry.prefix);
    return format("%llu bytes, crc32 0x%08X", static_cast<unsigned long long>(entry.actual), entry.crc);
}

const char* kindName(TransferKind kind)
{
    switch (kind) {
    case TransferKind::Control:
        return "control";
    case TransferKind::BulkOut:
        return "bulk out";
    case TransferKind::BulkIn:
        return "bulk in";
    case TransferKind::InterruptOut:
        return "interrupt out";
    case TransferKind::InterruptIn:
        return "interrupt in";
    case TransferKind::Fx2Reset:
        return "fx2 reset";
    case TransferKind::Fx2Renumerate:
        return "fx2 renumerate";
    case TransferKind::Fx2Load:
        return "fx2 load";
    case TransferKind::Fx3Load:
        return "fx3 load";
    }
    return "?";
}

// Success adds nothing, so a status in the text always marks a transfer that did not end with 0.
std::string withStatus(std::string line, const TranscriptEntry& entry)
{
    if (entry.status != 0)
        line += format(" -> status %u", entry.status);
    return line;
}

// The line of a transfer no decoder interprets.
std::string generic(const TranscriptEntry& entry)
{
    std::string line = kindName(entry.kind);
    switch (entry.kind) {
    case TransferKind::Control:
        // Bit 7 of the request type is the direction, bits 5 and 6 the type, the low five the
        // recipient: 0xC0 prints as in, type=2, recipient=0.
        line += format(" %s type=%u recipient=%u request=0x%02X value=0x%04X index=0x%04X: ",
                       (entry.requestType & 0x80) ? "in" : "out", (entry.requestType >> 5) & 3u,
                       entry.requestType & 0x1Fu, entry.request, entry.value, entry.index)
            + payload(entry);
        break;
    case TransferKind::BulkOut:
    case TransferKind::BulkIn:
    case TransferKind::InterruptOut:
    case TransferKind::InterruptIn:
        line += format(" 0x%02X: ", entry.endpoint) + payload(entry);
        break;
    case TransferKind::Fx2Load:
    case TransferKind::Fx3Load:
        // A load shows only its requested length, with no payload bytes or checksum.
        line += format(" %llu bytes", static_cast<unsigned long long>(entry.length));
        break;
    default:
        break;
    }
    return withStatus(line, entry);
}

// These three readers do not check bounds; the caller must have made sure that the field lies
// inside the vector.
uint16_t be16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes)
{
    uint32_t v = 0;
    // Starts at the highest byte and shifts it up: {0x34, 0x12} gives 0x12, then 0x1234. At most 4
    // bytes fit the result.
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | b[at + size_t(i)];
    return v;
}

// ---- FX2 ----

const char* fx2Name(uint8_t opcode, const std::vector<uint8_t>& cmd)
{
    switch (opcode) {
    case 0:
        return "getInfo";
    case 1:
        return "readEeprom";
    case 2:
        return "writeEeprom";
    case 3:
        return "readData";
    case 5:
        return "configure";
    case 6:
        return "stopAcquisition";
    case 8:
        return "endUpload";
    case 9:
        // Opcode 9 has two forms that differ only in length: from 9 bytes on, the packet carries
        // two 3-byte fields.
        return cmd.size() >= 9 ? "uploadDataAt" : "uploadData";
    case 10:
        return "forceTrigger";
    case 11:
        return "isAcquisitionActive";
    case 16:
        return "loadFpga";
    case 17:
        return "readRegisters";
    case 18:
        return "writeRegisters";
    case 32:
        // Bit 2 of the flags byte tells a read from a write; a packet too short to have that byte
        // is named a write.
        return cmd.size() >= 4 && (cmd[3] & 4) ? "i2cRead" : "i2cWrite";
    case 33:
        return "getI2cClock";
    case 34:
        return "setI2cClock";
    case 36:
        return "spiTransfer";
    case 48:
        return "disableEventEndpoint";
    case 49:
        return "enableEventEndpoint";
    case 65:
        return "setGeneratorState";
    default:
        // Null tells fx2Command to print the raw bytes, and fx2Reply to leave out the name.
        return nullptr;
    }
}

// The smallest packet whose fields the line shows.
size_t fx2FieldBytes(uint8_t opcode, const std::vector<uint8_t>& cmd)
{
    // These sizes guard the unchecked field reads in fx2Command, so the two must change together.
    // Opcode 3 reads 4 bytes at 2, 4 bytes at 6 and one at 10, hence 11.
    switch (opcode) {
    case 1:
    case 2:
    case 16:
        return 5;
    case 3:
        return 11;
    case 17:
    case 18:
        return 4;
    case 32:
        return 6;
    case 34:
    case 65:
        return 2;
    case 36:
        return 3;
    case 9:
        return cmd.size() >= 9 ? 9 : 1;
    default:
        return 1;
    }
}

// Describes one command packet, which must hold at least its opcode byte. The packet's size is
// compared with the needed field bytes before any field is read; a shorter one is shown raw with
// its name.
std::string fx2Command(const std::vector<uint8_t>& cmd)
{
    const uint8_t op = cmd[0];
    const char* name = fx2Name(op, cmd);
    if (!name)
        return format("command opcode=%u: ", op) + hex(cmd);
    std::string line = name;
    if (cmd.size() < fx2FieldBytes(op, cmd))
        return line + " (short): " + hex(cmd);
    switch (op) {
    case 1:
    case 2:
        // Address and length are big-endian here, while the start and count of opcode 3 are
        // little-endian.
        line += format(" address=0x%04X length=%u", be16(cmd, 1), be16(cmd, 3));
        break;
    case 3:
        line += format(" channel=%u start=%u count=%u bytesPerSample=%u", cmd[1], le(cmd, 2, 4),
                       le(cmd, 6, 4), cmd[10]);
        break;
    case 5:
        line += format(" %zu bytes: ", cmd.size()) + hex(cmd);
        break;
    case 9:
        if (cmd.size() >= 9)
            line += format(" a=0x%06X b=0x%06X", le(cmd, 1, 3), le(cmd, 4, 3));
        break;
    case 16:
        line += format(" length=%u", be32(cmd, 1));
        break;
    case 17:
        line += format(" address=0x%04X length=%u", be16(cmd, 1), cmd[3]);
        break;
    case 18:
        // Data begins after the count byte at index 3, and hex stops at the packet's end. A count
        // of 4 in a 6-byte packet shows two bytes and "(short of 4)".
        line += format(" address=0x%04X data=", be16(cmd, 1)) + hex(cmd, 4, cmd[3]);
        if (cmd.size() < 4u + cmd[3])
            line += format(" (short of %u)", cmd[3]);
        break;
    case 32: {
        const uint16_t count = be16(cmd, 4);
        line += format(" device=0x%04X %s length=%u", be16(cmd, 1), (cmd[3] & 2) ? "nostop" : "stop", count);
        // Only a write carries data in the command; a read's bytes come with the reply.
        if (!(cmd[3] & 4)) {
            line += " data=" + hex(cmd, 6, count);
            if (cmd.size() < 6u + count)
                line += " (short)";
        }
        break;
    }
    case 34:
        line += format(" code=%u", cmd[1]);
        break;
    case 36: {
        size_t at = 1;
        // The packet is a run of frames, each a target, a count and that many bytes. With counts 2
        // and 1, at goes from 1 to 5 to 8, the end of an 8-byte packet.
        while (at + 2 <= cmd.size()) {
            const uint8_t target = cmd[at];
            const uint8_t count = cmd[at + 1];
            line += format(" target=0x%02X data=", target) + hex(cmd, at + 2, count);
            if (cmd.size() < at + 2 + count) {
                line += " (short)";
                // Leaves the loop only: after a cut-off frame there is no known place for the next
                // one.
                break;
            }
            at += 2u + count;
        }
        break;
    }
    case 65:
        line += format(" value=%u", cmd[1]);
        break;
    default:
        // Opcodes without fields of their own still show any bytes that follow, so unexpected data
        // stays visible.
        if (cmd.size() > 1)
            line += " extra=" + hex(cmd, 1);
        break;
    }
    return line;
}

// Describes a reply by the layout of the command sent last, since the text is chosen by that
// opcode and not by anything in the reply. The whole command is needed too, because the names of
// opcodes 9 and 32 depend on its length or flags.
std::string fx2Reply(std::optional<uint8_t> lastOpcode, const std::vector<uint8_t>& cmd,
                     const std::vector<uint8_t>& reply)
{
    const char* name = lastOpcode ? fx2Name(*lastOpcode, cmd) : nullptr;
    std::string line = name ? std::string("reply ") + name : std::string("reply");
    if (reply.size() < 2)
        return line + " (short): " + hex(reply);
    // Before any command has been seen, 0xFF stands in: no case below matches it, so the line gets
    // the status and the remaining bytes.
    const uint8_t op = lastOpcode.value_or(0xFF);
    // This reply is handled apart because its layout differs: no status is shown, and the fields
    // run from a length at index 2 to the last 16-bit value at 9 and 10, hence 11 bytes.
    if (op == 0) {
        if (reply.size() < 11)
            return line + " (short): " + hex(reply);
        line += format(" length=%u build=%u release=%u minor=%u major=%u", reply[2], be16(reply, 3),
                       be16(reply, 5), be16(reply, 7), be16(reply, 9));
        if (reply.size() > 11)
            line += " extra=" + hex(reply, 11);
        return line;
    }
    line += format(" status=%u", reply[1]);
    switch (op) {
    case 11:
        if (reply.size() >= 3)
            return line + format(" active=%u", reply[2]);
        break;
    case 17:
        // Returned even without data, so an empty register reply is visible as such.
        return line + " data=" + hex(reply, 2);
    case 32:
        if (reply.size() >= 3) {
            line += format(" i2c=%u", reply[2]);
            if (reply.size() > 3)
                line += " data=" + hex(reply, 3);
            return line;
        }
        break;
    case 33:
        if (reply.size() >= 3)
            return line + format(" code=%u", reply[2]);
        break;
    case 36:
        if (reply.size() >= 3)
            return line + " spi=" + hex(reply, 2);
        break;
    default:
        break;
    }
    // Reached by opcodes without a layout of their own and by replies too short for theirs; what
    // follows the status is still shown.
    if (reply.size() > 2)
        line += " extra=" + hex(reply, 2);
    return line;
}

// ---- FX3 ----

std::string fx3FpgaStatus(uint8_t status)
{
    // The raw value always comes first, so bits that have no word here can still be read from it.
    std::string line = format("fpgaStatus 0x%02X", status);
    if (status & 0x02)
        line += " ready";
    if (status & 0x04)
        line += " taken";
    if (status & 0x20)
        line += " done";
    return line;
}

std::string fx3Data(const TranscriptEntry& entry)
{
    return entry.whole()
        ? hex(entry.prefix)
        : format("%llu bytes, crc32 0x%08X", static_cast<unsigned long long>(entry.actual), entry.crc);
}

// Names one control transfer by its request number. No value means that the caller should use the
// generic line: the type is not vendor, the direction does not fit or the number is unknown. A
// successful start request also sets bitstreamLeft, which changes how decodeFx3 reads the bulk
// transfers that follow.
std::optional<std::string> fx3Request(const TranscriptEntry& entry, uint64_t& bitstreamLeft)
{
    const bool in = (entry.requestType & 0x80) != 0;
    // Type 2 is the vendor type; standard and class requests reuse the same numbers with other
    // meanings.
    if (((entry.requestType >> 5) & 3) != 2)
        return std::nullopt;
    const auto& d = entry.prefix;
    // Reply fields are decoded only on success, as a failed read may have delivered nothing
    // usable.
    const bool ok = entry.status == 0;
    switch (entry.request) {
    case 0xA0:
        if (in)
            return std::nullopt;
        // A zero-length write is the jump that ends a boot load. In both forms value holds the low
        // and index the high half of the address: value 0x0100 with index 0x4000 gives 0x40000100.
        if (entry.length == 0)
            return format("boot jump entry=0x%08X", uint32_t(entry.value) | uint32_t(entry.index) << 16);
        return format("boot write address=0x%08X length=%llu",
                      uint32_t(entry.value) | uint32_t(entry.index) << 16,
                      static_cast<unsigned long long>(entry.length));
    case 176:
        if (!in)
            return std::nullopt;
        if (ok && d.size() >= 8)
            return format("getInfo build=%u release=%u minor=%u major=%u", le(d, 0, 2), le(d, 2, 2),
                          le(d, 4, 2), le(d, 6, 2));
        return "getInfo " + hex(d);
    case 177:
        return std::string("resetController");
    case 178:
        return std::string("request178");
    case 179:
        if (!in)
            return std::nullopt;
        return ok && !d.empty() ? fx3FpgaStatus(d[0]) : std::string("fpgaStatus");
    case 180:
        if (in)
            return std::nullopt;
        if (d.size() < 4)
            return "fpgaStart (short): " + hex(d);
        // A refused start leaves the count alone, so later bulk packets are not taken for
        // bitstream data.
        if (ok)
            bitstreamLeft = le(d, 0, 4);
        return format("fpgaStart length=%u", le(d, 0, 4));
    case 181:
        return std::string("fpgaEnd");
    case 182: {
        std::string line = format("%s address=0x%04X length=%u", in ? "eepromRead" : "eepromWrite",
                                  entry.index, static_cast<unsigned>(entry.length));
        // The device is printed only when it differs from 0x50, which keeps the common line short.
        if (entry.value != 0x50)
            line += format(" device=0x%02X", entry.value);
        if (entry.actual > 0)
            line += " data=" + fx3Data(entry);
        return line;
    }
    case 183: {
        // The mask leaves the 7-bit device address out of index.
        std::string line = format("%s device=0x%02X length=%u", in ? "i2cRead" : "i2cWrite",
                                  entry.index & 0x7Fu, static_cast<unsigned>(entry.length));
        if (entry.actual > 0)
            line += " data=" + fx3Data(entry);
        return line;
    }
    case 184:
        return std::string("stopStream");
    case 185:
        return std::string("request185");
    case 186:
        return format("setIdle flag=%u", entry.value);
    case 187:
        // This data comes from the host, so it is shown whatever the status; the reading request
        // below needs a successful reply.
        return d.size() >= 4 ? format("setI2cClock hz=%u", le(d, 0, 4)) : "setI2cClock (short): " + hex(d);
    case 188:
        return ok && d.size() >= 4 ? format("getI2cClock hz=%u", le(d, 0, 4)) : std::string("getI2cClock");
    case 189:
        return std::string("shutdown");
    case 190:
        return ok && d.size() >= 4 ? format("i2cWriteResult value=%u", le(d, 0, 4))
                                   : std::string("i2cWriteResult");
    default:
        return std::nullopt;
    }
}

} // namespace

std::vector<std::string> decodeFx2(const std::vector<TranscriptEntry>& transcript)
{
    std::vector<std::string> lines;
    std::optional<uint8_t> lastOpcode;
    // Kept whole for fx2Reply, which looks up names by the command's size and flags as well as its
    // opcode.
    std::vector<uint8_t> lastCommand;
    uint8_t dataPhase = 0; // the opcode whose data goes to 0x02 next (2 or 16)
    for (const auto& entry : transcript) {
        std::string line;
        // The check for a nonzero size comes before prefix[0] is read; an empty packet falls
        // through to the generic line.
        if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x01 && entry.actual > 0) {
            lastCommand = entry.prefix;
            lastOpcode = entry.prefix[0];
            // Other commands do not clear the phase, so data on 0x02 keeps its label until the
            // next opcode 2 or 16.
            if (*lastOpcode == 2 || *lastOpcode == 16)
                dataPhase = *lastOpcode;
            line = fx2Command(entry.prefix);
            // When the transcript kept only the packet's start, the real size is added, since the
            // fields above describe just that part.
            if (!entry.whole())
                line += format(" (%llu bytes)", static_cast<unsigned long long>(entry.actual));
        } else if (entry.kind == TransferKind::BulkIn && entry.endpoint == 0x81 && entry.status == 0) {
            line = fx2Reply(lastOpcode, lastCommand, entry.prefix);
        } else if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x02) {
            line = std::string(dataPhase == 16      ? "fpga data "
                                   : dataPhase == 2 ? "eeprom data "
                                                    : "0x02 data ")
                + payload(entry);
        } else if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x04) {
            line = "upload data " + payload(entry);
        } else if (entry.kind == TransferKind::BulkIn && entry.endpoint == 0x86 && entry.status == 0) {
            line = "samples " + payload(entry);
        } else if (entry.kind == TransferKind::BulkIn && entry.endpoint == 0x88 && entry.status == 0) {
            line = "eeprom data " + payload(entry);
        } else {
            // Failed reads come here too, as the branches for incoming data require status 0.
            // generic appends the status itself, so the loop skips the withStatus call below.
            lines.push_back(generic(entry));
            continue;
        }
        lines.push_back(withStatus(line, entry));
    }
    return lines;
}

std::vector<std::string> decodeFx3(const std::vector<TranscriptEntry>& transcript)
{
    std::vector<std::string> lines;
    // Bytes of the announced bitstream still to come; above 0 it makes every bulk packet to 0x01
    // bitstream data.
    uint64_t bitstreamLeft = 0;
    int pendingRead = -1; // bytes asked for by the last 0x72 packet, -1: none
    for (const auto& entry : transcript) {
        std::optional<std::string> line;
        const auto& d = entry.prefix;
        if (entry.kind == TransferKind::Control) {
            // A request without a value here is printed by generic at the end of the loop.
            line = fx3Request(entry, bitstreamLeft);
        } else if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x01 && bitstreamLeft > 0) {
            // Tested before the register packets because bitstream bytes may begin with 0x77 or
            // 0x72 as well.
            line = "fpga bitstream " + payload(entry);
            // The minimum keeps the unsigned count from wrapping when more arrives than was
            // announced. From 10000, packets of 4096, 4096 and 1808 leave 5904, 1808 and 0.
            bitstreamLeft -= std::min(bitstreamLeft, entry.actual);
        } else if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x01 && entry.actual >= 32
                   && entry.actual % 4 == 0 && (d[0] == 0x77 || d[0] == 0x72)) {
            if (d[0] == 0x77) {
                // The count at index 2 limits what is shown from index 4 on; the rest of the
                // packet appears only in the total size.
                line = format("registerWrite address=0x%02X count=%u", d[1], d[2])
                    + " data=" + hex(d, 4, d[2])
                    + format(" (%llu bytes)", static_cast<unsigned long long>(entry.actual));
            } else {
                line = format("registerRead address=0x%02X count=%u (%llu bytes)", d[1], d[2],
                              static_cast<unsigned long long>(entry.actual));
                // Remembered so that the reply can be cut to the bytes asked for.
                pendingRead = d[2];
            }
            // Normally the flag is 1 for a count above 1 and 0 otherwise, so it is printed only
            // when it breaks that pattern.
            if (d[3] != (d[2] > 1 ? 1 : 0))
                *line += format(" flag=%u", d[3]);
        } else if (entry.kind == TransferKind::BulkOut && entry.endpoint == 0x01) {
            line = "packet " + payload(entry);
        } else if (entry.kind == TransferKind::BulkIn && entry.endpoint == 0x81 && pendingRead >= 0
                   && entry.status == 0) {
            // With a count of 2 and a 32-byte reply, two bytes are shown and the total still says
            // 32.
            line = "registerRead reply data=" + hex(d, 0, size_t(pendingRead))
                + format(" (%llu bytes)", static_cast<unsigned long long>(entry.actual));
            // One request explains one reply; a further read without a new request gets the
            // generic line. A failed read does not get here, so the request stays pending for a
            // repeat.
            pendingRead = -1;
        }
        lines.push_back(line ? withStatus(*line, entry) : generic(entry));
    }
    return lines;
}

// Mirrors a byte by swapping its halves, then pairs of bits, then neighbouring bits: 0x12 becomes
// 0x21, 0x84 and finally 0x48.
uint8_t reverseBits(uint8_t byte)
{
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

// Prints one SPI frame after undoing the wire's bit order. The layout sets only the grouping:
// single bytes, big-endian 16-bit words, or a byte followed by such a word, printed as a pair.
std::string decodeSpiFrame(uint8_t target, const uint8_t* wire, size_t length, SpiLayout layout)
{
    std::vector<uint8_t> b(length);
    std::transform(wire, wire + length, b.begin(), reverseBits);
    std::string line = format("target=0x%02X", target);
    const size_t step = layout == SpiLayout::Bytes ? 1 : layout == SpiLayout::Words ? 2 : 3;
    size_t at = 0;
    // Takes whole groups only, which keeps be16 inside the vector; 5 bytes as words give two words
    // and leave one byte for the rest below.
    for (; at + step <= b.size(); at += step) {
        if (layout == SpiLayout::Bytes)
            line += format(" %02X", b[at]);
        else if (layout == SpiLayout::Words)
            line += format(" %04X", be16(b, at));
        else
            line += format(" %02X=%04X", b[at], be16(b, at + 1));
    }
    if (at < b.size())
        line += " rest=" + hex(b, at);
    return line;
}

// Lists the SPI frames of every opcode 36 command and ignores all other entries, so its lines do
// not match the transcript one to one. A command with several frames gives several lines, each
// with the command's status.
std::vector<std::string> decodeFx2Spi(const std::vector<TranscriptEntry>& transcript, SpiLayout layout)
{
    std::vector<std::string> lines;
    for (const auto& entry : transcript) {
        if (entry.kind != TransferKind::BulkOut || entry.endpoint != 0x01 || entry.actual == 0
            || entry.prefix[0] != 36)
            continue;
        const auto& cmd = entry.prefix;
        size_t at = 1;
        while (at + 2 <= cmd.size()) {
            // Clamped to what the packet holds, because decodeSpiFrame reads exactly count bytes
            // from the pointer. The loop condition keeps the subtraction from going below zero.
            const size_t count = std::min<size_t>(cmd[at + 1], cmd.size() - at - 2);
            std::string line = "spi " + decodeSpiFrame(cmd[at], cmd.data() + at + 2, count, layout);
            if (count < cmd[at + 1])
                line += format(" (short of %u)", cmd[at + 1]);
            lines.push_back(withStatus(line, entry));
            // Advancing by the clamped count puts a cut-off frame's end at the packet's end, which
            // stops the loop.
            at += 2 + count;
        }
    }
    return lines;
}

} // namespace UsbSim
