// The demo oscilloscope's measurement engine: the thread that plays the acquisition (stream
// chunks in real time, block records with a trigger searched in software over chunks of the
// simulated signal, the Tenaxil test), the channel fills on the thread pool, the trigger
// detectors and the events it posts. The hardware face (start, stop, reads, io) is in
// hardware_oscilloscope_demo.cpp.
#include "drivers/demo/hardware_oscilloscope_demo.h"

#include "core/runtime/status.h"
#include "core/runtime/threadpooltask.h"
#include "core/samples/saturate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Morvak::Demo {

namespace {
constexpr auto TENAXIL_TIME = std::chrono::milliseconds(20);
// The cap bounds the search buffer of each channel. It takes effect above 1 MS/s: at 100 MS/s a
// chunk is still 100000 samples and lasts 1 ms.
constexpr uint64_t SEARCH_CHUNK_MAX = 100000;

// Atomic because the setter may run on another thread while the measurement thread is filling
// channels.
std::atomic<unsigned (*)()> g_hardwareThreadReporter {nullptr};

unsigned hardwareThreads()
{
    // Loaded once, so the null test and the call see the same pointer even if the reporter is
    // replaced in between.
    unsigned (*reporter)() = g_hardwareThreadReporter.load();
    // The standard library may report 0 when the count is unknown. Raising it to 1 keeps the group
    // count in fillChannels from becoming a zero divisor.
    const unsigned reported = reporter ? reporter() : std::thread::hardware_concurrency();
    return std::max(reported, 1u);
}

// Starts one pool task per job (inline where the pool gives none), waits for all, and
// rethrows the first exception a job threw.
template <typename Job>
void runJobs(std::vector<Job>& jobs, bool withContext, Job* onThisThread = nullptr)
{
    using Task = ThreadPool::TaskFunctionHelper<void, Job>;
    // Owns the tasks until waitAll has returned; `started` only borrows them.
    std::vector<std::unique_ptr<Task>> tasks;
    std::vector<ThreadPool::AbstractTask*> started;
    tasks.reserve(jobs.size());
    for (Job& job : jobs) {
        // Matched by address, so onThisThread must point into `jobs`; otherwise its job would run
        // in addition to all the others.
        if (&job == onThisThread)
            continue;
        tasks.push_back(std::make_unique<Task>(job));
        tasks.back()->start(withContext);
        started.push_back(tasks.back().get());
    }
    // An exception from the job on this thread is held back until the pool tasks have finished,
    // because they still use the caller's buffers. It takes precedence over task errors, which are
    // then looked at in job order.
    std::exception_ptr error;
    if (onThisThread) {
        try {
            (*onThisThread)();
        } catch (...) {
            error = std::current_exception();
        }
    }
    ThreadPool::waitAll(started);
    for (const auto& task : tasks)
        if (!error && task->error())
            error = task->error();
    if (error)
        std::rethrow_exception(error);
}
} // namespace

void HardwareOscilloscopeDemo::setHardwareThreadReporterForTesting(unsigned (*reporter)())
{
    g_hardwareThreadReporter.store(reporter);
}

// ---- triggers ----

Trigger::TriggerLevels HardwareOscilloscopeDemo::triggerLevels(uint16_t channel, bool volts) const
{
    // Takes m_mutex itself, so a caller must not already hold it. A channel out of range throws
    // from at().
    MutexLock lock(m_mutex);
    const OscilloscopeChannelSettings& cs = m_runSettings.channels.at(channel);
    return Trigger::triggerLevels(cs, m_raw.at(channel).scale(cs.coupling), volts);
}

std::unique_ptr<Trigger::Trigger> HardwareOscilloscopeDemo::createTrigger(uint16_t channel) const
{
    // Works from the shared run record under the mutex, whereas searchTrigger builds its detectors
    // from the turn's own copy.
    MutexLock lock(m_mutex);
    const OscilloscopeChannelSettings& cs = m_runSettings.channels.at(channel);
    return Trigger::createTrigger(cs, m_raw.at(channel).scale(cs.coupling), m_runSettings.sampleRate);
}

