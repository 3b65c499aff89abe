// How a block-and-stream FX2 board hands its samples to the host: a record read out of its
// memory, the read-done reply, the events of a measured block, and the frames of a paced stream.
#pragma once

#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace UsbSim {

// What the read-out opcode returns for a channel: count samples (count bytes at one byte per
// sample) from address start, where the record's sample i lies at address base + i and leaves as
// the channel's front end stores it. memory: the measured record, or null before a measurement;
// addresses outside it read as code 0.
std::vector<uint8_t> readOutRecord(AcquisitionKit& kit, const TriggerEngine& engine, SampleMemory* memory,
                                   const TriggerSegment& segment, size_t channel, uint64_t base,
                                   uint32_t start, uint32_t count, uint8_t bytesPerSample);

// The reply to the read-done command (the opcode alone): the opcode and status 0, counted in
// readDones; nothing for any other command.
std::optional<std::vector<uint8_t>> readDoneReply(const uint8_t* cmd, size_t length, uint8_t opcode,
                                                  int& readDones);

// Triggered at triggerTime and data ready at endTime (bus seconds), raised through the board
// while the device and the board still exist.
void scheduleBlockEvents(SimDevice& device, const std::shared_ptr<Fx2Board>& board, double triggerTime,
                         double endTime);

// The frames of a stream due now on its lanes (channel indexes; a frame holds one 16-bit word per
// lane, in lane order), rendered and converted by the kit into data (at most max bytes): the bytes
// written. Data ready is raised when they complete the block the link asked for.
uint64_t producePacedFrames(SimDevice& device, Fx2Board& board, AcquisitionKit& kit, StreamPacer& pacer,
                            std::span<const size_t> lanes, uint8_t* data, uint64_t max);

} // namespace UsbSim
