// The FX2 hardware bases: the part of every hardware object whose controller is an FX2
// (AbstractHardwareFX2: firmware version, the I2C and version io ids, the identity chunk),
// the common FX2 oscilloscope (acquisition packet, stop, force trigger, block reads, valid
// pre-samples, Tenaxil evaluation) and the common FX2 generator (controllable flag).
//
// Version word of io 0x5000001: major in the low 16 bits, build in the high 16 (major +
// minor × 2^16 + release × 2^32 + build × 2^48), the reverse of Version's packed form.
//
// io 0x4000a and 0x4000c write to any I2C device of the board, the EEPROM (0x51) included,
// bypassing the checked EEPROM writers: see answerControllerI2cIo (hardware_usb.h).
#pragma once

#include "usb/fx2.h"
#include "usb/hardware_usb.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Morvak {

namespace Fx2Io {
inline constexpr uint32_t FIRMWARE_VERSION = 0x5000001;
} // namespace Fx2Io

class AbstractHardwareFX2 : public virtual AbstractHardwareUSB {
public:
    ~AbstractHardwareFX2() override;

    const std::shared_ptr<FX2>& fx2() const { return m_fx2; }

    // 0x4000a-c (raw I2C), 0x5000001 (firmware version word); others to the USB base.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // From the data of the EEPROM's "EIDT" chunk (little-endian): extra value := u16 at 2, serial
    // number := u32 at 4, calibration date := u16 at 14 << 16 | low byte of u16 at 16 << 8 | u8
    // at 18. Nothing for null data or fewer than 19 bytes.
    static void applyIdentification(AbstractHardware& hardware, const uint8_t* data, uint64_t size);

protected:
    // Keeps the channel and copies its firmware version into HardwareInfo.
    explicit AbstractHardwareFX2(std::shared_ptr<FX2> fx2);

private:
    std::shared_ptr<FX2> m_fx2;
};

// Which runs of an FX2 oscilloscope can meet a block notice that is not theirs. The instrument
// reports a block's trigger and data ready once its acquisition has ended, but a notice of a block
// before may still be on its way when the next block starts (sent before the stop or the new
// packet). A run that ended with its block's data ready taken leaves no such notice; one that did
// not (stopped, streamed, started over while it ran) may reach the next run, and the one after,
// whose own notices are still on their way when a late one stood in for the next. Runs that can
// meet one ask the instrument, per notice, whether their block still acquires; asking costs a
// command exchange, so the others do not. Plain data: its driver guards it with its own lock.
class LateBlockNotices {
public:
    // `firstRunsAsking`: how many runs from the object's first ask whatever came before it.
    explicit constexpr LateBlockNotices(uint8_t firstRunsAsking = 0) : m_asking(firstRunsAsking) { }
    // A run's packet went out; `runBefore`: whether one of this object's went out before it.
    void sent(bool runBefore)
    {
        if (runBefore && !m_taken)
            m_asking = 2;
        else if (m_asking > 0)
            --m_asking;
        m_taken = false;
    }
    // The sent run's block ended with its data ready taken.
    void taken() { m_taken = true; }
    // Whether the sent run asks the instrument before it takes a block notice.
    bool asks() const { return m_asking > 0; }

private:
    bool m_taken = false;
    uint8_t m_asking; // runs, the sent one included, that still ask
};

// Which triggered notices a block run takes, for instruments that send a block's triggered while
// the block still records (so the question whether it still acquires cannot tell a late one) and
// keep the trigger status of the run in progress in a register: the packet that arms a run clears
// it, the trigger sets the cause (a channel, a trigger input, a force, the time-out). A triggered
// notice of a run before can still be on its way when the next run starts (sent before the stop or
// the new packet reached the instrument); taken, it would make a block triggered that waits for its
// trigger, and a force is refused for a block already triggered, so it would never end. Plain
// data: its driver guards it, and the trigger flags it latches, with one lock that the start holds
// from clearing the flags until the packet went out, and the triggered handler while it reads the
// status and latches it (so the status read is always of the run whose flags it sets).
class TriggerNotices {
public:
    // A run's packet goes out: the start's tag, and whether the run arms a trigger.
    void sent(uint64_t startTag, bool armed)
    {
        m_tag = startTag;
        m_armed = armed;
    }
    // Whether the notice being handled (tag: the start tag it came with, 0 untagged) was read before
    // the sent run's packet went out, and so belongs to a run before.
    bool before(uint64_t tag) const { return tag != 0 && tag != m_tag; }
    // Whether the sent run takes a notice whose status read (nothing: the read failed) has one of
    // the `causes` bits set. A run without an armed trigger triggers at once, so a notice says
    // only what is true or about to be. An armed one drops a notice only when its status was read
    // and names no cause: the instrument sets the cause before it sends the notice (the map's
    // hardware notes), so such a notice is one of a run before, read once the next run was armed.
    // A failed read proves nothing and the notice is taken, as the instrument's handler does.
    bool takes(std::optional<uint8_t> status, uint8_t causes) const
    {
        return !m_armed || !status || (*status & causes) != 0;
    }

private:
    uint64_t m_tag = 0;
    bool m_armed = false;
};

