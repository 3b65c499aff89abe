// DeviceShadow: what the host believes one value of a USB device holds (a register, the setting a
// front-end command made), so that a value the device already holds is not sent again.
//
// The belief holds only while no transfer with the device failed on the bus since the exchange
// that made it succeeded (USBIO::failureEpoch): a command whose reply failed may have arrived, one
// whose data phase failed may have arrived in part, and a failure of another exchange may have been
// of one that set this value. So a failed exchange, whatever it was and whoever made it, makes every
// shadow of the device unknown at once, and the next write sends its value again; nothing in a
// driver has to remember to forget. While a write runs the shadow is unknown, so a write that
// throws (a refused reply status included) leaves it unknown too.
//
// Plain data: its driver guards it with the lock that serialises its writes.
#pragma once

#include "usb/usbio.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace Morvak {

template <typename T>
class DeviceShadow {
public:
    // The value the device holds as far as the host knows; nothing when unknown.
    std::optional<T> known(const USBIO& usb) const
    {
        if (m_known && m_epoch == usb.failureEpoch())
            return m_value;
        return std::nullopt;
    }
    bool holds(const USBIO& usb, const T& value) const
    {
        const std::optional<T> v = known(usb);
        return v && *v == value;
    }

    // Unless the device holds value already (and force is false), runs send, which makes the
    // device take value and throws on any failure; the shadow holds value once send returned.
    // True when send ran.
    template <typename Send>
    bool write(const USBIO& usb, const T& value, bool force, Send&& send)
    {
        if (!force && holds(usb, value))
            return false;
        const uint64_t epoch = usb.failureEpoch();
        m_known = false;
        std::forward<Send>(send)();
        learn(epoch, value);
        return true;
    }

    // A value read from the device (or sent on a road of the driver's own), as of `epoch`: the
    // failure epoch taken before the exchange that read or sent it began.
    void learn(uint64_t epoch, const T& value)
    {
        m_value = value;
        m_epoch = epoch;
        m_known = true;
    }
    void forget() { m_known = false; }

private:
    T m_value {};
    uint64_t m_epoch = 0;
    bool m_known = false;
};

// The same rule for a driver whose shadows are plain values with an "unknown" of their own (a
// sequence that reads back, a value only its own road can tell): the driver asks before it trusts
// any of them, and forgets them all when a transfer failed on the bus since it last asked. Plain
// data, guarded by the driver's lock like the shadows.
class ShadowEpoch {
public:
    // True (once per change) when the driver must forget its shadows.
    bool stale(const USBIO& usb)
    {
        const uint64_t epoch = usb.failureEpoch();
        if (m_seen && epoch == m_epoch)
            return false;
        m_epoch = epoch;
        m_seen = true;
        return true;
    }

private:
    uint64_t m_epoch = 0;
    bool m_seen = false;
};

} // namespace Morvak