// Tells whether the signal's value range can ever satisfy the channel's trigger. runBlock switches
// off the triggers that fail, so the search does not spend time on them. The channel index is not
// checked here; runTurn has already made sure that settings and raw formats cover every channel.
bool HardwareOscilloscopeDemo::feasible(const Turn& turn, uint16_t channel) const
{
    const OscilloscopeChannelSettings& cs = turn.settings.channels[channel];
    if (!cs.triggerEnabled)
        return false;
    const Trigger::TriggerLevels t = Trigger::triggerLevels(cs, turn.raw[channel].scale(cs.coupling), false);
    const DemoSignalGenerator::ValueRange v = m_sources[channel]->valueRange();
    const double lo = v.minimum;
    const double hi = v.maximum;
    switch (cs.triggerKind) {
    case 0:
    case 8:
    case 13:
        // The signal must span the whole hysteresis band below the threshold, not just touch the
        // threshold. With high 1000 and highMinus 900, a signal from 950 to 1200 fails because it
        // never drops to 900.
        return lo <= t.highMinus && hi >= t.high;
    case 1:
    case 7:
    case 14:
        // The mirror case, with the band above the threshold: the signal has to reach down to high
        // and up to highPlus.
        return lo <= t.high && hi >= t.highPlus;
    case 2:
        // True when the signal's range overlaps the window between low and high at all.
        return lo <= t.high && hi >= t.low;
    case 3:
        return hi >= t.high || lo <= t.low;
    case 4:
    case 5:
        // Leaving the window through either edge is enough: upwards past highPlus, or downwards
        // past lowMinus.
        return (lo <= t.high && hi >= t.highPlus) || (lo <= t.lowMinus && hi >= t.low);
    case 6:
        // Entering the window from either side is enough: from above down to highMinus, or from
        // below up to lowPlus.
        return (lo <= t.highMinus && hi >= t.high) || (lo <= t.low && hi >= t.lowPlus);
    default:
        // Kinds without a range test count as feasible and are left to the detector.
        return true;
    }
}

// ---- the measurement thread ----

void HardwareOscilloscopeDemo::post(Post event, uint64_t generation)
{
    eventLoop().post([this, event, generation] {
        {
            // An event of a measurement that a later start replaced reaches nobody.
            MutexLock lock(m_mutex);
            // The mutex is released before the handlers below are called, so a handler can use
            // methods that lock it, such as startTag.
            if (generation != m_generation)
                return;
        }
        // The front compares the tag with the start it last made: an event that passed the
        // test above just before the next start counts for nobody either.
        m_deliveringGeneration.store(generation);
        switch (event) {
        case Post::DATA_READY:
            eventDataReady();
            break;
        case Post::TRIGGERED:
            eventTriggered();
            break;
        case Post::ABORTED:
            eventMeasurementAborted();
            break;
        }
        m_deliveringGeneration.store(0);
    });
}

uint64_t HardwareOscilloscopeDemo::startTag() const
{
    MutexLock lock(m_mutex);
    return m_generation;
}

void HardwareOscilloscopeDemo::postIfWanted(Post event, uint64_t generation)
{
    {
        // The check and the recorded end share one critical section, so the measurement cannot be
        // disarmed between them. The event itself is posted after the mutex is released.
        MutexLock lock(m_mutex);
        if (!wanted())
            return;
        if (event == Post::DATA_READY)
            m_turnEnd = TurnEnd::DATA_READY;
        else if (event == Post::ABORTED)
            m_turnEnd = TurnEnd::ABORTED;
    }
    post(event, generation);
}

