#include "instrument_session.h"

#include "wire_oscilloscope.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace Nvsrv {

namespace {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;
namespace Scope = Wire::Scope;

// Io of the oscilloscope front: the largest stream data rate.
constexpr uint32_t IO_STREAM_DATA_RATE_MAX = 81;

// The stream measure mode's index as the wire carries it (block is 1).
constexpr uint8_t STREAM = 0;

// A block data reply stays well below the frame limit of the transport; a client asking for more
// gets fewer samples and asks again for the rest.
constexpr uint64_t DATA_REPLY_LIMIT = 64u << 20;

// Rates far beyond and below every instrument's, for the verify questions that find the limits.
constexpr double RATE_ABOVE_ALL = 1e15;
constexpr double RATE_BELOW_ALL = 1e-9;

// 1 << index for an index below count, else 0 (the library refuses 0 as no valid choice).
uint64_t maskOf(uint8_t index, unsigned count)
{
    return index < count ? uint64_t(1) << index : 0;
}

// Bytes of one raw sample of a raw type given as 1 << (type - 1).
uint64_t sampleSize(uint32_t rawTypeBit)
{
    static constexpr std::array<uint8_t, 10> sizes {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (rawTypeBit == (uint32_t(1) << i))
            return sizes[i];
    return 0;
}

std::vector<uint8_t> channelBytes(const std::vector<bool>& channels)
{
    std::vector<uint8_t> bytes(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i)
        bytes[i] = channels[i] ? 1 : 0;
    return bytes;
}

std::vector<double> doublesOf(const std::function<uint32_t(double*, uint32_t)>& getter)
{
    const uint32_t count = getter(nullptr, 0);
    std::vector<double> values(count);
    if (count)
        values.resize(getter(values.data(), count) < count ? 0 : count);
    return values;
}

class OscilloscopeSession final : public InstrumentSession {
public:
    OscilloscopeSession(uint32_t handle, Outbox& out) : m_handle(handle), m_out(out)
    {
        m_capabilities = readCapabilities();
    }

    bool answer(const Received& request) override
    {
        try {
            return answerOrThrow(request);
        } catch (const Wire::ShortPayload&) {
            m_out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
            return true;
        }
    }

    void onEvent(uint32_t event, uint32_t value) override
    {
        (void)value;
        if (!described())
            return;
        const std::lock_guard turn(m_turn);
        switch (event) {
        case MORVAK_HW_EVENT_TRIGGERED:
            pushTriggered();
            break;
        case MORVAK_HW_EVENT_DATA_READY:
            announce();
            break;
        case MORVAK_HW_EVENT_DATA_OVERFLOW:
            m_out.push(Scope::DATA_OVERFLOW, {});
            break;
        case MORVAK_HW_EVENT_OSCILLOSCOPE_TENAXIL_COMPLETED:
            pushTenaxil();
            break;
        case MORVAK_HW_EVENT_MEASUREMENT_ABORTED:
            // The instrument ended the run without data (a transfer of it failed): the client's
            // run ends with it, or the client waits for data that never comes and refuses every
            // start as one still running.
            m_out.push(Wire::DEVICE_EVENT, Wire::deviceEvent(event, value));
            break;
        default:
            break;
        }
    }

private:
    // The record of the last block measurement, read whole at its data ready: the client fetches
    // a long record in several slices, but the library gives one read per data ready.
    struct Record {
        uint64_t samples = 0;
        std::vector<Wire::Bytes> channels; // empty for a channel that did not measure
        std::vector<uint64_t> sampleSizes;
    };

    // The measurement last started.
    struct Run {
        uint8_t mode = Scope::NONE;
        uint64_t recordLength = 0;
        bool configurationSent = false;
        bool recordTaken = false; // a block's record was read and announced
    };

    uint16_t channelCount() const { return static_cast<uint16_t>(m_capabilities.channels.size()); }

    bool answerOrThrow(const Received& request)
    {
        const uint32_t h = m_handle;
        switch (request.command) {
        case Scope::INFORMATION:
            m_out.reply(request.id, request.command,
                        Scope::information(libraryIdentity(m_handle), m_capabilities, twin()));
            markDescribed();
            return true;
        case Scope::START:
        case Scope::START_INIT_ONLY:
            start(request);
            return true;
        case Scope::STOP: {
            const std::lock_guard turn(m_turn);
            const bool stopped = morvak_hw_oscilloscope_stop(h);
            if (!stopped)
                takeRecordAfterFailedStop();
            done(request, stopped);
            return true;
        }
        case Scope::FORCE_TRIGGER:
            done(request, morvak_hw_oscilloscope_force_trigger(h));
            return true;
        case Scope::IS_TIMEOUT_TRIGGERED:
            flag(request, morvak_hw_oscilloscope_is_timeout_triggered(h));
            return true;
        case Scope::IS_FORCE_TRIGGERED:
            flag(request, morvak_hw_oscilloscope_is_force_triggered(h));
            return true;
        case Scope::IS_CHANNEL_TRIGGERED:
            flag(request,
                 morvak_hw_oscilloscope_channel_trigger_is_triggered(h, Wire::Reader(request.payload).u16()));
            return true;
        case Scope::IS_TRIGGER_INPUT_TRIGGERED: {
            const uint16_t input
                = morvak_hw_device_trigger_get_input_index_by_id(h, Wire::Reader(request.payload).u32());
            flag(request,
                 input != MORVAK_HW_TRIGGERIO_INDEX_INVALID
                     && morvak_hw_oscilloscope_trigger_input_is_triggered(h, input));
            return true;
        }
        case Scope::START_TENAXIL: {
            std::vector<uint8_t> channels = channelBytes(Wire::Reader(request.payload).bits());
            channels.resize(std::min<std::size_t>(channels.size(), channelCount()));
            done(request,
                 !channels.empty()
                     && morvak_hw_oscilloscope_start_tenaxil_ex(h, channels.data(),
                                                                static_cast<uint16_t>(channels.size())));
            return true;
        }
        case Scope::SET_TERRABEL_ENABLED: {
            const auto t = Scope::readTerrabelEnabled(request.payload);
            done(request, morvak_hw_oscilloscope_channel_set_terrabel_enabled(h, t.channel, t.value != 0.0));
            return true;
        }
        case Scope::SET_TERRABEL_THRESHOLD: {
            const auto t = Scope::readTerrabelThreshold(request.payload);
            morvak_hw_oscilloscope_channel_set_terrabel_threshold(h, t.channel, t.value);
            done(request, morvak_hw_get_last_status() >= MORVAK_HW_STATUS_SUCCESS);
            return true;
        }
        case Scope::GET_DATA: {
            // The samples leave from the record itself: a block is not copied into a reply first.
            const BlockData block = blockData(Scope::readDataRequest(request.payload));
            m_out.replyNow(request.id, request.command, block.message.pieces);
            return true;
        }
        case Scope::VERIFY_RECORD_LENGTH:
        case Scope::VERIFY_SAMPLE_RATE:
        case Scope::VERIFY_SAMPLE_RATES:
        case Scope::VERIFY_SEGMENT_COUNT:
        case Scope::VERIFY_TRIGGER_DELAY:
        case Scope::VERIFY_TRIGGER_TIMEOUT:
        case Scope::IS_CHANNEL_AVAILABLE:
        case Scope::IS_CHANNEL_TRIGGER_AVAILABLE:
        case Scope::VERIFY_CHANNEL_TRIGGER_TIME:
            m_out.reply(request.id, request.command,
                        verify(request.command, Scope::readVerifyQuestion(request.command, request.payload)));
            return true;
        default:
            return false;
        }
    }

    void done(const Received& request, bool success)
    {
        if (success)
            m_out.reply(request.id, request.command);
        else
            m_out.errorReply(request.id, request.command, Wire::FAILED);
    }

    void flag(const Received& request, bool value)
    {
        m_out.reply(request.id, request.command, {static_cast<uint8_t>(value ? 1 : 0)});
    }

    // ---- description ----

    Scope::VerifyTwin twin() const
    {
        // The oscilloscope's description carries the state whatever its size.
        return libraryVerifyTwin(m_handle, std::numeric_limits<uint32_t>::max());
    }

    // The capability record, from the library's queries; the rate tables through the verify
    // questions with one channel on, at each resolution.
    Scope::Capabilities readCapabilities() const
    {
        const uint32_t h = m_handle;
        Scope::Capabilities c;
        c.measureModes = morvak_hw_oscilloscope_get_measure_modes(h);
        c.resolutions.resize(morvak_hw_oscilloscope_get_resolutions(h, nullptr, 0));
        if (!c.resolutions.empty())
            morvak_hw_oscilloscope_get_resolutions(h, c.resolutions.data(),
                                                   static_cast<uint32_t>(c.resolutions.size()));
        const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
        std::vector<uint8_t> firstOnly(channels, 0);
        if (channels)
            firstOnly[0] = 1;
        const auto rate = [&](double hz, uint32_t modeMask, uint8_t resolution) {
            const double verified = morvak_hw_oscilloscope_verify_sample_rate_ex(h, hz, modeMask, resolution,
                                                                                 firstOnly.data(), channels);
            return verified;
        };
        for (uint8_t resolution : c.resolutions) {
            c.enhancedResolutions.push_back(morvak_hw_oscilloscope_is_resolution_enhanced_ex(h, resolution));
            c.sampleRateMaxBlock.push_back(rate(RATE_ABOVE_ALL, 2, resolution));
            c.sampleRateMaxStream.push_back(rate(RATE_ABOVE_ALL, 1, resolution));
            c.sampleRateMinBlock.push_back(rate(RATE_BELOW_ALL, 2, resolution));
            c.sampleRateMinStream.push_back(rate(RATE_BELOW_ALL, 1, resolution));
        }
        c.clockSources = morvak_hw_oscilloscope_get_clock_sources(h);
        c.clockOutputs = morvak_hw_oscilloscope_get_clock_outputs(h);
        const uint8_t anyResolution = c.resolutions.empty() ? 0 : c.resolutions.front();
        c.recordLengthMaxBlock = morvak_hw_oscilloscope_get_record_length_max_ex(h, 2, anyResolution);
        c.recordLengthMaxStream = morvak_hw_oscilloscope_get_record_length_max_ex(h, 1, anyResolution);
        c.segmentCountMax = morvak_hw_oscilloscope_get_segment_count_max_ex(h, 2);
        c.presamplesValid = morvak_hw_oscilloscope_has_presamples_valid_ex(h, 2);
        double dataRate = 0.0;
        uint32_t length = sizeof dataRate;
        if (morvak_hw_object_io(h, IO_STREAM_DATA_RATE_MAX, nullptr, 0, &dataRate, &length))
            c.streamDataRateMax = dataRate;
        c.clockSourceFrequencies = doublesOf([h](double* list, uint32_t n) {
            return morvak_hw_oscilloscope_get_clock_source_frequencies_ex(h, 1, list, n);
        });
        c.clockOutputFrequencies = doublesOf([h](double* list, uint32_t n) {
            return morvak_hw_oscilloscope_get_clock_output_frequencies_ex(h, 4, list, n);
        });
        for (uint16_t ch = 0; ch < channels; ++ch)
            c.channels.push_back(readChannel(ch));
        const uint16_t inputs = morvak_hw_device_trigger_get_input_count(h);
        for (uint16_t i = 0; i < inputs; ++i)
            c.inputs.push_back({morvak_hw_device_trigger_input_get_id(h, i),
                                libraryText([h, i](char* b, uint32_t n) {
                                    return morvak_hw_device_trigger_input_get_name(h, i, b, n);
                                }),
                                morvak_hw_device_trigger_input_get_kinds(h, i)});
        const uint16_t outputs = morvak_hw_device_trigger_get_output_count(h);
        for (uint16_t i = 0; i < outputs; ++i)
            c.outputs.push_back({morvak_hw_device_trigger_output_get_id(h, i),
                                 libraryText([h, i](char* b, uint32_t n) {
                                     return morvak_hw_device_trigger_output_get_name(h, i, b, n);
                                 }),
                                 morvak_hw_device_trigger_output_get_events(h, i)});
        return c;
    }

    Scope::ChannelCapabilities readChannel(uint16_t ch) const
    {
        const uint32_t h = m_handle;
        Scope::ChannelCapabilities c;
        c.couplings = morvak_hw_oscilloscope_channel_get_couplings(h, ch);
        c.differential = morvak_hw_oscilloscope_channel_is_differential(h, ch);
        for (unsigned coupling = 0; coupling < c.ranges.size(); ++coupling)
            if (c.couplings & (uint64_t(1) << coupling))
                c.ranges[coupling] = doublesOf([=](double* list, uint32_t n) {
                    return morvak_hw_oscilloscope_channel_get_ranges_ex(h, ch, uint64_t(1) << coupling, list,
                                                                        n);
                });
        c.triggerKinds = morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(h, ch, 2);
        for (unsigned kind = 0; kind < c.triggerConditions.size(); ++kind)
            if (c.triggerKinds & (uint64_t(1) << kind))
                c.triggerConditions[kind]
                    = morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(h, ch, 2, uint64_t(1) << kind);
        c.impedance = morvak_hw_oscilloscope_channel_get_impedance(h, ch);
        c.bandwidths = doublesOf([=](double* list, uint32_t n) {
            return morvak_hw_oscilloscope_channel_get_bandwidths(h, ch, list, n);
        });
        c.connectorType = morvak_hw_oscilloscope_channel_get_connector_type(h, ch);
        c.tenaxil = morvak_hw_oscilloscope_channel_has_tenaxil(h, ch);
        c.terrabel = morvak_hw_oscilloscope_channel_has_terrabel(h, ch);
        if (c.terrabel) {
            c.terrabelThresholdMin = morvak_hw_oscilloscope_channel_get_terrabel_threshold_min(h, ch);
            c.terrabelThresholdMax = morvak_hw_oscilloscope_channel_get_terrabel_threshold_max(h, ch);
        }
        return c;
    }

    // ---- settings and start ----

    void start(const Received& request)
    {
        const Scope::Settings settings
            = Scope::readSettings(request.payload, m_capabilities.channels.size(),
                                  m_capabilities.inputs.size(), m_capabilities.outputs.size());
        apply(settings);
        if (request.command == Scope::START_INIT_ONLY) {
            m_out.reply(request.id, request.command);
            return;
        }
        // What the run before had to announce has left (or is never announced): the client
        // counts nothing before this reply for the new run.
        const std::lock_guard turn(m_turn);
        {
            std::lock_guard lock(m_mutex);
            m_run = {settings.measureMode, settings.recordLength, false};
        }
        done(request, morvak_hw_oscilloscope_start(m_handle));
    }

    // Applies the client's settings through the library's setters, each checked by the library as
    // a local host's would be. A value it refuses keeps the instrument's own, as it would locally.
    void apply(const Scope::Settings& s)
    {
        const uint32_t h = m_handle;
        if (const uint64_t mode = maskOf(s.measureMode, 2))
            morvak_hw_oscilloscope_set_measure_mode(h, static_cast<uint32_t>(mode));
        if (s.resolution != 0)
            morvak_hw_oscilloscope_set_resolution(h, s.resolution);
        if (const uint64_t source = maskOf(s.clockSource, 2)) {
            morvak_hw_oscilloscope_set_clock_source(h, static_cast<uint32_t>(source));
            if (s.clockSourceFrequency > 0.0)
                morvak_hw_oscilloscope_set_clock_source_frequency(h, s.clockSourceFrequency);
        }
        if (const uint64_t output = maskOf(s.clockOutput, 3)) {
            morvak_hw_oscilloscope_set_clock_output(h, static_cast<uint32_t>(output));
            if (s.clockOutputFrequency > 0.0)
                morvak_hw_oscilloscope_set_clock_output_frequency(h, s.clockOutputFrequency);
        }
        for (uint16_t ch = 0; ch < s.channels.size(); ++ch) {
            const Scope::ChannelSettings& c = s.channels[ch];
            morvak_hw_oscilloscope_channel_set_enabled(h, ch, c.enabled);
            if (const uint64_t coupling = maskOf(c.coupling, 5)) {
                morvak_hw_oscilloscope_channel_set_coupling(h, ch, coupling);
                if (c.range > 0.0)
                    morvak_hw_oscilloscope_channel_set_range(h, ch, c.range);
            }
            if (c.bandwidth > 0.0)
                morvak_hw_oscilloscope_channel_set_bandwidth(h, ch, c.bandwidth);
        }
        // The rate bounds the record length and the other way round: the second pass settles both.
        for (int pass = 0; pass < 2; ++pass) {
            if (s.sampleRate > 0.0)
                morvak_hw_oscilloscope_set_sample_rate(h, s.sampleRate);
            if (s.recordLength != 0)
                morvak_hw_oscilloscope_set_record_length(h, s.recordLength);
        }
        if (s.segmentCount != 0)
            morvak_hw_oscilloscope_set_segment_count(h, s.segmentCount);
        morvak_hw_oscilloscope_set_pre_sample_ratio(h, s.preSampleRatio);
        morvak_hw_oscilloscope_set_presamples_valid(h, s.presamplesValid);
        morvak_hw_oscilloscope_trigger_set_timeout(h, s.triggerTimeout);
        morvak_hw_oscilloscope_trigger_set_delay(h, s.triggerDelay);
        for (uint16_t ch = 0; ch < s.channels.size(); ++ch)
            applyTrigger(ch, s.channels[ch]);
        for (uint16_t i = 0; i < s.inputs.size(); ++i) {
            morvak_hw_device_trigger_input_set_enabled(h, i, s.inputs[i].enabled);
            if (const uint64_t kind = maskOf(s.inputs[i].index, 15))
                morvak_hw_device_trigger_input_set_kind(h, i, kind);
        }
        for (uint16_t i = 0; i < s.outputs.size(); ++i) {
            morvak_hw_device_trigger_output_set_enabled(h, i, s.outputs[i].enabled);
            if (const uint64_t event = maskOf(s.outputs[i].index, 6))
                morvak_hw_device_trigger_output_set_event(h, i, event);
        }
    }

    void applyTrigger(uint16_t ch, const Scope::ChannelSettings& c)
    {
        const uint32_t h = m_handle;
        if (!morvak_hw_oscilloscope_channel_has_trigger(h, ch))
            return;
        if (const uint64_t kind = maskOf(c.triggerKind, 15))
            morvak_hw_oscilloscope_channel_trigger_set_kind(h, ch, kind);
        if (const uint64_t condition = maskOf(c.triggerCondition, 5))
            morvak_hw_oscilloscope_channel_trigger_set_condition(h, ch, static_cast<uint32_t>(condition));
        // The client's levels are fractions of the range.
        if (morvak_hw_oscilloscope_channel_trigger_get_level_modes(h, ch) & 1)
            morvak_hw_oscilloscope_channel_trigger_set_level_mode(h, ch, 1);
        const uint32_t levels = morvak_hw_oscilloscope_channel_trigger_get_level_count(h, ch);
        for (uint32_t i = 0; i < levels && i < c.levels.size(); ++i)
            morvak_hw_oscilloscope_channel_trigger_set_level(h, ch, i, c.levels[i]);
        const uint32_t hystereses = morvak_hw_oscilloscope_channel_trigger_get_hysteresis_count(h, ch);
        for (uint32_t i = 0; i < hystereses && i < c.hystereses.size(); ++i)
            morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, ch, i, c.hystereses[i]);
        const uint32_t times = morvak_hw_oscilloscope_channel_trigger_get_time_count(h, ch);
        for (uint32_t i = 0; i < times && i < c.times.size(); ++i)
            if (c.times[i] > 0.0)
                morvak_hw_oscilloscope_channel_trigger_set_time(h, ch, i, c.times[i]);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, c.triggerEnabled);
    }

