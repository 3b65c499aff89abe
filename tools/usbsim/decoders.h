// Turns a device's transcript into readable lines, one per transfer, so that tests can compare
// what a host sent with a short table instead of raw bytes.
//
// Common form: a transfer the decoders do not interpret reads "bulk out 0x02: 4 bytes: DE AD BE EF"
// (a transfer longer than the transcript keeps: "...: 1048576 bytes, crc32 0x89ABCDEF"); a failed
// transfer ends in " -> status <n>"; bytes are upper-case hex separated by spaces.
#pragma once

#include "transcript.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace UsbSim {

// The FX2 firmware's traffic: command packets on 0x01 as their operation and fields ("readData
// channel=1 start=10 count=3 bytesPerSample=2"), replies on 0x81 read against the command before
// them ("reply readRegisters status=0 data=07 00 00 00"), the data phases on 0x02, 0x04, 0x86 and
// 0x88 by what they carry, and the controller operations.
std::vector<std::string> decodeFx2(const std::vector<TranscriptEntry>& transcript);

// The FX3 firmware's traffic: vendor requests 176-190 by operation and fields ("eepromRead
// address=0x7F00 length=2048"), the boot loader's 0xA0 writes, the 0x77/0x72 register packets on
// 0x01 and the register-read reply on 0x81, and the FPGA bitstream that follows request 180.
std::vector<std::string> decodeFx3(const std::vector<TranscriptEntry>& transcript);

// How the bytes of one SPI frame group are laid out once their bit order is restored.
enum class SpiLayout {
    Bytes,          // each byte alone: "48"
    Words,          // 16-bit words, high byte first: "0180 0203"
    RegisterWrites, // {register, 16-bit value high byte first}: "00=0001 31=0002"
};

// Every byte of an SPI frame travels with its bit order reversed (bit 7 <-> bit 0).
uint8_t reverseBits(uint8_t byte);

// One frame group as it went on the wire, decoded: "target=0x02 00=0001 31=0002". Bytes that do
// not fill a last word or write are shown alone after "rest=".
std::string decodeSpiFrame(uint8_t target, const uint8_t* wire, size_t length, SpiLayout layout);

// The SPI frames of an FX2 transcript: every opcode-36 command ({36, then groups of {target,
// length, data}}) gives one line per group, "spi target=0x02 00=0001 31=0002". Other transfers
// give no line.
std::vector<std::string> decodeFx2Spi(const std::vector<TranscriptEntry>& transcript, SpiLayout layout);

} // namespace UsbSim
