// The wireless trigger module on an instrument's I2C bus: two microcontrollers and a logic
// device, reached through the instrument's io channel.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace Morvak {

class AbstractHardware;

namespace WirelessTriggerModuleBus {
inline constexpr uint8_t MCU_A = 0x36;
inline constexpr uint8_t MCU_B = 0x37;
inline constexpr uint8_t FPGA = 0x38;
} // namespace WirelessTriggerModuleBus

// One byte of a register of the module's logic device. Throws std::runtime_error "Failed to
// read FPGA register" when the transfer fails or returns another length.
uint8_t readFpgaRegister8(AbstractHardware& hardware, uint8_t reg);

// Whether a module answers: register 0 of both microcontrollers, then the logic device's
// band register. Any failed read (a std::exception) gives false.
bool hasWirelessTriggerModule(const std::shared_ptr<AbstractHardware>& hardware);

// One member instrument's module, as a wireless combination drives it. Every operation runs
// on the calling thread and throws std::runtime_error ("Failed to read MCU register", "Failed
// to write MCU register", "Failed to read FPGA register") when a transfer fails or a read
// returns another length; a failed transfer leaves the register cache as it was. Not
// thread-safe: one thread at a time per module (the instrument's io channel serialises the
// transfers of different modules on one bus).
class WirelessTriggerModule {
public:
    // The network identifier of a combination is entry (serial & 15); members of one
    // combination share the serial and so the entry. Distinct and non-zero.
    static constexpr std::array<uint32_t, 16> NETWORK_IDS {
        0x2B4E8A11, 0x3C59D122, 0x4D64A833, 0x5E6FB744, 0x6F7AC655, 0x7085D566, 0x8190E477, 0x929BF388,
        0xA3A60299, 0xB4B111AA, 0xC5BC20BB, 0xD6C72FCC, 0xE7D23EDD, 0xF8DD4DEE, 0x09E85CFF, 0x1AF36B10};

    explicit WirelessTriggerModule(std::shared_ptr<AbstractHardware> hardware);

    // Channels 0 to 3 of the module's band, on both microcontrollers; the band is read once
    // per module (also for a channel outside 0 to 3, which then sets nothing).
    void setFrequencyChannel(int32_t channel);
    void setNetworkId(uint32_t serial);
    void setCombinationSerial(uint32_t serial);
    void setSyncRole(bool leader);
    void setTriggerMaster(bool master);
    void requestSync(bool onMcuA);
    void startFullSync();
    void sendStreamStart();
    bool isFullySynchronised();
    bool isResynchronised();
    uint32_t getClockCount();
    // Seconds from the master's trigger to the slaves' trigger; 0 while the module reports no
    // valid measurement.
    double getTriggerLatency();
    // Whether the last trigger arrived within the limit of the module's rate.
    bool isTriggerDelayOk();
    int32_t getLinkValue();

    // Register access with the cache rule: registers 1, 2, 3, 9, 12, 13 and 15 are read once
    // and written only when their value changes; the others are always transferred.
    uint32_t readMcuRegister(uint8_t device, uint8_t reg);
    void writeMcuRegister(uint8_t device, uint8_t reg, uint32_t value);

private:
    // 0: 868 MHz band, 1: 904 MHz band.
    int32_t band();
    uint32_t rateIndex();
    // The count (bytes 0-3) and status (byte 4) of a 5-byte logic device register.
    std::pair<uint32_t, uint8_t> readFpgaCount(uint8_t reg);

    std::shared_ptr<AbstractHardware> m_hardware;
    std::map<std::pair<uint8_t, uint8_t>, uint32_t> m_cache;
    int32_t m_band = 0;
    bool m_bandKnown = false;
};

} // namespace Morvak
