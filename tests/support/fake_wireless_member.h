// A combination member that carries a wireless trigger module: the member fake of the combined
// suites with the module's register bus on its io channel, the clock-correction io (each value
// kept, the answer settable) and the trigger-position io (a settable word, or a failure).
#pragma once

#include "fake_member_scope.h"
#include "fake_trigger_module.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Morvak::Fakes {

class FakeWirelessMember : public FakeMemberScope, public FakeModuleBus {
public:
    static constexpr uint32_t IO_CLOCK_CORRECTION = 0x50018;
    static constexpr uint32_t IO_TRIGGER_POSITION = 0x5001B;

    // Product id 22 (QJ6 family), resolutions 14 and 16 besides 8.
    static std::shared_ptr<FakeWirelessMember> create(uint32_t serialNumber, uint16_t channelCount = 2,
                                                      std::shared_ptr<StartRecorder> recorder = nullptr)
    {
        return makeHardware<FakeWirelessMember>(HardwareInfo(serialNumber, 22, 0, "Fake member", "QJ6", ""),
                                                channelCount, std::move(recorder));
    }
    // Use create(); public only for makeHardware.
    FakeWirelessMember(HardwareInfo info, uint16_t channelCount, std::shared_ptr<StartRecorder> recorder)
        : AbstractHardware(info), FakeMemberScope(info, channelCount, std::move(recorder))
    {
        setRates({ResolutionRates {8, 1e7, 1e8, 1, 1, false}, ResolutionRates {14, 1e7, 1e8, 1, 500, true},
                  ResolutionRates {16, 1e6, 1e7, 2000, 1, false}});
    }

    // The clock corrections received, in order.
    std::vector<double> corrections()
    {
        std::lock_guard lock(m_ioMutex);
        return m_corrections;
    }
    void setCorrectionResult(uint32_t result)
    {
        std::lock_guard lock(m_ioMutex);
        m_correctionResult = result;
    }
    // The trigger-position word, or none: the io answers NOT_AVAILABLE.
    void setTriggerPosition(std::optional<int32_t> position)
    {
        std::lock_guard lock(m_ioMutex);
        m_position = position;
    }

    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override
    {
        if (const auto result = transfer(id, in, inLength, out, outLength))
            return *result;
        std::lock_guard lock(m_ioMutex);
        if (id == IO_CLOCK_CORRECTION) {
            if (!in || inLength != sizeof(double) || out || outLength)
                return IoResult::BAD_ARGUMENTS;
            double ppm = 0.0;
            std::memcpy(&ppm, in, sizeof(ppm));
            m_corrections.push_back(ppm);
            return m_correctionResult;
        }
        if (id == IO_TRIGGER_POSITION) {
            if (in || !out || !outLength || *outLength != sizeof(int32_t))
                return IoResult::BAD_ARGUMENTS;
            if (!m_position)
                return IoResult::NOT_AVAILABLE;
            std::memcpy(out, &*m_position, sizeof(int32_t));
            return IoResult::DONE;
        }
        return FakeHardwareOscilloscope::io(id, in, inLength, out, outLength);
    }

private:
    std::mutex m_ioMutex;
    std::vector<double> m_corrections;
    uint32_t m_correctionResult = IoResult::DONE;
    std::optional<int32_t> m_position;
};

} // namespace Morvak::Fakes
