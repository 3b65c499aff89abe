// The EEPROM readers and writers bound to a controller channel: the FX2 data block over any
// channel's EEPROM operations, and the FX3 channel's signed image in memory and in its EEPROM.
// Kept apart from the byte-level checks so those build without the channels.
#include "core/formats/byteorder.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"
#include "usb/fx3.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace Morvak {

namespace {

// The channel's EEPROM operations as the byte-level readers and writers take them. The
// channels report failures by their result; anything a channel throws all the same is a
// failed transfer too.
EepromReader channelReader(AbstractFX& channel)
{
    return [&channel](uint16_t address, uint8_t* data, uint32_t length) {
        try {
            return channel.readEeprom(address, data, length);
        } catch (const std::exception&) {
            return false;
        }
    };
}

EepromWriter channelWriter(AbstractFX& channel)
{
    return [&channel](uint16_t address, const uint8_t* data, uint32_t length) {
        try {
            return channel.writeEeprom(address, data, length);
        } catch (const std::exception&) {
            return false;
        }
    };
}

} // namespace

std::shared_ptr<EepromIFF> readEepromIFF(std::shared_ptr<AbstractFX> channel)
{
    return readEepromIFFAt(std::move(channel), kEepromBlockAddress, kEepromBlockSizeLimit);
}

std::shared_ptr<EepromIFF> readEepromIFFAt(std::shared_ptr<AbstractFX> channel, uint16_t address,
                                           uint16_t sizeLimit)
{
    if (!channel)
        return nullptr;
    const EepromBlockChecksum checksum = dynamic_cast<FX2*>(channel.get()) != nullptr
        ? EepromBlockChecksum::Mpeg2
        : EepromBlockChecksum::Zlib;
    return readEepromBlock(channelReader(*channel), address, sizeLimit, checksum);
}

bool readRawEepromBlock(std::shared_ptr<FX2> channel, void* destination, uint32_t* length)
{
    return channel && readRawEepromBlock(channelReader(*channel), destination, length);
}

bool matchesEepromBlock(std::shared_ptr<FX2> channel, const void* data, uint32_t length)
{
    return channel && matchesEepromBlock(channelReader(*channel), data, length);
}

bool writeEepromBlock(std::shared_ptr<FX2> channel, const void* data, uint32_t length)
{
    return channel && writeEepromBlock(channelWriter(*channel), data, length);
}

// ---- the signed image ----

std::shared_ptr<EepromIFF> FX3::readSignedEepromIFF()
{
    std::vector<uint8_t> copy;
    try {
        MutexLock lock(m_exchangeMutex);
        copy = m_image;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return verifyEepromImageSignature({copy.data() + headerAt, copy.data()});
}

bool FX3::hasSameEepromSignature(const uint8_t* image, int size)
{
    if (image == nullptr || size != static_cast<int>(eepromSize))
        return false;
    const uint32_t at = headerAt + kEepromImageSignatureOffset;
    MutexLock lock(m_exchangeMutex);
    return std::equal(image + at, image + at + kEepromImageSignatureSize, m_image.begin() + at);
}

bool FX3::writeEepromHeader(uint16_t length)
{
    std::vector<uint8_t> image;
    try {
        image.assign(eepromSize, 0xFF);
        MutexLock lock(m_exchangeMutex);
        const auto header
            = buildEepromImageHeader(length, m_image.data() + headerAt + kEepromImageSignatureOffset);
        if (!header)
            return false;
        if (std::equal(header->begin(), header->end(), m_image.begin() + headerAt))
            return true;
        std::copy_n(m_image.begin(), headerAt, image.begin());
        std::copy(header->begin(), header->end(), image.begin() + headerAt);
    } catch (const std::exception&) {
        return false;
    }
    // Each verified chunk lands in the in-memory image as well.
    return writeEeprom(0, image.data(), eepromSize);
}

bool FX3::writeEepromImage(const uint8_t* image, int size)
{
    if (image == nullptr || size != static_cast<int>(eepromSize))
        return false;
    std::vector<uint8_t> copy;
    std::vector<uint8_t> readBack;
    try {
        copy.assign(image, image + eepromSize);
        readBack.resize(eepromSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint8_t* header = copy.data() + headerAt;
    const uint16_t length = readLE16(header + 10);
    // The steps below put the data where the length says it goes and then store the image's
    // own header: any other layout would end in an EEPROM that fails its check although every
    // step succeeded, and an empty range cannot be written at all.
    const auto expected = buildEepromImageHeader(length, header + kEepromImageSignatureOffset);
    if (length == 0 || !expected || !std::equal(expected->begin(), expected->end(), header))
        return false;
    const uint16_t offset = eepromImageDataOffset(length);
    if (!writeEepromHeader(length) || !writeEeprom(offset, copy.data() + offset, length)
        || !writeEeprom(headerAt, header, kEepromImageHeaderSize))
        return false;
    if (!readEeprom(headerAt, readBack.data() + headerAt, kEepromImageHeaderSize)
        || !readEeprom(offset, readBack.data() + offset, length))
        return false;
    MutexLock lock(m_exchangeMutex);
    return std::equal(readBack.begin() + headerAt, readBack.begin() + headerAt + kEepromImageHeaderSize,
                      m_image.begin() + headerAt)
        && std::equal(readBack.begin() + offset, readBack.begin() + offset + length,
                      m_image.begin() + offset);
}

} // namespace Morvak