bool HardwareOscilloscopeDemo::pauseUntil(Clock::time_point until)
{
    MutexLock lock(m_mutex);
    // m_request is also notified for a force or for consumed data, so a wake-up may not concern
    // this pause. The loop then waits again for the same absolute deadline, and the pause gets
    // neither shorter nor longer.
    while (wanted())
        if (!lock.waitUntil(m_request, until))
            break;
    return wanted();
}

bool HardwareOscilloscopeDemo::pauseRest(Clock::time_point since, double seconds)
{
    // Real time to the clock's resolution: a chunk shorter than a millisecond still lasts as
    // long as its samples would. A duration beyond any deadline waits until a stop.
    if (!(seconds < 1e9)) {
        // The negated comparison also sends NaN and infinity here, for example a length divided by
        // a sample rate of 0. Converting such values to clock ticks below would be undefined.
        MutexLock lock(m_mutex);
        while (wanted())
            lock.wait(m_request);
        return false;
    }
    const auto until
        = since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A late caller does not wait, but still learns whether the measurement has been disarmed; a
    // stream that is behind its timeline therefore stays stoppable.
    if (until <= Clock::now()) {
        MutexLock lock(m_mutex);
        return wanted();
    }
    return pauseUntil(until);
}

void HardwareOscilloscopeDemo::measure()
{
    MutexLock lock(m_mutex);
    for (;;) {
        // Reached on thread start and after each turn, so one arming yields one turn. Clearing the
        // flags and notifying m_idle under the mutex lets a waiter see a consistent idle state.
        m_armed = false;
        m_running = false;
        m_starting = false;
        m_idle.notify_all();
        while (!m_armed && !m_quit)
            lock.wait(m_request);
        // Tested before a turn is taken up, so quitting wins over a start that is armed at the
        // same time.
        if (m_quit)
            return;
        ++m_measurementCount;
        m_running = true;
        m_triggered = false;
        m_validPreSamples = 0;
        // The turn gets its own copy of settings and formats, so it can run for long without the
        // mutex and may change its settings.
        Turn turn {m_runSettings, m_raw, m_measurementCount, m_generation};
        lock.unlock();
        try {
            runTurn(turn);
        } catch (...) {
            // A failing turn ends this measurement only; the front hears of it as aborted.
            postIfWanted(Post::ABORTED, turn.generation);
        }
        lock.lock();
    }
}

void HardwareOscilloscopeDemo::runTurn(Turn& turn)
{
    // The code below indexes channels without bounds checks and relies on this test. The exception
    // ends in measure, which reports the turn as aborted.
    if (turn.settings.channels.size() < m_channelCount || turn.raw.size() < m_channelCount)
        throw std::runtime_error("Settings without every channel");
    if (turn.settings.tenaxil)
        return runTenaxil(turn);
    if (turn.settings.measureMode == MODE_STREAM)
        return runStream(turn);
    if (turn.settings.measureMode == MODE_BLOCK)
        return runBlock(turn);
    throw std::runtime_error("Unknown measure mode");
}

void HardwareOscilloscopeDemo::runTenaxil(Turn& turn)
{
    // The result is 0 for a disabled channel, 1 for an enabled one without a signal and 2 for an
    // enabled one with a signal. All are written before data ready is posted.
    for (uint16_t c = 0; c < m_channelCount; ++c)
        m_tenaxilResults[c] = !turn.settings.channels[c].enabled ? 0
            : m_sources[c]->getSignal() != DemoSignalType::NONE  ? 2
                                                                 : 1;
    if (!pauseUntil(Clock::now() + TENAXIL_TIME))
        return;
    postIfWanted(Post::DATA_READY, turn.generation);
}

