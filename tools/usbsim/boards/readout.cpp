/*
 * Carries samples from a simulated board's acquisition kit to the host, as a block read from
 * memory or as a paced stream. For a block, searchOn looks for the trigger and reschedules itself
 * through BlockRuns, ArmedMemory keeps the converted words for later reads, and BlockRuns raises
 * the events. Its generation number ties each scheduled job to the run that made it, so begin, end
 * and drop make older jobs lapse. For a stream, producePacedFrames asks the pacer what is due and
 * interleaves the channels.
 */
#include "boards/readout.h"

#include "morvak_usb.h"

#include <algorithm>
#include <chrono>

namespace UsbSim {

std::shared_ptr<std::vector<uint8_t>> ReusedBytes::take(size_t size)
{
    // The spare is swapped out under the lock and filled outside it. A second take before a buffer
    // returns finds the spare empty and allocates.
    std::vector<uint8_t> bytes;
    {
        Morvak::MutexLock lock(m_spare->mutex);
        bytes.swap(m_spare->bytes);
    }
    bytes.assign(size, 0);
    // The buffer comes back when its last holder lets it go, on whichever thread that is; the
    // spare's lock orders the host's last read of it before the board's next writes.
    return std::shared_ptr<std::vector<uint8_t>>(
        new std::vector<uint8_t>(std::move(bytes)),
        [weakSpare = std::weak_ptr<Spare>(m_spare)](std::vector<uint8_t>* given) {
            if (const auto spare = weakSpare.lock()) {
                Morvak::MutexLock lock(spare->mutex);
                // Keeps the larger buffer: with a spare of 4096 bytes and 65536 coming back, the
                // swap leaves the 4096 in given, to be deleted below.
                if (given->capacity() > spare->bytes.capacity())
                    spare->bytes.swap(*given);
            }
            delete given;
        });
}

// Depth is at least 1 because slots are found modulo the depth. A shift by 64 would be undefined,
// hence the separate case; 24 bits give the mask 0xFFFFFF.
ArmedMemory::ArmedMemory(size_t channels, uint64_t depth, unsigned addressBits)
    : m_depth(std::max<uint64_t>(depth, 1)),
      m_addressMask(addressBits >= 64 ? ~uint64_t(0) : (uint64_t(1) << addressBits) - 1), m_channels(channels)
{
}

void ArmedMemory::record(AcquisitionKit& kit, double start, double rate, uint64_t end)
{
    // The words are taken at the first record: a board that never measures a block has none.
    if (m_words.empty())
        m_words.assign(m_channels, std::vector<uint16_t>(m_depth));
    // With a depth of 2097152 and an end of 3000000, the oldest sample kept is 902848.
    m_first = end > m_depth ? end - m_depth : 0;
    m_end = end;
    const uint64_t n = end - m_first;
    const double dt = 1.0 / rate;
    std::vector<float> volts(n);
    std::vector<uint16_t> words(n);
    for (size_t c = 0; c < m_words.size() && c < kit.channels(); ++c) {
        kit.render(c, start + double(m_first) * dt, dt, volts.data(), n);
        kit.frontEnd(c).convert(volts.data(), n, dt, words.data());
        // Sample s goes to slot s modulo the depth, and n never exceeds the depth, so no slot is
        // written twice. A short record leaves older words in the other slots; the range check in
        // read() hides them.
        for (uint64_t i = 0; i < n; ++i)
            m_words[c][(m_first + i) % m_depth] = words[i];
    }
}

std::vector<uint8_t> ArmedMemory::read(AcquisitionKit& kit, size_t channel, uint32_t start, uint32_t count,
                                       uint8_t bytesPerSample) const
{
    const uint64_t bytes = bytesPerSample == 1 ? count : uint64_t(count) * 2;
    std::vector<uint8_t> data(bytes, 0);
    if (channel >= m_words.size() || channel >= kit.channels())
        return data;
    const FrontEnd& fe = kit.frontEnd(channel);
    // Steps by 16-bit words whatever the sample size, so the address advances once per two bytes.
    // A count of 3 at one byte per sample returns the word at start and the first byte of the
    // next.
    for (uint64_t j = 0; 2 * j < bytes; ++j) {
        // How far behind the newest sample the address lies, in the address's own width: the
        // sample it names is the newest one of that address.
        const uint64_t back = (m_end - 1 - (uint64_t(start) + j)) & m_addressMask;
        uint16_t word = 0;
        // clear() resets only the end, so m_end - m_first could wrap to a huge count; the test for
        // an end above 0 must stay.
        if (m_end > 0 && back < m_end - m_first)
            word = m_words[channel][(m_end - 1 - back) % m_depth];
        uint8_t two[2];
        fe.store(word, two);
        data[2 * j] = two[0];
        if (2 * j + 1 < bytes)
            data[2 * j + 1] = two[1];
    }
    return data;
}

std::optional<std::vector<uint8_t>> readDoneReply(const uint8_t* cmd, size_t length, uint8_t opcode,
                                                  int& readDones)
{
    // The length is tested first, so an empty command is not read.
    if (length == 1 && cmd[0] == opcode) {
        ++readDones;
        return std::vector<uint8_t> {opcode, 0};
    }
    return std::nullopt;
}

void BlockRuns::begin(SimDevice& device)
{
    drop(device);
    m_active = true;
}

void BlockRuns::end(SimDevice& device)
{
    drop(device);
    m_active = false;
}

void BlockRuns::drop(SimDevice& device)
{
    // A job captured the old number when it was scheduled, so this step alone stops it from
    // acting, even if the cancel below comes too late.
    ++m_generation;
    m_recorded = false;
    // Those not yet due are taken off the clock; one already running waits for the device's lock
    // and then finds its generation gone.
    for (const uint64_t job : m_jobs)
        device.clock().cancel(job);
    m_jobs.clear();
}

uint64_t BlockRuns::at(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                       std::function<void(SimDevice&)> job)
{
    // Set when the record is scheduled, not when the job runs, so waiting() turns false at once.
    m_recorded = true;
    return schedule(device, owner, t, std::move(job));
}

uint64_t BlockRuns::whileWaiting(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                                 std::function<void(SimDevice&)> job)
{
    return schedule(device, owner, t, std::move(job));
}

uint64_t BlockRuns::schedule(SimDevice& device, const std::shared_ptr<void>& owner, double t,
                             std::function<void(SimDevice&)> job)
{
    // Weak pointers keep a pending job from holding the device or board alive. The raw this is
    // used only once the owner, which contains this object, is locked.
    std::weak_ptr<SimDevice> weakDevice = device.shared_from_this();
    std::weak_ptr<void> weakOwner = owner;
    const auto when = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(t));
    // Jobs that ran are not cancelled any more; the list is cleared at each drop, so it holds the
    // jobs of one block at most.
    const uint64_t id = device.clock().schedule(
        when, [this, weakDevice, weakOwner, generation = m_generation, job = std::move(job)] {
            auto d = weakDevice.lock();
            auto o = weakOwner.lock();
            if (!d || !o)
                return;
            // The generation is compared inside this call, under the device's lock, so a drop
            // cannot slip in between the test and the job. The active flag matters too: finished()
            // ends a run without moving the generation on.
            d->withModel<DeviceModel>([&](DeviceModel&) {
                if (m_generation == generation && m_active)
                    job(*d);
            });
        });
    m_jobs.push_back(id);
    return id;
}

