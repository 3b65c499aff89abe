// The USB hardware bases every USB driver extends.
//
// AbstractHardwareUSB ties a hardware object to its USBIO: the device's events reach the
// object's own event loop, 256 marks it removed, io answers the USB identity ids, and the
// product id of HardwareInfo follows the USB product id.
//
// Event path: libmorvak-usb's thread -> USBIO::onDeviceEvent (marks its thread, see
// HandOffThreadScope) -> the USBIO signal -> the slot connected by connectSlots after
// construction, tracked through a weak reference (a hardware object whose constructor threw,
// or that was released while its USBIO lives, is never reached) -> a task holding a weak
// reference posted to the hardware's EventLoop (events posted before the loop runs are queued
// and handled once it starts) -> dispatchDeviceEvent -> onDeviceEvent as the most derived class
// overrides it. A handler that throws is treated as having handled nothing, except that 256
// still marks the object removed. The last reference never drops on libmorvak-usb's thread nor
// on the loop's (makeHardware hands the destruction off there).
//
// AbstractHardwareOscilloscopeUSB: measure mode, raw type, channel entries, the data stream
// (start, stop, block factor, the de-interleaving read) and post-processing of raw words in
// pool tasks. Clipping to the raw limits happens only when m_clipRawCodes is set (the drivers
// that need it set it); without it only the code shift is applied.
//
// AbstractHardwareGeneratorUSB: event 7 becomes burst completed.
#pragma once

#include "hardware/hardware_generator.h"
#include "hardware/hardware_oscilloscope.h"
#include "usb/abstractfx.h"
#include "usb/usbio.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace Morvak {

namespace UsbIo {
inline constexpr uint32_t BCD_DEVICE = 22;
inline constexpr uint32_t BCD_USB = 23;
inline constexpr uint32_t VENDOR_ID = 0x40001;
inline constexpr uint32_t PRODUCT_ID = 0x40002;
} // namespace UsbIo

// The library product id of a USB product id; 0 for one not in the table.
uint32_t productIdOfUsbProductId(uint16_t usbProductId);

// Raw I2C through a controller channel, shared by the FX2 and FX3 bases:
//   0x4000a write: in = {device, data...} (in length >= 2, else 4); no output (else 5).
//   0x4000b read: in = {device} (exactly 1 byte, else 4); out with *outLength > 0 (else 5).
//   0x4000c write, then read: in as 0x4000a, out as 0x4000b.
// 0 when done (*outLength unchanged), 1 when the channel throws, 2 for any other id.
// These reach every I2C device of the board, the EEPROM included (0x51 on FX2 boards, 0x50
// on FX3 boards), past the checked EEPROM writers: the host is trusted with them (maintenance
// tools use them), but an instrument server must not forward them from its network clients.
uint32_t answerControllerI2cIo(AbstractFX& fx, uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                               uint32_t* outLength);
// The firmware version word (major | minor << 16 | release << 32 | build << 48) into out: no
// input, *outLength exactly 8 (else 4). *outLength is not changed.
uint32_t answerVersionWordIo(const Version& version, const uint8_t* in, uint64_t inLength, void* out,
                             uint32_t* outLength);

class AbstractHardwareUSB : public virtual AbstractHardware {
public:
    ~AbstractHardwareUSB() override;

    const std::shared_ptr<USBIO>& usb() const { return m_usb; }

    // Called on the hardware's event loop. 256 marks the object removed; others are ignored.
    virtual void onDeviceEvent(uint32_t event);
    // False for a device event that the object's onDeviceEvent never acts on, whatever class
    // overrides it: such an event is not posted to its loop, which would wake for nothing (the
    // generator's of an instrument for every data ready and trigger of its oscilloscope). Every
    // event is posted unless a base that knows it cannot concern its kind of object says so, so
    // that a driver's own events always arrive. Called on libmorvak-usb's thread.
    virtual bool handlesDeviceEvent(uint32_t event) const;
    // 22 bcdDevice, 23 bcdUSB (out length >= 2), 0x40001 idVendor, 0x40002 idProduct (out length
    // exactly 2); no input. A broken rule answers 4, a value of 0 answers 1. Others go on.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // Runs onDeviceEvent(event) as the loop's task does (exposed for tests of the dispatch);
    // tag is the one the event was given when it arrived (deviceEventTag).
    void dispatchDeviceEvent(uint32_t event, uint64_t tag = 0);

protected:
    // Takes the USBIO and sets the product id from the USB product id.
    explicit AbstractHardwareUSB(std::shared_ptr<USBIO> usb);

    void connectSlots(const std::weak_ptr<AbstractHardware>& self) override;

    // The tag a device event is given when it arrives from libmorvak-usb's thread, before it
    // waits its turn on the loop (0: untagged).
    virtual uint64_t deviceEventTag() const { return 0; }
    // Asked on the calling thread: the tag of the device event this object is handling there,
    // 0 outside its handler.
    uint64_t deliveringEventTag() const;

private:
    std::shared_ptr<USBIO> m_usb;
};

