// How long the calling thread has been blocked (asleep or waiting on another thread) since the
// meter was made: the real time less what the thread ran and what it waited for a processor
// (/proc/thread-self/schedstat). A busy machine stretches the other two, not this one, so a check
// that a run did not sleep in real time holds on a loaded machine and under a sanitizer as it does
// on a quiet one.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

class BlockedTimeMeter {
public:
    BlockedTimeMeter() : m_start(sample()) { }
    // Empty where the kernel does not keep the figures.
    std::optional<std::chrono::nanoseconds> blocked() const
    {
        const std::optional<Sample> now = sample();
        if (!m_start || !now)
            return std::nullopt;
        return (now->wall - m_start->wall) - (now->running - m_start->running)
            - (now->queued - m_start->queued);
    }

private:
    struct Sample {
        std::chrono::nanoseconds wall;
        std::chrono::nanoseconds running;
        std::chrono::nanoseconds queued;
    };
    static std::optional<Sample> sample()
    {
        std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
        if (!file)
            return std::nullopt;
        unsigned long long running = 0, queued = 0;
        const bool read = std::fscanf(file, "%llu %llu", &running, &queued) == 2;
        std::fclose(file);
        if (!read)
            return std::nullopt;
        return Sample {std::chrono::steady_clock::now().time_since_epoch(), std::chrono::nanoseconds(running),
                       std::chrono::nanoseconds(queued)};
    }

    std::optional<Sample> m_start;
};