void BlockRuns::notices(SimDevice& device, const std::shared_ptr<Fx2Board>& board, double triggerTime,
                        double endTime)
{
    // A raw pointer is enough, since the job runs only while schedule() holds the owner locked; a
    // captured shared pointer would keep the board alive.
    Fx2Board* b = board.get();
    at(device, board, triggerTime, [b](SimDevice& d) { b->event(d, MORVAK_USB_EVENT_TRIGGERED); });
    at(device, board, endTime, [this, b](SimDevice& d) {
        // Comes before the event, so the run already reads as inactive when data ready is raised.
        finished();
        b->event(d, MORVAK_USB_EVENT_DATA_READY);
    });
}

bool searchOn(SimDevice& device, BlockRuns& runs, const std::shared_ptr<void>& owner, TriggerEngine& engine,
              AcquisitionKit& kit, SampleMemory* memory, std::function<void(SimDevice&)> again)
{
    if (engine.look(kit, memory, engine.budgetAt(toSeconds(device.clock().now()))).complete)
        return true;
    // If the engine names no next look, nothing is scheduled and the result is still false.
    if (const auto at = engine.nextLook())
        runs.whileWaiting(device, owner, *at, std::move(again));
    return false;
}

uint64_t producePacedFrames(SimDevice& device, Fx2Board& board, AcquisitionKit& kit, StreamPacer& pacer,
                            std::span<const size_t> lanes, uint8_t* data, uint64_t max)
{
    // Two bytes per lane: with three lanes a frame is 6 bytes, and frame i of lane 2 lands at byte
    // 6 * i + 4.
    const size_t frame = 2 * lanes.size();
    const StreamPacer::Take take = pacer.take(device.clock().now(), max, frame);
    const uint64_t n = take.frames;
    if (n == 0)
        return 0;
    std::vector<float> volts(n);
    std::vector<uint16_t> words(n);
    // Each lane is rendered over the same times and then spread across the frames, so the words of
    // one frame belong to one instant.
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        const size_t ch = lanes[lane];
        kit.render(ch, take.firstTime, take.interval, volts.data(), n);
        FrontEnd& fe = kit.frontEnd(ch);
        fe.convert(volts.data(), n, take.interval, words.data());
        for (uint64_t i = 0; i < n; ++i)
            fe.store(words[i], data + i * frame + 2 * lane);
    }
    if (take.completesBlock)
        board.event(device, MORVAK_USB_EVENT_DATA_READY);
    return n * frame;
}

} // namespace UsbSim
