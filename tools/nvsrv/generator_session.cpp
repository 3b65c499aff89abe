// The generator of a device connection: the information reply built from the C interface's
// queries, settings and start applied through its setters, verify questions answered by its
// `_ex` forms, and the generator's changes pushed once the client has its description.
#include "instrument_session.h"
#include "wire_generator.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <mutex>

namespace Nvsrv {

namespace {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;
using namespace GeneratorWire;

// Of the events handed to the session, these two lead to a push; onEvent drops the others.
constexpr uint32_t EVENT_BURST_COMPLETED = 6;
constexpr uint32_t EVENT_CONTROLLABLE_CHANGED = 7;
// Generator io: whether offset and amplitude keep the output limits, the least width and edge time.
constexpr uint32_t IO_OUTPUT_LIMITS = 73;
constexpr uint32_t IO_WIDTH_MIN = 74;
constexpr uint32_t IO_EDGE_TIME_MIN = 75;
// The largest Verify state passed on; with a larger one the client has no local twin and asks.
constexpr uint32_t VERIFY_STATE_LIMIT = 1u << 20;
// An amplitude range index of the `_ex` verify form that means auto ranging.
constexpr uint32_t AUTO_RANGING = 0xFFFFFFFF;

// Bytes of one raw sample, by the interface's raw type mask (1 << (type - 1)); 0 for none.
uint32_t rawSampleSize(uint32_t mask)
{
    // Indexed by the position of the mask's single bit: mask 0x8 matches at i = 3 and gives 8
    // bytes. A mask with two bits set, such as 0x3, matches no position and gives 0, just as an
    // empty mask does.
    constexpr uint32_t SIZES[10] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    for (uint32_t i = 0; i < 10; ++i)
        if (mask == (uint32_t(1) << i))
            return SIZES[i];
    return 0;
}

// The interface's mask of a wire index; 0 (refused by every export) for none.
uint32_t maskOf(uint8_t index)
{
    // Index 3 gives 0x8. The bound also keeps the shift defined, since shifting a 32-bit value by
    // 32 or more is not.
    return index < 32 ? uint32_t(1) << index : 0;
}

std::vector<double> amplitudeRanges(uint32_t h)
{
    // The first call has no buffer and yields the count, which sizes the vector with zeros for the
    // second call to fill. An empty result means the generator reports no ranges; start() then
    // sets none and sync() pushes none.
    std::vector<double> ranges(morvak_hw_generator_get_amplitude_ranges(h, nullptr, 0));
    if (!ranges.empty())
        morvak_hw_generator_get_amplitude_ranges(h, ranges.data(), static_cast<uint32_t>(ranges.size()));
    return ranges;
}

// The limits the front keeps once for every signal type that has the setting, read through the
// first such type.
void describeSignalTypes(uint32_t h, Description& d)
{
    using Has = bool (*)(uint32_t, uint32_t);
    using MinMax = void (*)(uint32_t, uint32_t, double*, double*);
    // Pairs a "has" query with its min/max query and the description fields to fill. `read`
    // latches after the first type that has the setting, so later types do not overwrite the
    // limits.
    struct Limit {
        Has has;
        MinMax minMax;
        double* min;
        double* max;
        bool read = false;
    };
    Limit limits[] = {
        {morvak_hw_generator_has_amplitude_ex, morvak_hw_generator_get_amplitude_min_max_ex, &d.amplitudeMin,
         &d.amplitudeMax},
        {morvak_hw_generator_has_offset_ex, morvak_hw_generator_get_offset_min_max_ex, &d.offsetMin,
         &d.offsetMax},
        {morvak_hw_generator_has_phase_ex, morvak_hw_generator_get_phase_min_max_ex, &d.phaseMin,
         &d.phaseMax},
        {morvak_hw_generator_has_symmetry_ex, morvak_hw_generator_get_symmetry_min_max_ex, &d.symmetryMin,
         &d.symmetryMax},
    };
    bool data = false;
    // t is both the bit number of the signal type and its slot in the per-type arrays, so the
    // client can find a type's values by its index.
    for (std::size_t t = 0; t < SIGNAL_TYPES; ++t) {
        const uint32_t type = uint32_t(1) << t;
        if (!(d.signalTypes & type))
            continue;
        d.frequencyModes[t] = morvak_hw_generator_get_frequency_modes_ex(h, type);
        // Mode is a bit number too, giving masks 1 and 2. The maximum has a slot per mode and
        // type, the minimum one per mode, so the minimum left standing is the one read for the
        // last type with that mode.
        for (std::size_t mode = 0; mode < 2; ++mode)
            if (d.frequencyModes[t] & (1u << mode))
                morvak_hw_generator_get_frequency_min_max_ex(h, 1u << mode, type, &d.frequencyMin[mode],
                                                             &d.frequencyMax[mode][t]);
        for (Limit& limit : limits)
            if (!limit.read && limit.has(h, type)) {
                limit.minMax(h, type, limit.min, limit.max);
                limit.read = true;
            }
        // Unlike the limits above, these masks need a look at every type, so they are gathered
        // outside the `read` latch.
        if (morvak_hw_generator_has_phase_ex(h, type))
            d.phaseSignalTypes |= type;
        if (morvak_hw_generator_has_edge_time_ex(h, type))
            d.edgeSignalTypes |= type;
        if (!data && morvak_hw_generator_has_data_ex(h, type)) {
            morvak_hw_generator_get_data_length_min_max_ex(h, type, &d.dataLengthMin, &d.dataLengthMax);
            data = true;
        }
    }
}

// The trigger inputs (kinds) or outputs (events) of the generator.
std::vector<TriggerRecord> triggerRecords(uint32_t h, uint16_t count, uint32_t (*id)(uint32_t, uint16_t),
                                          uint32_t (*name)(uint32_t, uint16_t, char*, uint32_t),
                                          uint64_t (*mask)(uint32_t, uint16_t))
{
    // The three getters are passed in because inputs and outputs differ only in which exports they
    // use. Records are stored in index order, and start() addresses inputs and outputs by that
    // same index.
    std::vector<TriggerRecord> records;
    for (uint16_t i = 0; i < count; ++i)
        records.push_back(
            {id(h, i), libraryText([&](char* buffer, uint32_t length) { return name(h, i, buffer, length); }),
             mask(h, i)});
    return records;
}

// Asks the library afresh on each call and keeps nothing in the session. Signal types and
// generator modes must be read before the parts that test their bits.
Description describe(uint32_t h)
{
    Description d;
    d.identity = libraryIdentity(h);
    d.connectorMask = morvak_hw_generator_get_connector_type(h);
    d.rawTypeMask = morvak_hw_generator_get_data_raw_type(h);
    d.differential = morvak_hw_generator_is_differential(h);
    d.impedance = morvak_hw_generator_get_impedance(h);
    d.resolution = morvak_hw_generator_get_resolution(h);
    d.generatorModes = morvak_hw_generator_get_modes_native(h);
    // The export fills a minimum as well, but the description takes only the maximum of the burst
    // count.
    uint64_t least = 0;
    morvak_hw_generator_get_burst_count_min_max_ex(h, MORVAK_HW_GM_BURST_COUNT, &least, &d.burstCountMax);
    // Both burst sample count modes share one range.
    for (uint64_t mode : {uint64_t(0x100), uint64_t(0x200)})
        if (d.generatorModes & mode) {
            morvak_hw_generator_get_burst_sample_count_min_max_ex(h, mode, &d.burstSampleCountMin,
                                                                  &d.burstSampleCountMax);
            break;
        }
    d.signalTypes = morvak_hw_generator_get_signal_types(h);
    describeSignalTypes(h, d);
    d.amplitudeRanges = amplitudeRanges(h);
    morvak_hw_generator_get_output_value_min_max(h, &d.outputValueMin, &d.outputValueMax);
    // ioValue gives zero when the io fails, so a generator without this io is described as not
    // keeping output limits, and the two minimums below become 0.
    d.outputLimits = ioValue<uint8_t>(h, IO_OUTPUT_LIMITS) != 0;
    d.widthMin = ioValue<double>(h, IO_WIDTH_MIN);
    d.edgeTimeMin = ioValue<double>(h, IO_EDGE_TIME_MIN);
    d.outputInvertible = morvak_hw_generator_has_output_invert(h);

    d.inputs = triggerRecords(h, morvak_hw_device_trigger_get_input_count(h),
                              morvak_hw_device_trigger_input_get_id, morvak_hw_device_trigger_input_get_name,
                              morvak_hw_device_trigger_input_get_kinds);
    d.outputs = triggerRecords(
        h, morvak_hw_device_trigger_get_output_count(h), morvak_hw_device_trigger_output_get_id,
        morvak_hw_device_trigger_output_get_name, morvak_hw_device_trigger_output_get_events);

    // A state above 1048576 bytes (1 << 20) yields an empty twin, and the verify() answers then
    // serve the client instead.
    d.verify = libraryVerifyTwin(h, VERIFY_STATE_LIMIT);
    return d;
}

// One request enters through answer(), is dispatched by answerRequest() and gets its reply there
// or in a helper; sync() then pushes side effects. onEvent() may run at the same time on the event
// thread. The two threads share what the client believes, guarded by m_syncMutex, and the atomic
// described flag of the base class.
class GeneratorSession final : public InstrumentSession {
public:
    GeneratorSession(uint32_t handle, Outbox& out) : m_handle(handle), m_out(out) { }

