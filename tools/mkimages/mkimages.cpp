// morvak-mkimages: writes every image of drivers/images/imagetable.h as a container file
// (<name>.img: 32-byte header + zlib stream, level 9) and one assembly file that places them
// in the library's read-only data (embeddedimages.S).
//
//   morvak-mkimages --out DIR [--real DIR] [--only NAME]
//
// Without a real image a row gets a deterministic stand-in (see imagetable.h): its content
// opens with the row's tag, and the share of pseudo-random bytes behind it is tuned until the
// zlib stream has exactly the row's compressed size. A row whose sizes cannot both be met
// fails the build with a line naming it. --real DIR takes <name>.bin (the uncompressed image)
// from DIR where present: its size must be the row's inflated size; its compressed size is
// whatever level 9 gives (reported when it differs from the row). --only writes one row's
// container (for tests) and no assembly.
#include "drivers/images/imagetable.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Morvak::ImageKind;
using Morvak::ImageRow;
using Bytes = std::vector<uint8_t>;

struct RowFailure : std::runtime_error {
    RowFailure(const ImageRow& row, const std::string& what)
        : std::runtime_error(std::string("row ") + row.name + ": " + what)
    {
    }
};

void putLe32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// splitmix64: a fixed generator, so every build writes the same bytes.
struct Random {
    uint64_t state;
    uint8_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint8_t>((z ^ (z >> 31)) >> 56);
    }
};

uint64_t nameSeed(const char* name, uint32_t variant)
{
    uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
    for (const char* p = name; *p; ++p)
        h = (h ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
    return h ^ (static_cast<uint64_t>(variant) << 32);
}

// Bytes of content the kind's structure leaves for tag, random bytes and filler.
uint32_t dataLength(const ImageRow& row)
{
    switch (row.kind) {
    case ImageKind::Fx2Firmware:
    case ImageKind::Fpga:
        return row.inflatedSize;
    case ImageKind::Fx3Firmware:
        // header 4, section header 8, terminating section 8, checksum 4
        if (row.inflatedSize % 4 != 0 || row.inflatedSize < 24)
            throw RowFailure(row, "an FX3 boot image needs a size of 24 or more, a multiple of 4");
        return row.inflatedSize - 24;
    case ImageKind::QorbitHex: {
        // extended address record (7) and end-of-file record (5) around k data records of
        // 5 bytes overhead and 1..16 data bytes each.
        if (row.inflatedSize < 12 + 6)
            throw RowFailure(row, "too small for HEX records");
        const uint32_t body = row.inflatedSize - 12;
        const uint32_t records = (body + 20) / 21;
        if (body < 6 * records)
            throw RowFailure(row, "no division into HEX records of 1 to 16 bytes fits");
        return body - 5 * records;
    }
    }
    throw RowFailure(row, "unknown kind");
}

Bytes dataArea(const ImageRow& row, uint32_t length, uint32_t randomCount, uint32_t variant)
{
    const std::string tag = Morvak::imageTag(row);
    Bytes data(tag.begin(), tag.end());
    Random random {nameSeed(row.name, variant)};
    for (uint32_t i = 0; i < randomCount; ++i)
        data.push_back(random.next());
    // Unprogrammed flash reads 0xFF; everything else fills with zeros.
    data.resize(length, row.kind == ImageKind::QorbitHex ? 0xFF : 0x00);
    return data;
}

Bytes structure(const ImageRow& row, const Bytes& data)
{
    switch (row.kind) {
    case ImageKind::Fx2Firmware:
    case ImageKind::Fpga:
        return data;
    case ImageKind::Fx3Firmware: {
        Bytes out {'C', 'Y', 0x1C, 0xB0};
        putLe32(out, static_cast<uint32_t>(data.size() / 4));
        putLe32(out, Morvak::fx3ImageLoadAddress);
        out.insert(out.end(), data.begin(), data.end());
        putLe32(out, 0);
        putLe32(out, Morvak::fx3ImageLoadAddress);
        uint32_t sum = 0;
        for (std::size_t i = 0; i < data.size(); i += 4)
            sum += static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8
                | static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
        putLe32(out, sum);
        return out;
    }
    case ImageKind::QorbitHex: {
        const uint32_t body = row.inflatedSize - 12;
        const uint32_t records = (body + 20) / 21;
        Bytes out;
        auto record = [&out](uint8_t type, uint16_t address, const uint8_t* bytes, uint8_t n) {
            uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
            out.push_back(n);
            out.push_back(static_cast<uint8_t>(address >> 8));
            out.push_back(static_cast<uint8_t>(address));
            out.push_back(type);
            for (uint8_t i = 0; i < n; ++i) {
                out.push_back(bytes[i]);
                sum = static_cast<uint8_t>(sum + bytes[i]);
            }
            out.push_back(static_cast<uint8_t>(-sum));
        };
        const uint8_t upper[2] = {0, 0};
        record(4, 0, upper, 2);
        std::size_t offset = 0;
        for (uint32_t r = 0; r < records; ++r) {
            // spread the data bytes evenly; the first records take the remainder
            const std::size_t n = data.size() / records + (r < data.size() % records ? 1 : 0);
            record(0, static_cast<uint16_t>(offset), data.data() + offset, static_cast<uint8_t>(n));
            offset += n;
        }
        record(1, 0, nullptr, 0);
        return out;
    }
    }
    throw RowFailure(row, "unknown kind");
}

Bytes deflate9(const Bytes& content)
{
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, content.data(), static_cast<uLong>(content.size()), 9) != Z_OK)
        throw std::runtime_error("zlib compress2 failed");
    out.resize(size);
    return out;
}

struct Attempt {
    Bytes content;
    Bytes stream;
};