    // ---- verify questions ----

    Wire::Bytes verify(uint16_t command, Scope::VerifyQuestion q)
    {
        const uint32_t h = m_handle;
        const auto mode = static_cast<uint32_t>(maskOf(q.measureMode, 2));
        std::vector<uint8_t> enabled = channelBytes(q.enabled);
        enabled.resize(std::min<std::size_t>(enabled.size(), channelCount()));
        const auto enabledCount = static_cast<uint16_t>(enabled.size());
        Wire::Writer out;
        switch (command) {
        case Scope::VERIFY_RECORD_LENGTH:
            out.u64(morvak_hw_oscilloscope_verify_record_length_ex(h, q.recordLength, mode, q.resolution,
                                                                   enabled.data(), enabledCount));
            break;
        case Scope::VERIFY_SAMPLE_RATE:
            out.f64(morvak_hw_oscilloscope_verify_sample_rate_ex(h, q.value, mode, q.resolution,
                                                                 enabled.data(), enabledCount));
            break;
        case Scope::VERIFY_SAMPLE_RATES: {
            // Verified in place: a question of millions of rates is not copied.
            std::vector<double> rates = std::move(q.rates);
            if (!rates.empty())
                morvak_hw_oscilloscope_verify_sample_rates_ex(
                    h, rates.data(), static_cast<uint32_t>(rates.size()), mode,
                    static_cast<uint32_t>(maskOf(q.autoResolution, 3)), q.resolution, enabled.data(),
                    enabledCount);
            return Scope::rates(rates);
        }
        case Scope::VERIFY_SEGMENT_COUNT:
            out.u32(morvak_hw_oscilloscope_verify_segment_count_ex(h, q.segmentCount, 2, q.recordLength,
                                                                   enabled.data(), enabledCount));
            break;
        case Scope::VERIFY_TRIGGER_DELAY:
            out.f64(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, q.value, mode, q.sampleRate));
            break;
        case Scope::VERIFY_TRIGGER_TIMEOUT:
            out.f64(morvak_hw_oscilloscope_trigger_verify_timeout_ex(h, q.value, mode, q.sampleRate));
            break;
        case Scope::IS_CHANNEL_AVAILABLE:
            out.boolean(morvak_hw_oscilloscope_channel_is_available_ex(
                h, q.channel, mode, q.sampleRate, q.resolution, enabled.data(), enabledCount));
            break;
        case Scope::IS_CHANNEL_TRIGGER_AVAILABLE: {
            // Both sets as one count of entries; a shorter one is filled with "off".
            std::vector<uint8_t> triggered = channelBytes(q.triggered);
            const std::size_t count
                = std::min<std::size_t>(std::max(enabled.size(), triggered.size()), channelCount());
            enabled.resize(count, 0);
            triggered.resize(count, 0);
            out.boolean(morvak_hw_oscilloscope_channel_trigger_is_available_ex(
                h, q.channel, mode, q.sampleRate, q.resolution, enabled.data(), triggered.data(),
                static_cast<uint16_t>(count)));
            break;
        }
        case Scope::VERIFY_CHANNEL_TRIGGER_TIME:
            out.f64(morvak_hw_oscilloscope_channel_trigger_verify_time_ex(
                h, q.channel, q.timeIndex, q.value, mode, q.sampleRate, maskOf(q.triggerKind, 15),
                static_cast<uint32_t>(maskOf(q.triggerCondition, 5))));
            break;
        default:
            break;
        }
        return out.take();
    }

    // ---- events and data ----

    void pushTriggered()
    {
        const uint32_t h = m_handle;
        std::vector<bool> channels(channelCount());
        for (uint16_t ch = 0; ch < channels.size(); ++ch)
            channels[ch] = morvak_hw_oscilloscope_channel_trigger_is_triggered(h, ch);
        std::vector<bool> inputs(m_capabilities.inputs.size());
        for (uint16_t i = 0; i < inputs.size(); ++i)
            inputs[i] = morvak_hw_oscilloscope_trigger_input_is_triggered(h, i);
        m_out.push(Scope::TRIGGERED,
                   Scope::triggered(morvak_hw_oscilloscope_is_timeout_triggered(h),
                                    morvak_hw_oscilloscope_is_force_triggered(h), channels, inputs));
    }

    void pushTenaxil()
    {
        std::vector<uint8_t> results(channelCount());
        const uint16_t count = results.empty()
            ? 0
            : morvak_hw_oscilloscope_get_tenaxil_data(m_handle, results.data(),
                                                      static_cast<uint16_t>(results.size()));
        results.resize(std::min<std::size_t>(count, results.size()));
        m_out.push(Scope::TENAXIL_DATA, Scope::tenaxilData(results));
    }

    std::vector<Scope::ChannelFormat> formats() const
    {
        std::vector<Scope::ChannelFormat> formats(channelCount());
        for (uint16_t ch = 0; ch < formats.size(); ++ch) {
            Scope::ChannelFormat& f = formats[ch];
            f.rawType = morvak_hw_oscilloscope_channel_get_data_raw_type(m_handle, ch);
            morvak_hw_oscilloscope_channel_get_data_raw_value_range(m_handle, ch, &f.minimum, &f.zero,
                                                                    &f.maximum);
            f.rangeMaxReachable = morvak_hw_oscilloscope_channel_is_range_max_reachable(m_handle, ch);
        }
        return formats;
    }

    // Reads `length` samples of every enabled channel in one read of the library, into the
    // buffers `record` has (grown where they are short).
    void read(Record& record, const std::vector<Scope::ChannelFormat>& formats, uint64_t length) const
    {
        record.channels.resize(formats.size());
        record.sampleSizes.resize(formats.size());
        std::vector<void*> buffers(formats.size(), nullptr);
        for (uint16_t ch = 0; ch < formats.size(); ++ch) {
            record.sampleSizes[ch] = sampleSize(formats[ch].rawType);
            if (record.sampleSizes[ch] == 0 || !morvak_hw_oscilloscope_channel_get_enabled(m_handle, ch))
                continue;
            record.channels[ch].resize(static_cast<std::size_t>(length * record.sampleSizes[ch]));
            buffers[ch] = record.channels[ch].data();
        }
        for (uint16_t ch = 0; ch < formats.size(); ++ch)
            if (!buffers[ch])
                record.channels[ch].clear();
        record.samples = buffers.empty()
            ? 0
            : morvak_hw_oscilloscope_get_data_raw(m_handle, buffers.data(),
                                                  static_cast<uint16_t>(buffers.size()), 0, length);
        record.samples = std::min(record.samples, length);
        for (uint16_t ch = 0; ch < formats.size(); ++ch)
            record.channels[ch].resize(
                record.channels[ch].empty()
                    ? 0
                    : static_cast<std::size_t>(record.samples * record.sampleSizes[ch]));
    }

    // Reads what a data ready made readable and sends it; under m_turn.
    void announce()
    {
        Run run;
        {
            std::lock_guard lock(m_mutex);
            run = m_run;
            m_run.configurationSent = true;
        }
        const std::vector<Scope::ChannelFormat> channelFormats = formats();
        const uint64_t length = morvak_hw_oscilloscope_get_record_length(m_handle);
        if (run.mode == STREAM) {
            // The configuration first: the client builds its stream rings from it.
            if (!run.configurationSent)
                m_out.push(Scope::CHANNEL_CONFIGURATION,
                           Scope::channelConfiguration(
                               morvak_hw_oscilloscope_get_valid_pre_sample_count(m_handle), channelFormats));
            Record& chunk = m_chunk; // the event thread's own
            // The read is the check that the chunk is of the run started last: it takes one of the
            // library's data readies, which a start clears and an ended run's late event never
            // adds to, so a data ready of a stream ended since reads nothing or the new run's own.
            read(chunk, channelFormats, length);
            if (chunk.samples == 0)
                return;
            std::vector<Scope::ChannelData> channels;
            for (const Wire::Bytes& bytes : chunk.channels)
                channels.emplace_back(bytes);
            m_out.push(Scope::STREAM_DATA, Scope::samples(static_cast<uint32_t>(chunk.samples), channels));
            return;
        }
        // The block lands in the buffers of the record before the last when no reply still sends
        // from them: memory mapped and touched already, not fresh pages for every block.
        // Once a run, and only a record the library holds for this run: a stop that found the
        // block complete may have taken it already, and a data ready of a run ended since (its
        // event still on its way here when the next start came) finds none.
        {
            std::lock_guard lock(m_mutex);
            if (m_run.recordTaken)
                return;
        }
        if (!morvak_hw_oscilloscope_is_data_ready(m_handle))
            return;
        // The trigger's account as the block ended goes ahead of its data description, and before
        // the read takes the record an instrument may answer it from: one that reads its trigger
        // status at the data ready had not read it yet when its triggered notice went out here.
        if (morvak_hw_oscilloscope_is_triggered(m_handle))
            pushTriggered();
        std::shared_ptr<Record> record;
        {
            std::lock_guard lock(m_mutex);
            m_run.recordTaken = true;
            record = std::move(m_spare);
        }
        if (!record)
            record = std::make_shared<Record>();
        read(*record, channelFormats, length);
        {
            std::lock_guard lock(m_mutex);
            std::shared_ptr<Record> previous = std::exchange(m_record, std::move(record));
            // Copies of the record are taken under this lock only: a count of one is this one.
            if (previous.use_count() == 1)
                m_spare = std::move(previous);
        }
        m_out.push(Scope::CHANNEL_CONFIGURATION,
                   Scope::channelConfiguration(morvak_hw_oscilloscope_get_valid_pre_sample_count(m_handle),
                                               channelFormats));
    }

    // A stop that failed and found the block complete leaves its record readable, and its notice
    // then never comes here (the library's front counts it for the stop): the record is read and
    // announced now, before the refusal goes out, so that the client holds it as a local host
    // would. A stream has no such record. Under m_turn.
    void takeRecordAfterFailedStop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_run.mode == STREAM || m_run.recordTaken)
                return;
        }
        announce();
    }

    // A slice of the record read at the last data ready: at most `count` samples of each channel
    // the client passed a buffer for, and no channel beyond the ones it named. It holds the
    // record, which a new measurement replaces rather than changes.
    struct BlockData {
        std::shared_ptr<const Record> record;
        Scope::SamplesPieces message;
    };
    BlockData blockData(const Scope::DataRequest& request)
    {
        std::shared_ptr<const Record> held;
        {
            std::lock_guard lock(m_mutex);
            held = m_record;
        }
        const Record& record = *held;
        uint64_t samples = request.start < record.samples
            ? std::min<uint64_t>(request.count, record.samples - request.start)
            : 0;
        const std::size_t channels = std::min(request.wanted.size(), record.channels.size());
        uint64_t bytesPerSample = 0;
        for (std::size_t ch = 0; ch < channels; ++ch)
            if (request.wanted[ch] && !record.channels[ch].empty())
                bytesPerSample += record.sampleSizes[ch];
        if (bytesPerSample != 0)
            samples = std::min(samples, DATA_REPLY_LIMIT / bytesPerSample);
        std::vector<Scope::ChannelData> data(channels);
        for (std::size_t ch = 0; ch < channels; ++ch)
            if (request.wanted[ch] && !record.channels[ch].empty() && samples != 0)
                data[ch] = Scope::ChannelData(record.channels[ch])
                               .subspan(static_cast<std::size_t>(request.start * record.sampleSizes[ch]),
                                        static_cast<std::size_t>(samples * record.sampleSizes[ch]));
        return {held, Scope::samplesPieces(static_cast<uint32_t>(samples), data)};
    }

    const uint32_t m_handle;
    Outbox& m_out;
    Scope::Capabilities m_capabilities; // fixed after construction

    // One at a time: sending what an event of the instrument says (a data ready's record, a
    // trigger, an abort), and answering a start or a stop. So every message of a run leaves before
    // the reply that ends the run (a refused stop) or starts the next one, and none of an ended
    // run after it. Taken before m_mutex; never held
    // by a callback of the library (events come on the session's own thread).
    std::mutex m_turn;
    std::mutex m_mutex;
    Run m_run; // guarded by m_mutex
    // The record clients fetch from, and a spare one the next block is read into; both guarded
    // by m_mutex.
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
    std::shared_ptr<Record> m_spare;
    Record m_chunk; // of a stream: the event thread's, sent before it is read again
};

} // namespace

std::unique_ptr<InstrumentSession> makeOscilloscopeSession(uint32_t handle, Outbox& out)
{
    return std::make_unique<OscilloscopeSession>(handle, out);
}

} // namespace Nvsrv