    bool answer(const Received& request) override;
    void onEvent(uint32_t event, uint32_t value) override;

private:
    bool answerRequest(const Received& request);
    void start(const Received& request);
    void set(const Received& request);
    // Stores raw waveform bytes as the arbitrary waveform; false when they are no whole number of
    // samples (or the generator has no raw type).
    bool loadWaveform(std::span<const uint8_t> bytes);
    void verify(const Received& request);
    // A setter's or start's outcome: an empty reply, or an error reply when the export failed.
    void acknowledge(const Received& request, bool done);
    // A verify answer, or an empty reply (the client's default) when the export refused the question.
    void answerWith(const Received& request, Bytes answer);
    // Pushes what changed since the client last heard: the controllable flag and the active
    // amplitude range. Runs after each request and at each controllable change.
    void sync();

    // Borrowed: the session does not close the handle, and the outbox must likewise outlive the
    // session.
    const uint32_t m_handle;
    Outbox& m_out;
    // What the client believes.
    std::mutex m_syncMutex;
    // Starting beliefs, held before anything has been pushed. If the generator is not controllable
    // or uses another range than index 0, the sync() after the information reply finds the
    // difference and pushes it.
    bool m_controllable = true;
    uint32_t m_rangeIndex = 0;
};

bool GeneratorSession::answer(const Received& request)
{
    bool known;
    // A payload that ends too early surfaces as an exception from the readers. Since start() reads
    // the whole message before its first setter, a short start request changes no setting.
    try {
        known = answerRequest(request);
    } catch (const Wire::ShortPayload&) {
        m_out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
        known = true;
    }
    // Comes after the reply, so the client gets the answer to its request before the pushes that
    // request caused. It runs for failed requests too, as a setter may have changed the range
    // before something else was refused.
    sync();
    return known;
}

bool GeneratorSession::answerRequest(const Received& request)
{
    switch (request.command) {
    case INFORMATION:
        // The reply is queued before markDescribed(). The other way round, the event thread could
        // see the flag set and push ahead of the description the client needs to read that push.
        m_out.reply(request.id, request.command, information(describe(m_handle)));
        markDescribed();
        return true;
    case START:
        start(request);
        return true;
    case STOP:
        acknowledge(request, morvak_hw_generator_stop(m_handle));
        return true;
    case GET_STATUS:
        m_out.reply(request.id, request.command, statusReply(morvak_hw_generator_get_status(m_handle)));
        return true;
    case SET_OUTPUT_ENABLE:
    case SET_OUTPUT_INVERT:
    case SET_SIGNAL_TYPE:
    case SET_AMPLITUDE:
    case SET_FREQUENCY:
    case SET_OFFSET:
    case SET_PHASE:
    case SET_SYMMETRY:
    case SET_WIDTH:
    case SET_LEADING_EDGE:
    case SET_TRAILING_EDGE:
    case SET_DATA:
        set(request);
        return true;
    case VERIFY_AMPLITUDE:
    case VERIFY_FREQUENCY:
    case VERIFY_OFFSET:
    case VERIFY_PHASE:
    case VERIFY_SYMMETRY:
    case VERIFY_WIDTH:
    case VERIFY_LEADING_EDGE:
    case VERIFY_TRAILING_EDGE:
    case VERIFY_DATA_LENGTH:
    case VERIFY_BURST_SEGMENT_COUNT:
        verify(request);
        return true;
    // No reply is sent from here; the false result leaves that to the caller.
    default:
        return false;
    }
}

void GeneratorSession::acknowledge(const Received& request, bool done)
{
    if (done)
        m_out.reply(request.id, request.command);
    else
        m_out.errorReply(request.id, request.command, Wire::FAILED);
}

void GeneratorSession::answerWith(const Received& request, Bytes answer)
{
    // The status is the one left by the query that produced `answer`, which ran while the
    // arguments were evaluated. Another library call between the two would make this test judge
    // the wrong call. Only negative statuses count as a refusal; zero and above pass the answer
    // on.
    if (morvak_hw_get_last_status() < 0)
        m_out.reply(request.id, request.command);
    else
        m_out.reply(request.id, request.command, std::move(answer));
}

// Every setting of the message goes through the setters in an order in which each finds the ones
// it depends on (signal type, frequency and generator mode, range) already set; settings this
// generator does not have are refused by their setters and skipped.
void GeneratorSession::start(const Received& request)
{
    const uint32_t h = m_handle;
    // The reader is given the trigger counts of this generator, which it needs to take the input
    // and output settings from the message.
    const StartSettings s = readStart(request.payload, morvak_hw_device_trigger_get_input_count(h),
                                      morvak_hw_device_trigger_get_output_count(h));
    // NONE means the message carries no choice, and the current setting stays. The same holds for
    // the two modes below.
    if (s.signalType != NONE)
        morvak_hw_generator_set_signal_type(h, maskOf(s.signalType));
    if (s.frequencyMode != NONE)
        morvak_hw_generator_set_frequency_mode(h, maskOf(s.frequencyMode));
    if (s.generatorMode != NONE)
        morvak_hw_generator_set_mode(h, maskOf(s.generatorMode));
    if (s.amplitudeAutoRanging) {
        morvak_hw_generator_set_amplitude_auto_ranging(h, 1);
    } else {
        // The message names a range by its position in the list, while the setter wants the value,
        // so the list is read again. An index past the end leaves the range alone.
        const std::vector<double> ranges = amplitudeRanges(h);
        if (s.amplitudeRangeIndex < ranges.size())
            morvak_hw_generator_set_amplitude_range(h, ranges[s.amplitudeRangeIndex]);
    }
    // Without data in the message, the waveform already loaded stays in place.
    if (!s.data.empty())
        loadWaveform(s.data);
    morvak_hw_generator_set_amplitude(h, s.amplitude);
    // Zero or less leaves the frequency as it is.
    if (s.frequency > 0)
        morvak_hw_generator_set_frequency(h, s.frequency);
    morvak_hw_generator_set_offset(h, s.offset);
    morvak_hw_generator_set_phase(h, s.phase);
    morvak_hw_generator_set_symmetry(h, s.symmetry);
    morvak_hw_generator_set_width(h, s.width);
    morvak_hw_generator_set_leading_edge_time(h, s.leadingEdgeTime);
    morvak_hw_generator_set_trailing_edge_time(h, s.trailingEdgeTime);
    morvak_hw_generator_set_burst_count(h, s.burstCount);
    morvak_hw_generator_set_burst_sample_count(h, s.burstSampleCount);
    morvak_hw_generator_set_burst_segment_count(h, s.burstSegmentCount);
    // i addresses the generator's trigger input and the record's slot alike. The kind arrives as a
    // bit number: 5 becomes 0x20. Clamping to 63 keeps the shift within the 64-bit mask, where 64
    // or more would be undefined.
    for (uint16_t i = 0; i < s.inputs.size(); ++i) {
        morvak_hw_device_trigger_input_set_enabled(h, i, s.inputs[i].enabled);
        if (s.inputs[i].index != NONE)
            morvak_hw_device_trigger_input_set_kind(h, i,
                                                    uint64_t(1) << std::min<uint8_t>(s.inputs[i].index, 63));
    }
    for (uint16_t i = 0; i < s.outputs.size(); ++i) {
        morvak_hw_device_trigger_output_set_enabled(h, i, s.outputs[i].enabled);
        if (s.outputs[i].index != NONE)
            morvak_hw_device_trigger_output_set_event(
                h, i, uint64_t(1) << std::min<uint8_t>(s.outputs[i].index, 63));
    }
    // Comes after the other settings, so a newly enabled output does not show them being changed
    // one by one.
    morvak_hw_generator_set_output_enable(h, s.outputEnable);
    // Only the outcome of the start itself decides the reply. A setter refused above is not
    // reported to the client.
    acknowledge(request, morvak_hw_generator_start(h));
}

bool GeneratorSession::loadWaveform(std::span<const uint8_t> bytes)
{
    const uint32_t size = rawSampleSize(morvak_hw_generator_get_data_raw_type(m_handle));
    // With 2-byte samples, 4096 bytes make 2048 samples, while 4097 leave a remainder of 1 and are
    // turned down. Testing for size 0 first also keeps the modulo from dividing by zero.
    if (size == 0 || bytes.size() % size != 0)
        return false;
    // Always written to the arbitrary signal type, whichever type is selected now. True says only
    // that the bytes were handed over; set() learns from the last status whether the export took
    // them.
    morvak_hw_generator_set_data_raw_ex(m_handle, bytes.empty() ? nullptr : bytes.data(), bytes.size() / size,
                                        MORVAK_HW_ST_ARBITRARY);
    return true;
}

// Most cases make one setter call and leave its outcome in the library's last status, which the
// closing line turns into the reply. A case that replies itself must return, or the request would
// be answered twice. A library call added after a setter would hide that setter's failure.
void GeneratorSession::set(const Received& request)
{
    const uint32_t h = m_handle;
    const auto& p = request.payload;
    switch (request.command) {
    case SET_OUTPUT_ENABLE:
        morvak_hw_generator_set_output_enable(h, readFlag(p));
        break;
    case SET_OUTPUT_INVERT:
        morvak_hw_generator_set_output_invert(h, readFlag(p));
        break;
    case SET_SIGNAL_TYPE:
        morvak_hw_generator_set_signal_type(h, maskOf(readIndex(p)));
        break;
    case SET_AMPLITUDE:
        morvak_hw_generator_set_amplitude(h, readValue(p));
        break;
    case SET_FREQUENCY: {
        const FrequencySetting setting = readFrequency(p);
        // Returns early because no setter has run: the last status would still be that of some
        // earlier call.
        if (setting.frequencyMode == NONE) {
            acknowledge(request, true); // a signal type without frequency: nothing to set
            return;
        }
        morvak_hw_generator_set_frequency_mode(h, maskOf(setting.frequencyMode));
        // The mode goes first, as the frequency is set within it. If the mode is refused, skipping
        // the frequency leaves that failure as the last status, so the client hears of it.
        if (morvak_hw_get_last_status() >= 0)
            morvak_hw_generator_set_frequency(h, setting.frequency);
        break;
    }
    case SET_OFFSET:
        morvak_hw_generator_set_offset(h, readValue(p));
        break;
    case SET_PHASE:
        morvak_hw_generator_set_phase(h, readValue(p));
        break;
    case SET_SYMMETRY:
        morvak_hw_generator_set_symmetry(h, readValue(p));
        break;
    case SET_WIDTH:
        morvak_hw_generator_set_width(h, readValue(p));
        break;
    case SET_LEADING_EDGE:
        morvak_hw_generator_set_leading_edge_time(h, readValue(p));
        break;
    case SET_TRAILING_EDGE:
        morvak_hw_generator_set_trailing_edge_time(h, readValue(p));
        break;
    case SET_DATA:
        // Bytes that do not fit the sample size never reach the setter, so the last status says
        // nothing about them and the error is sent from here.
        if (!loadWaveform(p)) {
            m_out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
            return;
        }
        break;
    default:
        break;
    }
    acknowledge(request, morvak_hw_get_last_status() >= 0);
}

// Each case reads its question, asks the `_ex` export and passes the result straight to
// answerWith(), which depends on the export being the latest library call. The values come from
// the question, so asking does not alter the generator's settings.
void GeneratorSession::verify(const Received& request)
{
    const uint32_t h = m_handle;
    const auto& p = request.payload;
    switch (request.command) {
    case VERIFY_AMPLITUDE: {
        const AmplitudeQuestion q = readAmplitudeQuestion(p);
        // Auto ranging replaces the range index in the call, so whatever index the question
        // carries is ignored then.
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_amplitude_ex(
                       h, q.amplitude, maskOf(q.signalType), q.autoRanging ? AUTO_RANGING : q.rangeIndex,
                       q.offset, q.outputInvert)));
        break;
    }
    case VERIFY_FREQUENCY: {
        const FrequencyQuestion q = readFrequencyQuestion(p);
        answerWith(
            request,
            valueAnswer(morvak_hw_generator_verify_frequency_ex(
                h, q.frequency, maskOf(q.frequencyMode), maskOf(q.signalType), q.dataLength, q.width)));
        break;
    }
    case VERIFY_OFFSET: {
        const OffsetQuestion q = readOffsetQuestion(p);
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_offset_ex(h, q.offset, maskOf(q.signalType),
                                                                    q.amplitude, q.outputInvert)));
        break;
    }
    case VERIFY_PHASE: {
        const TypedQuestion q = readTypedQuestion(p);
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_phase_ex(h, q.value, maskOf(q.signalType))));
        break;
    }
    case VERIFY_SYMMETRY: {
        const TypedQuestion q = readTypedQuestion(p);
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_symmetry_ex(h, q.value, maskOf(q.signalType))));
        break;
    }
    case VERIFY_WIDTH: {
        const WidthQuestion q = readWidthQuestion(p);
        answerWith(
            request,
            valueAnswer(morvak_hw_generator_verify_width_ex(h, q.width, maskOf(q.signalType), q.frequency)));
        break;
    }
    case VERIFY_LEADING_EDGE: {
        const EdgeQuestion q = readEdgeQuestion(p);
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_leading_edge_time_ex(
                       h, q.time, maskOf(q.signalType), q.frequency, q.symmetry, q.width, q.other)));
        break;
    }
    case VERIFY_TRAILING_EDGE: {
        const EdgeQuestion q = readEdgeQuestion(p);
        answerWith(request,
                   valueAnswer(morvak_hw_generator_verify_trailing_edge_time_ex(
                       h, q.time, maskOf(q.signalType), q.frequency, q.symmetry, q.width, q.other)));
        break;
    }
    case VERIFY_DATA_LENGTH: {
        const DataLengthQuestion q = readDataLengthQuestion(p);
        // The client asks for length 0 to learn the least length, which the export refuses as a
        // length but gives as the minimum.
        uint64_t least = 0;
        // With length 0 this is the last library call, so answerWith() judges this query rather
        // than a verify. `least` stays 0 if the export does not fill it.
        if (q.length == 0)
            morvak_hw_generator_get_data_length_min_max_ex(h, maskOf(q.signalType), &least, nullptr);
        answerWith(request,
                   countAnswer(q.length == 0 ? least
                                             : morvak_hw_generator_verify_data_length_ex(
                                                 h, q.length, maskOf(q.signalType))));
        break;
    }
    // Of the commands answerRequest() sends here, only the segment count is left. A new verify
    // command needs its own case, or its payload would be read as this question.
    default: {
        const SegmentCountQuestion q = readSegmentCountQuestion(p);
        // Generator modes use a 64-bit mask, so maskOf() with its 32-bit limit does not serve:
        // mode 9 becomes 0x200, and 64 or above becomes 0.
        answerWith(request,
                   countAnswer(morvak_hw_generator_verify_burst_segment_count_ex(
                       h, q.count, q.generatorMode < 64 ? uint64_t(1) << q.generatorMode : 0,
                       maskOf(q.signalType), maskOf(q.frequencyMode), q.frequency, q.dataLength)));
        break;
    }
    }
}