void HardwareOscilloscopeDemo::runStream(Turn& turn)
{
    const uint64_t length = turn.settings.recordLength;
    const double duration = static_cast<double>(length) / turn.settings.sampleRate;
    // Chunks keep to one timeline from the first fill on, so a late wake-up is made up by the
    // next chunk instead of slowing the stream down; a wait for the reader starts it anew.
    auto began = Clock::now();
    for (;;) {
        std::size_t index = 0;
        {
            MutexLock lock(m_mutex);
            // The parity of the chunk number picks the buffer: chunks 0, 1, 2 go to sets 0, 1, 0.
            index = m_producedChunks % 2;
        }
        fillChannels(turn, index, 0, length);
        {
            MutexLock lock(m_mutex);
            // Counted only once the fill is complete. fillChannels has released the set's mutex by
            // now, as the two mutexes are never held together.
            ++m_producedChunks;
        }
        if (!pauseRest(began, duration))
            return;
        // Posted without going through postIfWanted, because a finished chunk does not end a
        // stream and must leave m_turnEnd alone.
        post(Post::DATA_READY, turn.generation);
        began += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        MutexLock lock(m_mutex);
        // Both buffers hold unreleased chunks, so the next fill would overwrite the oldest. With 2
        // produced and 0 consumed the thread waits; once chunk 0 is released, chunk 2 may reuse
        // set 0.
        if (m_producedChunks >= m_consumedChunks + 2 && wanted()) {
            while (m_producedChunks >= m_consumedChunks + 2 && wanted())
                lock.wait(m_request);
            began = Clock::now();
        }
        if (!wanted())
            return;
    }
}

void HardwareOscilloscopeDemo::runBlock(Turn& turn)
{
    OscilloscopeSettings& s = turn.settings;
    const uint64_t length = s.recordLength;
    // std::clamp passes NaN through, hence the separate test.
    const double ratio = std::isnan(s.preSampleRatio) ? 0.0 : std::clamp(s.preSampleRatio, 0.0, 1.0);
    const uint64_t pre = roundedCount(static_cast<double>(length) * ratio, length);

    bool channelTrigger = false;
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        const bool ok = feasible(turn, c);
        // Changes only the turn's copy. searchTrigger later lists just the channels still enabled
        // here.
        s.channels[c].triggerEnabled = ok ? 1 : 0;
        channelTrigger = channelTrigger || ok;
    }
    bool hasTrigger = channelTrigger;
    for (const auto& input : s.triggerInputs)
        hasTrigger = hasTrigger || input.enabled;
    const double timeout = s.triggerTimeout;
    const bool forEver = nearlyEqual(timeout, -1.0);
    // A timeout of about 0 records at once, even with a trigger set. A positive timeout or -1
    // always takes the trigger path; another negative value does so only when some trigger is
    // enabled.
    const bool triggerPath = forEver || (std::fabs(timeout) >= 1e-12 && (hasTrigger || timeout > 0.0));

    uint64_t valid = 0;
    if (!triggerPath) {
        if (s.presamplesValid)
            valid = pre;
        MutexLock lock(m_mutex);
        m_validPreSamples = valid;
    } else {
        std::vector<uint64_t> startPositions(m_channelCount);
        // Remembered because the search moves the generators on; they are set back relative to
        // these positions once the trigger is found.
        for (uint16_t c = 0; c < m_channelCount; ++c)
            startPositions[c] = m_sources[c]->position();
        // With valid pre-samples required, the search skips the first `pre` samples, so a trigger
        // always has a full set of them before it.
        uint64_t offset = s.presamplesValid ? pre : 0;
        if (channelTrigger) {
            if (!searchTrigger(turn, startPositions, offset))
                return;
        } else if (timeout > 0.0) {
            // Rounds up past the timeout: 2.5 ms waits 3 ms.
            const double ms = std::floor(std::min(timeout * 1000.0, 1e15)) + 1.0;
            if (!pauseUntil(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms))))
                return;
            offset += toCount(std::ceil(s.sampleRate * timeout));
        } else {
            // Without a channel that can trigger and without a positive timeout, only a force
            // request ends the wait. The time waited becomes signal: 0.5 s at 1000 samples per
            // second moves the offset by 500.
            MutexLock lock(m_mutex);
            const auto began = Clock::now();
            while (!m_forceRequested && wanted())
                lock.wait(m_request);
            if (!wanted())
                return;
            offset += toCount(std::chrono::duration<double>(Clock::now() - began).count() * s.sampleRate);
            m_triggerCause = TriggerCause::FORCE;
        }
        // Keeps the trigger at index `pre` of the record. With length 1000, pre 250 and a trigger
        // at offset 100, valid is 100, the sources return to their start and 850 samples are
        // filled from index 150. At offset 400, valid is 250 and the whole record is filled from
        // start + 150.
        valid = std::min(offset, pre);
        for (uint16_t c = 0; c < m_channelCount; ++c)
            m_sources[c]->setPosition(startPositions[c] + offset - valid);
        bool abort = false;
        {
            MutexLock lock(m_mutex);
            if (!wanted())
                return;
            m_validPreSamples = valid;
            m_triggered = true;
            const int32_t phase = turn.count % 32;
            // With emulation on, turns 4, 20, 21 and 22 of every 32 abort at the trigger, giving
            // both a single abort and a run of three.
            abort = m_abortEmulation.load() && (phase == 4 || phase == 20 || phase == 21 || phase == 22);
            if (abort)
                m_turnEnd = TurnEnd::ABORTED;
        }
        post(abort ? Post::ABORTED : Post::TRIGGERED, turn.generation);
        if (abort)
            return;
    }

    const auto began = Clock::now();
    fillChannels(turn, 0, pre - valid, valid + length - pre);
    // Only the part after the trigger is waited for; 750 such samples at 1000 per second take 0.75
    // s, less the time the fill took.
    if (!pauseRest(began, static_cast<double>(length - pre) / s.sampleRate))
        return;
    postIfWanted(Post::DATA_READY, turn.generation);
}

