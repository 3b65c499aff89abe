// The commands the cable combiner's detection sends to n units that no cable joins, as its steps
// prescribe them, counted on the QJ6 expander (one command an I2C write, two a register read:
// the register number written, then the two bytes read), from the steady state a detection
// leaves (every unit but the last driving its ports low):
// - each unit in turn (all but the last) is the first of a chain of L = n, n - 1, ..., 2 units:
//   both ports of it and of every candidate released (2 L register reads), then each of its two
//   ports driven high (the port made an output, the line set: 2 writes), every candidate asked
//   on port 0 and, seeing nothing, on port 1 (4 (L - 1) reads), and the port driven low (1 write);
// - the release makes the ports of the units that drove them inputs again, once each (2 (n - 1)
//   writes, all in the first round).
// Reads 3 n^2 - n - 2, writes 8 (n - 1): 6 n^2 + 6 n - 12 commands, 420 for 8 units.
#pragma once

#include <cstdint>

inline uint64_t prescribedDetectionCommands(uint64_t units)
{
    if (units < 2)
        return 0;
    const uint64_t reads = 3 * units * units - units - 2;
    const uint64_t writes = 8 * (units - 1);
    return 2 * reads + writes;
}
