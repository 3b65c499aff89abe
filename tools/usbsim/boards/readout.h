// How a block-and-stream FX2 board hands its samples to the host: a record read out of its
// memory, the read-done reply, the events of a measured block, and the frames of a paced stream.
#pragma once

#include "annotated_mutex.h"
#include "fx2.h"
#include "kit/acquisition.h"
#include "kit/stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace UsbSim {

// Byte buffers for what a board hands to the host through the device's in-queue
// (SimDevice::pushIn), taken back once neither the queue nor the board holds one: a board that
// serves read windows one after another then keeps reusing two buffers instead of new memory for
// each window (under the sanitizers each new page of a large block and of its shadow costs the
// test a page fault). Only the storage is reused: a buffer taken holds zeros, as a new one does.
class ReusedBytes {
public:
    // A buffer of size bytes, each 0.
    std::shared_ptr<std::vector<uint8_t>> take(size_t size);

private:
    // The buffer given back last; a buffer given back after the board went is freed.
    struct Spare {
        Morvak::Mutex mutex;
        std::vector<uint8_t> bytes GUARDED_BY(mutex);
    };
    std::shared_ptr<Spare> m_spare = std::make_shared<Spare>();
};

// A block memory whose addresses count the samples from the arming: the sample taken i periods
// after the arming lies at address i modulo 2^addressBits, the memory keeps the last depth()
// of them, and holds nothing from before the arming (such addresses, those past the record and
// those the memory no longer holds read code 0, as stale words would be to a host that may not
// use them).
class ArmedMemory {
public:
    ArmedMemory(size_t channels, uint64_t depth, unsigned addressBits);
    uint64_t depth() const { return m_depth; }
    // Forgets the record.
    void clear() { m_end = 0; }
    // The samples [0, end) of an arming at start (bus seconds) at rate, as far as the memory
    // keeps them, taken from the kit through each channel's front end.
    void record(AcquisitionKit& kit, double start, double rate, uint64_t end);
    // What the read-out opcode returns for a channel: count samples (count bytes at one byte per
    // sample) from address start, stored as the channel's front end stores them.
    std::vector<uint8_t> read(AcquisitionKit& kit, size_t channel, uint32_t start, uint32_t count,
                              uint8_t bytesPerSample) const;

private:
    uint64_t m_depth;
    uint64_t m_addressMask;
    uint64_t m_first = 0; // the oldest sample kept
    uint64_t m_end = 0;   // past the newest
    size_t m_channels;
    std::vector<std::vector<uint16_t>> m_words;
};

// The reply to the read-done command (the opcode alone): the opcode and status 0, counted in
// readDones; nothing for any other command.
std::optional<std::vector<uint8_t>> readDoneReply(const uint8_t* cmd, size_t length, uint8_t opcode,
                                                  int& readDones);

// A board's block runs and what they schedule on the bus clock. A packet begins a run, a stop
// ends it; what a run scheduled (its triggered and data ready) happens only while the board is
// still where it was when it scheduled it: the same run, still acquiring, not moved on by a force
// that measures the block anew. So a stopped or replaced run's notices never come, not even one
// already due and waiting for the device's lock when the stop or the next packet took it. It is the
// board's one record of its block: whether it still acquires, and whether it still waits for its
// trigger or has its record scheduled. Plain data under the device's lock, held by the board it
// serves.
class BlockRuns {
public:
    // A packet arms a new run; whatever the runs before scheduled is dropped.
    void begin(SimDevice& device);
    // The run ends (a stop): what it scheduled is dropped and it no longer acquires.
    void end(SimDevice& device);
    // The run goes on, but what it scheduled is dropped (its block is measured anew): it waits for
    // its trigger again.
    void drop(SimDevice& device);
    // The run's block is done: it no longer acquires (its data ready goes out).
    void finished() { m_active = false; }
    // Begun and neither ended nor finished: the firmware's answer whether the block still acquires.
    bool active() const { return m_active; }
    // The run scheduled its block's record (its trigger was found) and has not dropped it since.
    bool recorded() const { return m_recorded; }
    // The run's identity: moved on by begin, end and drop (a board's own periodic jobs, a cache of
    // the run's record, compare it).
    uint64_t generation() const { return m_generation; }
    // Still acquiring and its record not scheduled: it waits for its trigger (a force, a carried
    // trigger can still end the wait).
    bool waiting() const { return m_active && !m_recorded; }
    // Runs job under the device's lock at bus time t (seconds) unless dropped by then, while the
    // device and owner (the board holding this object) still exist; the clock's job id.
    // It schedules the block's record: the run no longer waits.
    uint64_t at(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                std::function<void(SimDevice&)> job);
    // As at, for a job that leaves the run waiting (the trigger search's next look).
    uint64_t whileWaiting(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                          std::function<void(SimDevice&)> job);
    // Triggered at triggerTime and data ready at endTime, raised through the board, whose run is
    // then finished.
    void notices(SimDevice& device, const std::shared_ptr<Fx2Board>& board, double triggerTime,
                 double endTime);

private:
    uint64_t schedule(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                      std::function<void(SimDevice&)> job);

    uint64_t m_generation = 0; // moved on by begin, end and drop: jobs of an older one lapse
    bool m_active = false;
    bool m_recorded = false; // at() scheduled the block's record
    std::vector<uint64_t> m_jobs;
};

// One look of a block run's trigger search: the engine searches on from where it stopped (at most
// TriggerEngine::kLookSamples, or every sample taken by the bus time when the look comes late);
// while the acquisition still waits, its next look is a job of the run on the bus clock, due when
// the bus time reaches the samples this one searched up to, and `again` runs it. So a wait of any
// length costs a bounded search per host request or job, a late look catches up at once, and no
// sample is searched twice. True once the acquisition is complete.
bool searchOn(SimDevice& device, BlockRuns& runs, const std::shared_ptr<void>& owner, TriggerEngine& engine,
              AcquisitionKit& kit, SampleMemory* memory, std::function<void(SimDevice&)> again);

// The frames of a stream due now on its lanes (channel indexes; a frame holds one 16-bit word per
// lane, in lane order), rendered and converted by the kit into data (at most max bytes): the bytes
// written. Data ready is raised when they complete the block the link asked for.
uint64_t producePacedFrames(SimDevice& device, Fx2Board& board, AcquisitionKit& kit, StreamPacer& pacer,
                            std::span<const size_t> lanes, uint8_t* data, uint64_t max);

} // namespace UsbSim
