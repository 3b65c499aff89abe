/*
 * Answers io requests for hardware whose controller is an FX3 and sets up the oscilloscope built
 * on it. An oscilloscope request goes to the oscilloscope base, then the FX3 ids, the controller's
 * I2C ids and the USB base, moving on only while the result is UNKNOWN_ID.
 */
#include "usb/hardware_fx3.h"

namespace Morvak {

// The USB base is initialised before m_fx3, so fx3 is still set when usb() is called; after the
// move the body has to use m_fx3.
AbstractHardwareFX3::AbstractHardwareFX3(std::shared_ptr<FX3> fx3)
    : AbstractHardwareUSB(fx3->usb()), m_fx3(std::move(fx3))
{
    info().firmwareVersion = m_fx3->firmwareVersion();
}

AbstractHardwareFX3::~AbstractHardwareFX3() = default;

uint32_t AbstractHardwareFX3::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                 uint32_t* outLength)
{
    if (id == Fx3Io::FIRMWARE_VERSION)
        return answerVersionWordIo(m_fx3->firmwareVersion(), in, inLength, out, outLength);
    if (id == Fx3Io::RESET_CONTROLLER) {
        // Even a non-null pointer with length 0 is refused, before the controller is touched.
        if (in || inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        try {
            m_fx3->resetController();
        } catch (const std::exception&) {
            return IoResult::NOT_AVAILABLE;
        }
        return IoResult::DONE;
    }
    const uint32_t result = answerControllerI2cIo(*m_fx3, id, in, inLength, out, outLength);
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareUSB::io(id, in, inLength, out, outLength);
}

AbstractHardwareOscilloscopeFX3::AbstractHardwareOscilloscopeFX3(std::shared_ptr<FX3> fx3,
                                                                 uint16_t channelCount)
    : AbstractHardwareOscilloscopeUSB(channelCount), AbstractHardwareFX3(std::move(fx3))
{
    m_dataEndpoint = FX3::epReply;
    setVerify(std::make_shared<AbstractHardwareOscilloscopeVerifyFX3>(&capabilities()));
}

AbstractHardwareOscilloscopeFX3::~AbstractHardwareOscilloscopeFX3() = default;

uint32_t AbstractHardwareOscilloscopeFX3::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                             uint32_t* outLength)
{
    const uint32_t result = AbstractHardwareOscilloscopeUSB::io(id, in, inLength, out, outLength);
    // An error such as BAD_ARGUMENTS also ends the request here.
    if (result != IoResult::UNKNOWN_ID)
        return result;
    return AbstractHardwareFX3::io(id, in, inLength, out, outLength);
}

uint16_t AbstractHardwareOscilloscopeFX3::getDataPacketSize()
{
    // Must stay the endpoint the constructor puts in m_dataEndpoint, or the size describes another
    // pipe.
    return usb()->getMaxPacketSize(FX3::epReply);
}

} // namespace Morvak
