// The trigger account of a measurement as the C interface reports it, and the judgment the fault
// walks make of it: a block delivered as success must say what triggered it exactly as a block of
// its settings says without a fault. A block whose account is unknown (a lost triggered notice, a
// failed read of the trigger status, a start whose reply failed) must not be handed out as one
// that is known.
#pragma once

#include "libmorvakhw.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trigger_account {

// Whether the measurement triggered, then whether by its time-out and by a force, then each
// channel, then each trigger input ('1' or '0' each), in groups: "1 10 00 0000". Asked when the
// data are ready and before they are read: a unit that answers from the record of its oldest
// segment not yet fetched has nothing to answer from once the read has taken that record.
inline std::string of(uint32_t scope)
{
    auto bit = [](bool b) { return b ? '1' : '0'; };
    std::string account {bit(morvak_hw_oscilloscope_is_triggered(scope)), ' ',
                         bit(morvak_hw_oscilloscope_is_timeout_triggered(scope)),
                         bit(morvak_hw_oscilloscope_is_force_triggered(scope)), ' '};
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    for (uint16_t c = 0; c < channels; ++c)
        account += bit(morvak_hw_oscilloscope_channel_trigger_is_triggered(scope, c));
    account += ' ';
    const uint16_t inputs = morvak_hw_device_trigger_get_input_count(scope);
    for (uint16_t i = 0; i < inputs; ++i)
        account += bit(morvak_hw_oscilloscope_trigger_input_is_triggered(scope, i));
    return account;
}

// The account of a measurement that triggered on exactly the given channels and trigger inputs
// (by a source: neither by its time-out nor by a force), as `of` spells it.
inline std::string bySources(const std::vector<bool>& channels, const std::vector<bool>& inputs)
{
    std::string account = "1 00 ";
    for (bool c : channels)
        account += c ? '1' : '0';
    account += ' ';
    for (bool i : inputs)
        account += i ? '1' : '0';
    return account;
}

// The blocks of one walk row whose account is wrong: " #m [account] for [right]" for each block m
// delivered as success whose account is not right(m); empty when every delivered one is right.
// A block is anything with `delivered` and `trigger` (its account, from `of`).
template <typename Blocks, typename Right>
std::string wrongAccounts(const Blocks& blocks, Right right)
{
    std::string wrong;
    for (std::size_t m = 0; m < blocks.size(); ++m) {
        if (!blocks[m].delivered)
            continue;
        const std::string want = right(m);
        if (blocks[m].trigger != want)
            wrong += " #" + std::to_string(m) + " [" + blocks[m].trigger + "] for [" + want + "]";
    }
    return wrong;
}

} // namespace trigger_account