Attempt attempt(const ImageRow& row, uint32_t length, uint32_t randomCount, uint32_t variant)
{
    Attempt a;
    a.content = structure(row, dataArea(row, length, randomCount, variant));
    a.stream = deflate9(a.content);
    return a;
}

// Finds the number of pseudo-random bytes behind the tag that makes the stream exactly the
// row's compressed size: bisection on the (nearly monotonic) size, then a scan around the
// result, then other random sequences.
Attempt standIn(const ImageRow& row)
{
    const uint32_t length = dataLength(row);
    const uint32_t tagLength = static_cast<uint32_t>(Morvak::imageTag(row).size());
    if (length < tagLength)
        throw RowFailure(row, "too small for its tag");
    const uint32_t room = length - tagLength;
    const uint32_t target = row.compressedSize;
    for (uint32_t variant = 0; variant < 16; ++variant) {
        auto size = [&](uint32_t r) { return attempt(row, length, r, variant).stream.size(); };
        if (size(0) > target || size(room) < target)
            throw RowFailure(row,
                             "compressed size " + std::to_string(target) + " lies outside what "
                                 + std::to_string(row.inflatedSize) + " inflated bytes can give");
        uint32_t lo = 0;
        uint32_t hi = room;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (size(mid) < target)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (uint32_t d = 0; d <= 48; ++d) {
            for (int sign : {+1, -1}) {
                const int64_t r = static_cast<int64_t>(lo) + sign * static_cast<int64_t>(d);
                if (r < 0 || r > room || (d == 0 && sign < 0))
                    continue;
                Attempt a = attempt(row, length, static_cast<uint32_t>(r), variant);
                if (a.stream.size() == target)
                    return a;
            }
        }
    }
    throw RowFailure(row, "no stand-in compresses to exactly " + std::to_string(target) + " bytes");
}

std::optional<Bytes> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeIfChanged(const std::filesystem::path& path, const Bytes& bytes)
{
    if (auto old = readFile(path); old && *old == bytes)
        return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

Bytes container(const Bytes& stream, uint32_t inflated)
{
    Bytes out;
    putLe32(out, static_cast<uint32_t>(stream.size()));
    out.insert(out.end(), 8, 0); // the pointer field: never read, the stream follows the header
    putLe32(out, inflated);
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes build(const ImageRow& row, const std::optional<std::filesystem::path>& realDir)
{
    if (realDir) {
        if (auto real = readFile(*realDir / (std::string(row.name) + ".bin"))) {
            if (real->size() != row.inflatedSize)
                throw RowFailure(row,
                                 "real image has " + std::to_string(real->size())
                                     + " bytes, the loader needs " + std::to_string(row.inflatedSize));
            Bytes stream = deflate9(*real);
            if (stream.size() != row.compressedSize)
                std::cerr << "morvak-mkimages: row " << row.name << ": real image compresses to "
                          << stream.size() << " bytes (row: " << row.compressedSize << ")\n";
            return container(stream, row.inflatedSize);
        }
    }
    Attempt a = standIn(row);
    if (a.content.size() != row.inflatedSize || a.stream.size() != row.compressedSize)
        throw RowFailure(row, "sizes do not match the row");
    return container(a.stream, row.inflatedSize);
}

// The assembly names every container's checksum, so that it changes (and is assembled again)
// whenever an included container does.
std::string assembly(const std::filesystem::path& dir)
{
    std::string s = "# Generated by morvak-mkimages: the library's embedded images.\n";
    for (const ImageRow& row : Morvak::imageRows) {
        const Bytes bytes = readFile(dir / (std::string(row.name) + ".img")).value_or(Bytes {});
        const uLong sum = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
        s += std::string("# ") + row.name + " crc32 " + std::to_string(sum) + "\n";
    }
    s += "\t.section .rodata.morvak_images,\"a\",@progbits\n";
#define MORVAK_IMAGE_ASM(id, name, kind, compressed, inflated, version)                                      \
    s += "\t.balign 16\n\t.globl morvak_image_" #id "\n\t.hidden morvak_image_" #id                          \
         "\n\t.type morvak_image_" #id ", @object\nmorvak_image_" #id ":\n\t.incbin \""                      \
        + (dir / (std::string(name) + ".img")).string()                                                      \
        + "\"\n\t.size morvak_image_" #id ", .-morvak_image_" #id "\n";
    MORVAK_IMAGE_ROWS(MORVAK_IMAGE_ASM)
#undef MORVAK_IMAGE_ASM
    s += "\t.section .note.GNU-stack,\"\",@progbits\n";
    return s;
}

int usage()
{
    std::cerr << "usage: morvak-mkimages --out DIR [--real DIR] [--only NAME]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::filesystem::path> out;
    std::optional<std::filesystem::path> real;
    std::optional<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--out")
            out = argv[++i];
        else if (arg == "--real")
            real = argv[++i];
        else if (arg == "--only")
            only = argv[++i];
        else
            return usage();
    }
    if (!out)
        return usage();
    if (real && real->empty())
        real.reset();
    try {
        std::filesystem::create_directories(*out);
        const std::filesystem::path dir = std::filesystem::absolute(*out);
        bool found = false;
        for (const ImageRow& row : Morvak::imageRows) {
            if (only && *only != row.name)
                continue;
            found = true;
            writeIfChanged(dir / (std::string(row.name) + ".img"), build(row, real));
        }
        if (only && !found)
            throw std::runtime_error("no row named " + *only);
        if (!only) {
            const std::string text = assembly(dir);
            writeIfChanged(dir / "embeddedimages.S", Bytes(text.begin(), text.end()));
        }
    } catch (const std::exception& e) {
        std::cerr << "morvak-mkimages: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