void GeneratorSession::onEvent(uint32_t event, uint32_t value)
{
    if (!described())
        return;
    // A completed burst is passed on with its value. For the controllable change the value is
    // ignored, because sync() reads the present state, which may have moved on since the event was
    // raised.
    if (event == EVENT_BURST_COMPLETED)
        m_out.push(Wire::DEVICE_EVENT, Wire::deviceEvent(event, value));
    else if (event == EVENT_CONTROLLABLE_CHANGED)
        sync();
}

void GeneratorSession::sync()
{
    if (!described())
        return;
    const uint32_t h = m_handle;
    // Held across reading, comparing and pushing. If the request and event threads could
    // interleave here, an older state might be pushed after a newer one and the client would keep
    // the wrong belief.
    std::lock_guard lock(m_syncMutex);
    const bool controllable = morvak_hw_generator_is_controllable(h);
    if (controllable != m_controllable) {
        m_controllable = controllable;
        m_out.push(CONTROLLABLE_CHANGED, controllableChanged(controllable));
    }
    const std::vector<double> ranges = amplitudeRanges(h);
    if (ranges.empty())
        return;
    // The active range is matched by exact value against the list. With ranges 0.2, 2 and 12 and 2
    // active, the index is 1; if the client believes 0, a push of 1 follows, and the next sync()
    // stays silent. A value not in the list pushes nothing and keeps the old belief.
    const auto active = std::find(ranges.begin(), ranges.end(), morvak_hw_generator_get_amplitude_range(h));
    const auto index = static_cast<uint32_t>(active - ranges.begin());
    if (active != ranges.end() && index != m_rangeIndex) {
        m_rangeIndex = index;
        m_out.push(AMPLITUDE_RANGE_CHANGED, amplitudeRangeChanged(index));
    }
}

} // namespace

std::unique_ptr<InstrumentSession> makeGeneratorSession(uint32_t handle, Outbox& out)
{
    return std::make_unique<GeneratorSession>(handle, out);
}

uint64_t generatorRequestLimit(uint32_t handle)
{
    // Room beside the waveform for the rest of a start request's settings.
    constexpr uint64_t SETTINGS = 64u << 10;
    // For at most 65536 samples of 2 bytes this is 131072 + 65536 = 196608 bytes. Without a known
    // raw type the sample size is 0, and just the room for settings remains.
    return morvak_hw_generator_get_data_length_max(handle)
        * rawSampleSize(morvak_hw_generator_get_data_raw_type(handle))
        + SETTINGS;
}

} // namespace Nvsrv