class AbstractHardwareOscilloscopeUSB : public AbstractHardwareOscilloscope,
                                        public virtual AbstractHardwareUSB {
public:
    enum MeasureMode : uint32_t { MODE_STREAM = 0, MODE_BLOCK = 1, MODE_NONE = 2 };

    struct ChannelEntry {
        bool enabled = false;
        uint32_t coupling = 0;
    };
    static constexpr uint32_t COUPLING_RESISTANCE = 4;

    ~AbstractHardwareOscilloscopeUSB() override;

    void onDeviceEvent(uint32_t event) override;
    // readData, then postProcessData of what it delivered.
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // FLOAT32 for a channel in resistance coupling, else the raw sample type.
    DataRawType getDataRawType(uint16_t channel) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // The stream read (measure mode 0); samples per channel delivered. A start beyond the
    // block delivers 0; the fixed de-interleavers split the block only when start is 0 and
    // count is the block's samples per channel. While a stream started here runs, a read that
    // finds no whole block waits for one until it comes, the stream stops (0) or breaks, the
    // device goes (MorvakUSBStatusError), the unit leaves (std::runtime_error "Object removed"),
    // or the hang guard passes (MorvakUSBStatusError, time-out). The block found stays held for
    // further reads until releaseRecord (or the next stream start or stop) gives it back.
    virtual uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count);
    // Gives the held stream block back to the transfer ring.
    bool releaseRecord() noexcept override;
    // Shift (and, with m_clipRawCodes, clip) every given buffer in its own pool task; the smallest
    // result, 0 when a step failed.
    virtual uint32_t postProcessData(void** buffers, uint16_t channelCount, uint32_t count);
    // Bulk packet size of the data endpoint.
    virtual uint16_t getDataPacketSize() = 0;

    // Starts the stream with clamp(buffer time × rate / length, 4, maximum) blocks (the block
    // count saturates) of length × enabled channels × sample bytes; returns the block size, 0
    // (nothing started) without channel entries or for a size of 0 or above 32 bits.
    uint32_t startDataStream(double sampleRate, uint64_t recordLength, double bufferTime, uint32_t maxBlocks);
    void stopDataStream();
    // How long, in ms, a stream read waits for a whole block before it calls the stream hung:
    // four blocks' time and a minute, at most a day. The data ready comes on the event pipe and
    // its block on the bulk stream, which can deliver in either order and late under load, and
    // a data ready of the stream before can still be on its way when the next one started; no
    // working stream, however slow its host, takes this long for one block.
    static uint64_t streamHangGuardMs(double sampleRate, uint64_t recordLength);
    // Test seam: the minute the hang guard adds to four block times, in ms (60,000); a stream
    // started from now on takes it.
    static std::atomic<uint64_t>& streamHangGuardBaseMs();
    // floor(buffer time × rate / length) saturated; below 4 (or NaN): 4, even above the
    // maximum; else at most the maximum taken as uint16.
    static uint64_t streamBlockCount(double sampleRate, uint64_t recordLength, double bufferTime,
                                     uint32_t maxBlocks);
    // The factor k by which the stream runs faster so that a block holds two packets; rate and
    // length are replaced when found. 0 (none found, or a zero length, or a rate not positive
    // and finite) leaves them.
    uint32_t findStreamBlockFactor(double& sampleRate, uint64_t& recordLength, uint8_t resolution,
                                   const std::vector<bool>& channels);

    // Members the drivers set (see the class comment).
    uint8_t m_dataEndpoint = 0;
    // Atomic: the event handlers on the loop read it while a start on the caller's thread sets it.
    std::atomic<uint32_t> m_measureMode {MODE_NONE};
    DataRawType m_rawType = DataRawType(0);
    std::vector<ChannelEntry> m_channelEntries;
    uint32_t m_streamBlockFactor = 1;
    uint8_t m_codeShift = 0;
    bool m_clipRawCodes = false;

    // Start tags (see AbstractHardwareOscilloscope): each start the front object (or, for its
    // members, a combination) asks for gets the next tag, and each device event carries the tag
    // current when it arrived, so an event of an ended run that is still waiting on the loop when
    // the next start comes (a stream's last data ready, say) does not count for that start.
    void startRequested() override { ++m_startTag; }
    uint64_t startTag() const override { return m_startTag.load(); }
    uint64_t eventStartTag() const override { return deliveringEventTag(); }

    // A settling wait inside a call (front ends, ADC, relays): usbSleep in slices of at most
    // SETTLE_SLICE, ended as soon as the unit is leaving (isLeaving) with std::runtime_error
    // "Object removed", so the call fails as on a removed unit. A going combination's call then
    // does not hold the unit it hands back, nor a removed unit's run lock, for the settle's rest.
    static constexpr std::chrono::milliseconds SETTLE_SLICE {20};
    void settle(std::chrono::microseconds duration) const;

protected:
    uint64_t deviceEventTag() const override { return m_startTag.load(); }

    // Channel entries for channelCount channels; the stream limits of the USBIO into the
    // capability record (read once).
    explicit AbstractHardwareOscilloscopeUSB(uint16_t channelCount);

    // The per-channel step of post-processing; count, or 0 on failure.
    uint32_t postProcessChannel(void* data, uint16_t channel, uint32_t count);

private:
    std::atomic<uint64_t> m_startTag {0};
    // streamHangGuardMs of the running stream; 0 while none started here runs (no wait).
    std::atomic<uint64_t> m_streamHangGuardMs {0};
    // The stream block the current host read uses, held across its pieces; the mutex is held
    // while the block is read or given back (it is taken before the USB layer's own locks).
    Mutex m_heldBlockMutex;
    std::unique_ptr<DataStreamBufferLock> m_heldBlock GUARDED_BY(m_heldBlockMutex);
    void dropHeldBlock();
};

class AbstractHardwareGeneratorUSB : public AbstractHardwareGenerator, public virtual AbstractHardwareUSB {
public:
    ~AbstractHardwareGeneratorUSB() override;
    // 7 -> burst completed; others to the USB base.
    void onDeviceEvent(uint32_t event) override;
    // Not an oscilloscope's acquisition events (4 data ready, 5 overflow, 6 triggered).
    bool handlesDeviceEvent(uint32_t event) const override;

protected:
    // The USB part is built by the most derived class; usb is handed on for completeness.
    explicit AbstractHardwareGeneratorUSB(std::shared_ptr<USBIO> usb)
        : AbstractHardwareUSB(std::move(usb)) { }
};

} // namespace Morvak
