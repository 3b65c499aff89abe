/*
 * Supplies the defaults of an oscilloscope instrument and the byte-level io entry to its
 * combination controls. Event operations turn driver notices into emitted events, and optional
 * queries answer false, null or zero until a driver overrides them. The combine setters keep their
 * state in separate atomics. An io call is matched to a fixed argument shape, checked against it,
 * and then dispatched to the virtual setters, the sample counter or the combination detector;
 * other ids go to the base class.
 */
#include "hardware/hardware_oscilloscope.h"

#include <cstring>

namespace Morvak {

AbstractHardwareOscilloscope::AbstractHardwareOscilloscope(uint16_t channelCount)
{
    // The channel records exist before the twin is built over the capability record, so the twin's
    // constructor already finds channelCount entries.
    m_capabilities.channels.resize(channelCount);
    setVerify(std::make_shared<AbstractHardwareOscilloscopeVerify>(&m_capabilities));
}

AbstractHardwareOscilloscope::~AbstractHardwareOscilloscope() = default;

void AbstractHardwareOscilloscope::eventDataReady()
{
    emitEvent(Event::DATA_READY, 0);
}

void AbstractHardwareOscilloscope::eventDataOverflow()
{
    emitEvent(Event::DATA_OVERFLOW, 0);
}

void AbstractHardwareOscilloscope::eventTriggered()
{
    emitEvent(Event::TRIGGERED, 0);
}

void AbstractHardwareOscilloscope::eventScpTerrabelError(uint16_t channel)
{
    // The channel number travels as the event's value; the other events here send 0.
    emitEvent(Event::OSCILLOSCOPE_TERRABEL_ERROR, channel);
}

void AbstractHardwareOscilloscope::eventMeasurementAborted()
{
    emitEvent(Event::MEASUREMENT_ABORTED, 0);
}

bool AbstractHardwareOscilloscope::isTimeoutTriggered()
{
    return false;
}

bool AbstractHardwareOscilloscope::isForceTriggered()
{
    return false;
}

bool AbstractHardwareOscilloscope::isChannelTriggered(uint16_t)
{
    return false;
}

bool AbstractHardwareOscilloscope::isTriggerInputTriggered(uint32_t)
{
    return false;
}

const std::vector<uint8_t>* AbstractHardwareOscilloscope::getTenaxilData()
{
    return nullptr;
}

std::optional<uint32_t> AbstractHardwareOscilloscope::readInPlace(void* const*, uint16_t, uint32_t, uint32_t,
                                                                  RawUse, void*)
{
    // No value differs from a value of 0: it tells the front that no in-place record exists and
    // getData must be used, while 0 would be a read that delivered no samples.
    return std::nullopt;
}

uint32_t AbstractHardwareOscilloscope::getCompletedSegmentCount()
{
    return 0;
}

bool AbstractHardwareOscilloscope::setTerrabelEnabled(uint16_t, bool)
{
    return false;
}

bool AbstractHardwareOscilloscope::setTerrabelThreshold(uint16_t, double)
{
    return false;
}

void AbstractHardwareOscilloscope::setCombineMode(int32_t mode)
{
    // The mode is stored first, so an override of the setters below already reads
    // COMBINE_MODE_NONE from combineMode(). The five stores are not one atomic step: another
    // thread may briefly see mode none with the master flag still set.
    m_combineMode.store(mode);
    if (mode == COMBINE_MODE_NONE) {
        setCombineMaster(false);
        setCombineClockOutput(false);
        setCombineClockInput(false);
        setCombineSyncSignal(false);
    }
}

void AbstractHardwareOscilloscope::setCombineMaster(bool master)
{
    m_combineMaster.store(master);
}

void AbstractHardwareOscilloscope::setCombineClockOutput(bool output)
{
    m_clockOutput.store(output);
}

void AbstractHardwareOscilloscope::setCombineClockInput(bool input)
{
    m_clockInput.store(input);
}

void AbstractHardwareOscilloscope::setCombineSyncSignal(bool sync)
{
    m_syncSignal.store(sync);
}

bool AbstractHardwareOscilloscope::getCombineTriggerFlag()
{
    return false;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify> AbstractHardwareOscilloscope::oscilloscopeVerify() const
{
    return std::dynamic_pointer_cast<AbstractHardwareOscilloscopeVerify>(verify());
}

namespace {

// What a combination id takes and gives, in bytes (0: nothing).
struct IoShape {
    uint32_t inBytes;
    uint32_t outBytes;
};

// Returns false and leaves shape untouched for an id that is not a combination id, which io()
// takes as the sign to ask the base class. An id needs an entry here as well as a case in io().
bool combinationShape(uint32_t id, IoShape& shape)
{
    using namespace OscilloscopeIo;
    switch (id) {
    case HAS_COMBI_DETECT:
    case COMBI_DETECT_ENABLED:
    case COMBINE_TRIGGER_FLAG:
        shape = {0, 1};
        return true;
    case SET_COMBI_DETECT_ENABLED:
    case SET_COMBINE_SYNC_SIGNAL:
    case SET_COMBINE_MASTER:
    case SET_COMBINE_CLOCK_OUTPUT:
    case SET_COMBINE_CLOCK_INPUT:
        shape = {1, 0};
        return true;
    case COMBI_DETECT:
        shape = {1, 1};
        return true;
    case COMBI_DRIVE:
        shape = {2, 0};
        return true;
    case SET_COMBINE_MODE_NONE:
    case SET_COMBINE_MODE_CABLE:
    case SET_COMBINE_MODE_WIRELESS:
        shape = {0, 0};
        return true;
    case SAMPLE_COUNTER_MODULUS:
    case SAMPLE_COUNTER:
        shape = {0, 8};
        return true;
    case SET_SAMPLE_COUNTER:
        shape = {8, 0};
        return true;
    default:
        return false;
    }
}

// Sizes must match exactly, and a direction that carries nothing must have a null pointer.
// COMBI_DETECT has shape {1, 1}: one input byte with *outLength 1 passes, but *outLength 8 gives
// BAD_ARGUMENTS although the buffer would be large enough.
uint32_t checkShape(const IoShape& shape, const uint8_t* in, uint64_t inLength, const void* out,
                    const uint32_t* outLength)
{
    if (shape.inBytes == 0) {
        if (in != nullptr || inLength != 0)
            return IoResult::BAD_ARGUMENTS;
    } else if (in == nullptr || inLength != shape.inBytes) {
        return IoResult::BAD_ARGUMENTS;
    }
    if (shape.outBytes == 0) {
        // An output offered to an id that returns nothing has its own code, BAD_OUTPUT; a missing
        // or wrongly sized output gives BAD_ARGUMENTS.
        if (out != nullptr || outLength != nullptr)
            return IoResult::BAD_OUTPUT;
    } else if (out == nullptr || outLength == nullptr || *outLength != shape.outBytes) {
        return IoResult::BAD_ARGUMENTS;
    }
    return IoResult::DONE;
}

} // namespace

uint32_t AbstractHardwareOscilloscope::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                          uint32_t* outLength)
{
    using namespace OscilloscopeIo;

    IoShape shape {};
    if (!combinationShape(id, shape))
        return AbstractHardware::io(id, in, inLength, out, outLength);
    // From here on the pointers and lengths fit the id, so the cases below index in and write out
    // without further checks.
    if (const uint32_t bad = checkShape(shape, in, inLength, out, outLength); bad != IoResult::DONE)
        return bad;

    // HAS_COMBI_DETECT is left out of this list because it must answer 0 on a unit without a
    // detector. The ids listed dereference m_combiDetect below and are reported as unknown there
    // instead.
    const bool needsDetector = id == COMBI_DETECT_ENABLED || id == SET_COMBI_DETECT_ENABLED
        || id == COMBI_DETECT || id == COMBI_DRIVE;
    if (needsDetector && !m_combiDetect)
        return IoResult::UNKNOWN_ID;

    auto writeByte = [&](bool value) {
        const uint8_t byte = value ? 1 : 0;
        std::memcpy(out, &byte, 1);
        *outLength = 1;
    };
    auto writeWord = [&](uint64_t value) {
        // Copied bytewise because out need not be aligned for a 64-bit value; the word is in the
        // host's byte order.
        std::memcpy(out, &value, 8);
        *outLength = 8;
    };

    switch (id) {
    case HAS_COMBI_DETECT:
        writeByte(m_combiDetect != nullptr);
        break;
    case COMBI_DETECT_ENABLED:
        writeByte(m_combiDetect->isEnabled());
        break;
    case SET_COMBI_DETECT_ENABLED:
        // Flag bytes count as true for any non-zero value, not just 1.
        m_combiDetect->setEnabled(in[0] != 0);
        break;
    case COMBI_DETECT:
        writeByte(m_combiDetect->detect(in[0]));
        break;
    case COMBI_DRIVE:
        // The first byte is passed on as a number and the second as a flag, so the bytes {3, 1}
        // become drive(3, true).
        m_combiDetect->drive(in[0], in[1] != 0);
        break;
    case SET_COMBINE_MODE_NONE:
        // Goes through the virtual setter, so this one id also clears the master, clock and sync
        // flags, which the cable and wireless ids leave as they are.
        setCombineMode(Morvak::COMBINE_MODE_NONE);
        break;
    case SET_COMBINE_MODE_CABLE:
        setCombineMode(Morvak::COMBINE_MODE_CABLE);
        break;
    case SET_COMBINE_MODE_WIRELESS:
        setCombineMode(Morvak::COMBINE_MODE_WIRELESS);
        break;
    case SET_COMBINE_SYNC_SIGNAL:
        setCombineSyncSignal(in[0] != 0);
        break;
    case SAMPLE_COUNTER_MODULUS:
        writeWord(getSampleCounterModulus());
        break;
    case SAMPLE_COUNTER:
        writeWord(getSampleCounter());
        break;
    case SET_SAMPLE_COUNTER: {
        uint64_t value = 0;
        // The input bytes may be unaligned, so the counter is copied out in host byte order,
        // matching what SAMPLE_COUNTER writes.
        std::memcpy(&value, in, 8);
        setSampleCounter(value);
        break;
    }
    case COMBINE_TRIGGER_FLAG:
        writeByte(getCombineTriggerFlag());
        break;
    case SET_COMBINE_MASTER:
        setCombineMaster(in[0] != 0);
        break;
    case SET_COMBINE_CLOCK_OUTPUT:
        setCombineClockOutput(in[0] != 0);
        break;
    case SET_COMBINE_CLOCK_INPUT:
        setCombineClockInput(in[0] != 0);
        break;
    // Not reached while each id accepted by combinationShape has a case above; an id added there
    // alone would end here and still be answered with DONE.
    default:
        break;
    }
    return IoResult::DONE;
}

} // namespace Morvak