class AbstractHardwareOscilloscopeFX2 : public AbstractHardwareOscilloscopeUSB, public AbstractHardwareFX2 {
public:
    // Tenaxil results per channel.
    enum TenaxilResult : uint8_t { TENAXIL_UNDEFINED = 0, TENAXIL_WITHIN = 1, TENAXIL_BEYOND = 2 };

    ~AbstractHardwareOscilloscopeFX2() override;

    // A failed event-pipe transfer (its messages lost) read after the latest start (handled once
    // that start's packet went out): a block run whose acquisition is over is handled as its data
    // ready (which may have been lost, and no one sends again) would have been, one whose state
    // cannot be asked ends with MEASUREMENT_ABORTED. The rest as the USB base handles them.
    void onDeviceEvent(uint32_t event) override;
    // In stream mode the valid pre-samples become 0 first; in block mode takeLostTriggerNotice.
    void eventDataReady() override;
    // Sets triggered first.
    void eventTriggered() override;
    // Opcode 6; in stream mode the host's stream is then stopped (USB errors swallowed). The run
    // is over whether or not opcode 6 went through (the next start arms the instrument afresh),
    // and the stop fails when it did not. In block mode, after a good opcode 6 and while the
    // firmware reports an active acquisition, waits up to 100 × 10 ms (usbSleep) for the
    // triggered event; no wait on the hardware's own loop thread, where that event cannot arrive.
    StopResult stop() override;
    bool forceTrigger() override;
    uint64_t getValidPreSampleCount() override { return m_validPreSamples; }
    bool isRangeMaxReachable(uint16_t channel) override;
    uint64_t getMaxBlockRecordLength();
    uint64_t getSampleCounter() override { return m_sampleCounter; }
    void setSampleCounter(uint64_t counter) override { m_sampleCounter = counter; }
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    // Stream mode: the USB base's stream read. Block mode: opcode 3 per given channel of
    // min(count, valid pre-samples + record length - pre-samples) samples from the trigger's
    // window; count (0 when a read fails).
    uint32_t readData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    uint16_t getDataPacketSize() override;

    // Clears triggered, sets the measure mode from bit 0 of byte 1 (set: stream), then sends the
    // packet with the configure opcode. False for a null packet or one shorter than 2 bytes.
    bool sendConfiguration(uint8_t* packet, uint32_t length);
    // Sample counter := position + trigger delay samples; valid pre-samples from it: the samples
    // the counter holds past the pre-sample offset, at most the pre-samples (none while the
    // counter is below the offset).
    void updateValidSampleCount(uint64_t position);
    // Reads a record (getData), takes each channel's mean in volts and classifies results[k]
    // (one per channel). Throws std::invalid_argument "Unknown vt!" for a raw type other than
    // uint8/uint16 and std::out_of_range for a range index outside its list.
    void evaluateTenaxilData(int mode, const float* references, double threshold,
                             std::vector<uint8_t>& results, bool finalPass);
    // One channel's result from its mean v in volts (NaN: no data): mode 1 compares with the
    // reference, mode 2 with 0 (a result within stays), other modes change nothing; a NaN
    // clears the result in the final pass only.
    static void classifyTenaxil(int mode, double v, double reference, double threshold, uint8_t& result,
                                bool finalPass);
    // 10 ms steps of the FX2 trigger time-out: 0 for seconds <= 0 (or NaN), 65535 above 655.35 s.
    static uint16_t timeoutToSteps(double seconds);

    // Members the drivers fill (start, constructor, data-ready handler).
    std::atomic<bool> m_triggered {false};
    double m_sampleRate = 0.0;
    uint64_t m_recordLength = 0;
    uint64_t m_preSamples = 0;
    uint64_t m_triggerDelaySamples = 0;
    uint64_t m_requiredValidPreSamples = 0;
    bool m_blockTrigger = false;
    uint8_t m_resolution = 0;
    std::vector<uint64_t> m_rangeIndexes;
    uint64_t m_driverSelector = 0;
    bool m_rangeMaxReachable = false;
    uint64_t m_validPreSamples = 0;
    uint64_t m_sampleCounter = 0;
    uint32_t m_preSampleOffset = 0;

protected:
    // Endpoint 0x86, one range index per channel, the FX2 twin over the capability record.
    AbstractHardwareOscilloscopeFX2(std::shared_ptr<FX2> fx2, uint16_t channelCount);

