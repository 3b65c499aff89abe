// A USB backend with one device of the maker whose answers come from the fuzzer's bytes: every
// IN transfer (bulk, or control for the requests the test lets through) takes its bytes from
// `answer`, which the target supplies; OUT transfers and controller calls succeed.
#pragma once

#include "morvak_usb.h"
#include "usb_backend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace MorvakFuzz {

// (endpoint or control request, buffer, length) -> status; fills up to length bytes.
using Answer = std::function<uint32_t(uint8_t, uint8_t*, uint64_t)>;

class FuzzDevice final : public MorvakUsb::Device {
public:
    explicit FuzzDevice(const Answer& answer, uint8_t deviceClass, uint16_t bcdDevice)
        : m_answer(answer), m_class(deviceClass), m_bcdDevice(bcdDevice)
    {
    }
    uint32_t deviceDescriptor(uint8_t (&d)[18]) override
    {
        std::memset(d, 0, sizeof d);
        d[0] = 18, d[1] = 1, d[2] = 0, d[3] = 2, d[4] = m_class;
        d[8] = MORVAK_USB_VENDOR_ID & 0xFF, d[9] = MORVAK_USB_VENDOR_ID >> 8;
        d[12] = static_cast<uint8_t>(m_bcdDevice), d[13] = static_cast<uint8_t>(m_bcdDevice >> 8);
        return MORVAK_USB_SUCCESS;
    }
    uint32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t, uint16_t, uint8_t* data,
                             uint16_t length) override
    {
        return (requestType & 0x80) ? m_answer(request, data, length) : MORVAK_USB_SUCCESS;
    }
    uint32_t bulkRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        return m_answer(endpoint, data, length);
    }
    uint32_t bulkWrite(uint8_t, const uint8_t*, uint64_t) override { return MORVAK_USB_SUCCESS; }
    uint32_t interruptRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        return m_answer(endpoint, data, length);
    }
    uint32_t interruptWrite(uint8_t, const uint8_t*, uint64_t) override { return MORVAK_USB_SUCCESS; }
    uint32_t eventPipeEnable(uint8_t) override { return MORVAK_USB_SUCCESS; }
    uint32_t eventPipeDisable() override { return MORVAK_USB_SUCCESS; }
    uint32_t streamStart(uint8_t, uint64_t, uint64_t) override { return MORVAK_USB_STATUS_NOT_SUPPORTED; }
    uint32_t streamStop() override { return MORVAK_USB_SUCCESS; }
    uint32_t streamMemorySizeMax(uint64_t& size) override
    {
        size = 0;
        return MORVAK_USB_SUCCESS;
    }
    uint32_t streamRateMax(uint64_t& rate) override
    {
        rate = 0;
        return MORVAK_USB_SUCCESS;
    }
    uint32_t streamLock(uint8_t*& data, uint64_t& size) override
    {
        data = nullptr;
        size = 0;
        return MORVAK_USB_SUCCESS;
    }
    uint32_t streamUnlock() override { return MORVAK_USB_SUCCESS; }
    uint32_t maxPacketSize(uint8_t, uint16_t& size) override
    {
        size = 512;
        return MORVAK_USB_SUCCESS;
    }
    uint32_t fx2Reset() override { return MORVAK_USB_SUCCESS; }
    uint32_t fx2Renumerate() override { return MORVAK_USB_SUCCESS; }
    uint32_t fx2LoadFirmware(const uint8_t*, uint64_t) override { return MORVAK_USB_SUCCESS; }
    uint32_t fx3LoadFirmware(const uint8_t*, uint64_t) override { return MORVAK_USB_SUCCESS; }

private:
    const Answer& m_answer;
    uint8_t m_class;
    uint16_t m_bcdDevice;
};

class FuzzBackend final : public MorvakUsb::Backend {
public:
    FuzzBackend(const Answer& answer, uint8_t deviceClass, uint16_t bcdDevice)
        : m_answer(answer), m_class(deviceClass), m_bcdDevice(bcdDevice)
    {
    }
    uint32_t start(MorvakUsb::BusEventSink&) override { return MORVAK_USB_SUCCESS; }
    void stop() override { }
    uint32_t updateDeviceList() override { return MORVAK_USB_SUCCESS; }
    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) override
    {
        devices = {{1, MORVAK_USB_VENDOR_ID, 1}};
        return MORVAK_USB_SUCCESS;
    }
    uint32_t open(uint64_t, MorvakUsb::DeviceEventSink&, std::unique_ptr<MorvakUsb::Device>& device) override
    {
        device = std::make_unique<FuzzDevice>(m_answer, m_class, m_bcdDevice);
        return MORVAK_USB_SUCCESS;
    }

private:
    const Answer& m_answer;
    uint8_t m_class;
    uint16_t m_bcdDevice;
};

// The fuzzer's bytes handed out in order; once used up, IN transfers time out.
struct ByteSource {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;

    uint8_t next() { return at < size ? data[at++] : 0; }
    // A transfer of at most length bytes: the next byte says how many (mod length + 1).
    uint32_t fill(uint8_t* out, uint64_t length)
    {
        if (at >= size)
            return MORVAK_USB_STATUS_TIMEOUT;
        const uint64_t n = std::min<uint64_t>(next() % (length + 1), size - at);
        std::memcpy(out, data + at, n);
        at += n;
        return MORVAK_USB_SUCCESS;
    }
};

} // namespace MorvakFuzz
