/*
 * Serves sample data in two ways: a tagged stream whose bytes are computed on demand from the
 * elapsed bus time, and records acquired into circular memory and read back later. TaggedStream
 * keeps its position between calls, so each produce call continues where the last one ended, even
 * inside a frame. TestBoardKit takes generator settings through registerWrite and acquires with
 * measure; read then encodes words using the memory, segment and sample width that measure left
 * behind.
 */
#include "boards/testboards.h"
#include "core/formats/byteorder.h"

#include <algorithm>
#include <chrono>

namespace UsbSim {

uint16_t testSample(uint8_t channel, uint64_t index, uint8_t bytesPerSample)
{
    // The index wraps within its field: channel 1, index 65 gives 0x40 | 0x01 = 0x41.
    if (bytesPerSample == 1)
        return static_cast<uint16_t>((channel << 6) | (index & 0x3F));
    return static_cast<uint16_t>((channel << 12) | (index & 0xFFF));
}

bool TaggedStream::configure(const uint8_t* packet, size_t length, Nanos now)
{
    // All checks come before the first assignment, so a rejected packet leaves a running stream as
    // it was.
    if (length < 8 || packet[1] == 0 || (packet[2] != 1 && packet[2] != 2) || packet[3] > 1)
        return false;
    m_mask = packet[1];
    m_bytesPerSample = packet[2];
    m_rate = uint32_t(packet[4]) | uint32_t(packet[5]) << 8 | uint32_t(packet[6]) << 16
        | uint32_t(packet[7]) << 24;
    m_streaming = packet[3] == 1;
    m_start = now;
    m_samples = 0;
    m_frameOffset = 0;
    return true;
}

uint64_t TaggedStream::produce(Nanos now, uint8_t* data, uint64_t max, uint64_t packet)
{
    if (!m_streaming || m_rate == 0)
        return 0;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    // Counted afresh from m_start on each call, so fractions of a sample are not lost between
    // calls.
    const uint64_t due = static_cast<uint64_t>(elapsed * m_rate);
    uint8_t channels[8];
    size_t count = 0;
    for (uint8_t c = 0; c < 8; ++c)
        if (m_mask & (1u << c))
            channels[count++] = c;
    const size_t frameBytes = count * m_bytesPerSample;
    // Bytes of the current frame that already went out come off: 3 frames of 4 bytes due at offset
    // 1 leave 11 bytes.
    const uint64_t dueBytes = due > m_samples ? (due - m_samples) * frameBytes - m_frameOffset : 0;
    // With packet 512, max 2048 and 1300 bytes due, 1024 go out; with max 100 it is all 100 or
    // none.
    if (packet > 1)
        max = max < packet ? (dueBytes >= max ? max : 0) : std::min(max, dueBytes) / packet * packet;
    uint64_t produced = 0;
    while (produced < max && m_samples < due) {
        const size_t byte = m_frameOffset;
        // With mask 0x05 and 2 bytes per sample a frame has 4 bytes; offset 3 picks the second
        // listed channel, 2, and the high byte of its sample.
        const uint16_t sample = testSample(channels[byte / m_bytesPerSample], m_samples, m_bytesPerSample);
        data[produced++] = static_cast<uint8_t>(sample >> (8 * (byte % m_bytesPerSample)));
        if (++m_frameOffset == frameBytes) {
            m_frameOffset = 0;
            ++m_samples;
        }
    }
    return produced;
}

TestBoardKit::TestBoardKit(const NetworkModel& network, std::shared_ptr<const InputSignals> inputs)
    : m_inputs(std::move(inputs))
{
    m_kit.network() = network;
    SignalSpec spec;
    spec.amplitude = 1.0;
    m_kit.generator().setSignal(spec);
}

void TestBoardKit::registerWrite(const LazyBytes& writeMap, uint16_t address, size_t count, Nanos now)
{
    // Only writes that reach the generator's registers 0x10..0x16 change it.
    if (address > 0x16 || size_t(address) + count <= 0x10 || writeMap.size() < 0x17)
        return;
    uint8_t generator[7];
    // The fields come from the map, which must already hold the new bytes; a write of a single
    // byte thus still yields whole values.
    writeMap.read(0x10, generator, sizeof generator);
    SignalSpec spec = m_kit.generator().signal();
    spec.frequency = double(Morvak::readLE32(generator)) / 1000.0;
    spec.amplitude = double(generator[4] | generator[5] << 8) / 1000.0;
    m_kit.generator().setSignal(spec);
    // The run bit is acted on only when the write covers 0x16: 6 bytes at 0x10 end at 0x15 and
    // call neither run nor stop.
    if (address + count > 0x16) {
        if (generator[6] & 1)
            m_kit.generator().run(toSeconds(now));
        else
            m_kit.generator().stop();
    }
}

std::optional<Nanos> TestBoardKit::measure(const uint8_t* packet, size_t length, Nanos now)
{
    if (length < 12 || packet[3] != kMeasureMode || (packet[1] & 3) == 0
        || (packet[2] != 1 && packet[2] != 2))
        return std::nullopt;
    const uint32_t rate = Morvak::readLE32(packet + 4);
    const uint32_t record = Morvak::readLE32(packet + 8);
    const uint32_t pre = length >= 16 ? Morvak::readLE32(packet + 12) : 0;
    if (rate == 0 || record == 0 || record > kMaxRecord || pre >= record)
        return std::nullopt;
    m_bytesPerSample = packet[2];
    FrontEndSettings fe;
    fe.range = 2.0;
    fe.layout = m_bytesPerSample == 1 ? CodeLayout {8, 1, false, false, false}
                                      : CodeLayout {12, 2, false, false, false};
    m_kit.frontEnd(0).configure(fe);
    m_kit.frontEnd(1).configure(fe);
    TriggerSettings ts;
    ts.recordLength = record;
    ts.preSamples = pre;
    const double start = toSeconds(now);
    const bool playing = m_kit.generator().nextPeriodStart(start).has_value();
    ts.kind = playing ? TriggerKind::External : TriggerKind::None;
    m_engine.configure(ts);
    for (size_t channel = 0; channel < 2; ++channel) {
        const auto input = m_inputs ? m_inputs->get(unsigned(channel + 1)) : std::nullopt;
        std::optional<SignalSpec> spec;
        if (input)
            spec = input->spec();
        m_kit.setInput(channel, std::move(spec));
    }
    // The memory is kept while the record length stays the same, since read wraps at its depth.
    if (!m_memory || m_memory->depth() != record)
        m_memory = std::make_unique<SampleMemory>(2, record);
    const Acquisition result
        = m_engine.acquire(m_kit, *m_memory, start, double(rate), playing ? INFINITY : start);
    if (!result.complete)
        return std::nullopt;
    m_segment = result.segments.front();
    m_measured = true;
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(result.endTime));
}

std::vector<uint8_t> TestBoardKit::read(uint8_t channel, uint32_t start, uint32_t count,
                                        uint8_t bytesPerSample)
{
    if (!m_memory || bytesPerSample != m_bytesPerSample)
        return {};
    // Zero-filled first, so a channel the memory lacks reads as count zero samples, not as an
    // empty result.
    std::vector<uint8_t> out(size_t(count) * bytesPerSample, 0);
    if (channel >= m_memory->channels())
        return out;
    const uint64_t length = m_memory->depth();
    FrontEnd& fe = m_kit.frontEnd(channel);
    for (uint32_t i = 0; i < count; ++i) {
        // Positions wrap at the record's end: start 998 in a record of 1000 reads 998, 999, 0, 1.
        // The sum is 64-bit so that a large start cannot overflow before the modulo.
        const uint16_t word
            = m_memory->at(channel, m_engine.recordIndex(m_segment, (uint64_t(start) + i) % length));
        fe.store(word, out.data() + size_t(i) * bytesPerSample);
    }
    return out;
}

} // namespace UsbSim
