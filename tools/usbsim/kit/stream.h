// A board's stream of sample frames paced by the bus clock. The link's stream asks a firmware
// for what its current block still lacks; the firmware hands out the frames the clock says are
// due (never more than asked, never one twice), and when they fill all that was asked the block
// is complete: the moment the firmware reports data ready, as an instrument's FIFO does when a
// stream block has gone out.
#pragma once

#include "simclock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace UsbSim {

class StreamPacer {
public:
    struct Take {
        uint64_t frames = 0;         // frames to produce now
        double firstTime = 0.0;      // the bus time of the first of them (seconds)
        double interval = 0.0;       // seconds from one frame to the next
        bool completesBlock = false; // they fill all the link asked for
    };

    void start(Nanos now, double rate)
    {
        m_start = now;
        m_rate = rate;
        m_handedOut = 0;
        m_running = rate > 0.0;
    }
    void stop() { m_running = false; }
    bool running() const { return m_running; }

    // The frames due by now that were not handed out yet, as many as fit into maxBytes at
    // frameBytes each; they count as handed out.
    Take take(Nanos now, uint64_t maxBytes, size_t frameBytes)
    {
        Take t;
        if (!m_running || frameBytes == 0)
            return t;
        const double elapsed = toSeconds(now - m_start);
        const auto due = elapsed > 0.0 ? static_cast<uint64_t>(elapsed * m_rate) : uint64_t {0};
        t.frames = std::min<uint64_t>(due > m_handedOut ? due - m_handedOut : 0, maxBytes / frameBytes);
        t.interval = 1.0 / m_rate;
        t.firstTime = toSeconds(m_start) + static_cast<double>(m_handedOut) * t.interval;
        t.completesBlock = t.frames != 0 && t.frames * frameBytes == maxBytes;
        m_handedOut += t.frames;
        return t;
    }

private:
    Nanos m_start {0};
    double m_rate = 0.0;
    uint64_t m_handedOut = 0;
    bool m_running = false;
};

} // namespace UsbSim