    // The checks of a block run's notices, in one place for every FX2 driver (each called with the
    // lock that guards the driver's notice records):
    // Whether a notice that comes with a block's end (its data ready; the QJ2's triggered too) is
    // one of a block before: it comes while the block still acquires, which is asked of the
    // instrument only while the run asks (LateBlockNotices).
    bool isLateBlockNotice(const LateBlockNotices& notices, bool block);
    // A block's data ready: false for a late one, one tagged with a start whose packet had not
    // begun to go out (a notice of a run before it), or a second one of its run (its own notice and
    // a failed pipe transfer's standing in for it; dropped); otherwise the run's block is taken
    // (not counted so while a failed pipe transfer stands in for the notice: standsInForLostNotice).
    bool takeBlockDataReady(LateBlockNotices& notices, bool block);
    // True while a data ready is handled in place of one a failed pipe transfer may have lost:
    // the real notice may still come, so the block's notice does not count as taken.
    bool standsInForLostNotice() const { return m_noticeStandIn; }
    // A triggered notice of an instrument that keeps its run's trigger status in register `reg`
    // (TriggerNotices): not taken when handled before the run's packet went out, or when its status
    // names none of the `causes` in a run with an armed trigger; `status` is nothing when the read
    // failed (the driver then leaves its flags as they were, or clears them where it always did).
    struct TriggerNotice {
        bool taken = false;
        std::optional<uint8_t> status;
    };
    TriggerNotice takeTriggerNotice(const TriggerNotices& notices, uint32_t reg, uint8_t causes) noexcept;
    // A block's data ready being taken (called before its event goes out): a run that met a failed
    // pipe transfer before its trigger, or whose data ready may be a late one of a run before
    // standing in for its own (takeBlockDataReady), and has heard no triggered notice lost it or
    // hears it only later (the instrument sends it once, before the data ready, and a block ends
    // only after its trigger), so the trigger is handled now as that notice would have been
    // (eventTriggered). Then throws std::runtime_error when the run's trigger status could not be
    // read (readTriggerStatus) and was not read since: the block ends aborted.
    void takeLostTriggerNotice();
    // The run's trigger status register `reg`, nothing when the read failed. A failed read leaves
    // the trigger account of the run being handled unknown until a later read of it succeeds.
    std::optional<uint8_t> readTriggerStatus(uint32_t reg) noexcept;
    // The triggered event alone, for a driver that latched triggered (and its own flags) under its
    // lock: the event goes out after the lock is released.
    void announceTriggered() { AbstractHardwareOscilloscopeUSB::eventTriggered(); }

private:
    bool m_noticeStandIn = false; // on the hardware's loop thread only
    // The latest run that met a failed pipe transfer (its triggered notice may have been among the
    // lost messages), as lossMark of its start tag; 0 for none.
    static constexpr uint64_t lossMark(uint64_t tag) { return 2 * tag + 1; }
    // lossMark of the run whose event is being handled (untagged: the latest start's).
    uint64_t runMark() const
    {
        const uint64_t tag = eventStartTag();
        return lossMark(tag != 0 ? tag : startTag());
    }
    std::atomic<uint64_t> m_triggerLossMark {0};
    // The latest run whose trigger status read failed and was not read since, as lossMark of its
    // start tag; 0 for none.
    std::atomic<uint64_t> m_triggerStatusUnread {0};
    // The start tag of the latest packet sent (sendConfiguration), asked on the loop thread.
    std::atomic<uint64_t> m_configuredTag {0};
    // The start tag of the latest packet that began to go out (sendConfiguration, before its
    // exchange): the instrument sends a run's notices only once that run's packet reached it.
    std::atomic<uint64_t> m_sendingTag {0};
    // The start tag of the run whose block's data ready was taken (its own, or a failed pipe
    // transfer's standing in for it); 0 from the next packet sent on.
    std::atomic<uint64_t> m_blockEnded {0};
    // The start tag of a failed pipe transfer of the latest run handled before that run's packet
    // had gone out: sendConfiguration hands it back to the loop once it has.
    std::atomic<uint64_t> m_heldLoss {0};
};

class AbstractHardwareGeneratorFX2 : public AbstractHardwareGeneratorUSB, public AbstractHardwareFX2 {
public:
    ~AbstractHardwareGeneratorFX2() override;
    // 257 not controllable, 258 controllable (each emits once per change); 259 (a failed pipe
    // transfer, its messages lost) to lostDeviceMessages; others to the USB base.
    void onDeviceEvent(uint32_t event) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

protected:
    // A message of the instrument's may have been lost (a burst's end among them): a driver that
    // can read what it would have told does so here. The default can read nothing.
    virtual void lostDeviceMessages() { }

    // The FX2 generator twin over the generator capability record.
    explicit AbstractHardwareGeneratorFX2(std::shared_ptr<FX2> fx2);
};

} // namespace Morvak