namespace {

// One channel's share of a search step. A result equal to `chunk` means that no trigger was found.
struct SearchJob {
    DemoSignalGenerator* source = nullptr;
    Trigger::Trigger* detector = nullptr;
    std::vector<uint8_t> buffer;
    uint64_t chunk = 0;
    uint64_t result = 0;

    void operator()()
    {
        source->generate(buffer.data(), chunk);
        result = detector ? detector->search(buffer.data(), chunk) : chunk;
    }
};

} // namespace

bool HardwareOscilloscopeDemo::searchTrigger(Turn& turn, const std::vector<uint64_t>& startPositions,
                                             uint64_t& offset)
{
    const OscilloscopeSettings& s = turn.settings;
    const double timeout = s.triggerTimeout;
    // About 100 ms of signal, at least one sample at any rate.
    const uint64_t chunk
        = std::clamp<uint64_t>(toCount(std::floor(s.sampleRate / 10.0)), 1, SEARCH_CHUNK_MAX);
    // Samples left until the timeout, counted from the start of the current chunk.
    uint64_t timeoutSamples = timeout > 0.0 ? toCount(std::ceil(timeout * s.sampleRate)) : 0;

    std::vector<uint16_t> listed;
    for (uint16_t c = 0; c < m_channelCount; ++c)
        if (s.channels[c].triggerEnabled)
            listed.push_back(c);
    std::vector<SearchJob> jobs(listed.size());
    // Owns the detectors for the whole search; the jobs hold plain pointers to them, and each
    // detector is given its channel's chunks in order.
    std::vector<std::unique_ptr<Trigger::Trigger>> detectors(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const uint16_t c = listed[i];
        const ChannelRaw& r = turn.raw[c];
        detectors[i] = Trigger::createTrigger(s.channels[c], r.scale(s.channels[c].coupling), s.sampleRate);
        jobs[i].source = m_sources[c].get();
        jobs[i].detector = detectors[i].get();
        jobs[i].buffer.assign(chunk * sampleSize(r.type), 0);
        jobs[i].chunk = chunk;
        // All channels start at the same offset, so their results can be compared directly.
        m_sources[c]->setPosition(startPositions[c] + offset);
    }

    for (;;) {
        const auto began = Clock::now();
        runJobs(jobs, false);

        uint64_t best = chunk;
        {
            MutexLock lock(m_mutex);
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                // Strictly smaller, so the lowest channel wins a tie. The timeout below also has
                // to be strictly earlier, so a channel hit on the same sample beats it.
                if (jobs[i].result < best) {
                    m_triggerCause = TriggerCause::CHANNEL;
                    m_triggerChannel = listed[i];
                    best = jobs[i].result;
                }
            }
            if (timeout > 0.0 && timeoutSamples < best) {
                m_triggerCause = TriggerCause::TIMEOUT;
                best = timeoutSamples;
            }
        }
        // Adds the whole chunk when nothing was found: a hit at 250 in the third chunk of 1000
        // adds 2250 in total.
        offset += best;
        if (best < chunk)
            return true;
        if (!pauseRest(began, static_cast<double>(chunk) / s.sampleRate))
            return false;
        // Cannot wrap below zero: had fewer than `chunk` samples been left, the timeout would have
        // ended the search above. Exactly `chunk` leaves 0, which fires at the first sample of the
        // next chunk unless a channel hits there too.
        if (timeout > 0.0)
            timeoutSamples -= chunk;
        MutexLock lock(m_mutex);
        // Looked at only after a chunk without a hit, so a channel or timeout found in that chunk
        // takes precedence and a forced trigger lies at the chunk's end.
        if (m_forceRequested) {
            m_triggerCause = TriggerCause::FORCE;
            return true;
        }
        if (!wanted())
            return false;
    }
}

namespace {

// The channels one thread fills. Each generator and buffer belongs to a single job, so the jobs
// need no locking among themselves.
struct FillJob {
    std::vector<std::pair<DemoSignalGenerator*, uint8_t*>> channels;
    uint64_t count = 0;

    void operator()()
    {
        for (auto& [source, buffer] : channels)
            source->generate(buffer, count);
    }
};

} // namespace

void HardwareOscilloscopeDemo::fillChannels(const Turn& turn, std::size_t index, uint64_t first,
                                            uint64_t count)
{
    // Happens when the pre-samples take up the whole record and none of them are valid.
    if (count == 0)
        return;
    RecordSet& set = m_records[index];
    // Held until all jobs are done, so a reader that takes this mutex never sees a half-filled
    // record.
    MutexLock lock(set.mutex);
    // Only channels that will be read are filled.
    std::vector<std::pair<DemoSignalGenerator*, uint8_t*>> work;
    for (uint16_t c = 0; c < m_channelCount && c < set.channels.size(); ++c) {
        if (!turn.settings.channels[c].enabled)
            continue;
        std::vector<uint8_t>& record = set.channels[c];
        const uint64_t size = sampleSize(turn.raw[c].type);
        // A buffer too small for the range is skipped whole, not filled in part. Samples 150 to
        // 999 at 2 bytes each need 2000 bytes.
        if ((first + count) * size > record.size())
            continue;
        work.emplace_back(m_sources[c].get(), record.data() + first * size);
    }
    if (work.empty())
        return;
    // Consecutive groups whose sizes differ by at most one, larger first; the last group runs
    // on this thread.
    const std::size_t groups = std::min<std::size_t>(work.size(), hardwareThreads());
    std::vector<FillJob> jobs(groups);
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        // Ten channels in four groups give sizes 3, 3, 2 and 2.
        const std::size_t size = work.size() / groups + (g < work.size() % groups ? 1 : 0);
        jobs[g].channels.assign(work.begin() + next, work.begin() + next + size);
        jobs[g].count = count;
        next += size;
    }
    // There is at least one group here, so back() is valid; with just one, no pool task is
    // started.
    runJobs(jobs, true, &jobs.back());
}

} // namespace Morvak::Demo
