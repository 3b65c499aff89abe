// The recorded sequences are made from a short recipe each (text sent as serial frames, or a
// deterministic bit stream) rather than stored row by row; what matters to the instruments is
// the unit, period, row count, level alphabet and cell lengths, which the recipes fix.
#include "drivers/demo/sequences_demo.h"

#include <stdexcept>
#include <string_view>

namespace Morvak::Demo {

namespace {

// A small deterministic generator for the bit streams and the burst gaps.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : m_state(seed) { }
    uint32_t next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }

private:
    uint32_t m_state;
};

class Rows {
public:
    void add(uint64_t time, uint32_t level)
    {
        if (time > UINT32_MAX || (!m_rows.empty() && time < m_rows.back().time))
            throw std::logic_error("demo sequence recipe out of order");
        m_rows.push_back({static_cast<uint32_t>(time), level});
    }
    std::vector<DemoSequenceEntry> take() { return std::move(m_rows); }

private:
    std::vector<DemoSequenceEntry> m_rows;
};

DemoSequenceTable finish(Rows rows, double periodSeconds, uint64_t periodUnits, uint64_t entryCount)
{
    DemoSequenceTable table {periodSeconds, periodUnits, entryCount, 0, rows.take()};
    if (table.entries.size() != entryCount || table.entries.back().time >= periodUnits)
        throw std::logic_error("demo sequence recipe has the wrong shape");
    return table;
}

constexpr uint32_t IDLE = 0;
constexpr uint32_t MARK = 1;
constexpr uint32_t SPACE = 2;

// Serial frames (start bit, eight data bits from the lowest, stop bit), one row per bit cell,
// starting at `start` after an idle row at 0. After each of the first `idleCells` frames the
// line idles for one cell of `idleLength`; `zeroLengthAtFrame` (when not negative) puts a
// row of zero length in front of that frame's start bit. The last row returns to idle at
// `finalTime`.
struct SerialRecipe {
    std::string_view text;
    int frames;
    uint64_t start;
    uint64_t cell;             // the normal cell length
    bool halfCellsOnOddFrames; // odd frames at twice the rate: cells of 520 and 521 alternately
    int idleCells;
    uint64_t idleLength;
    int zeroLengthAtFrame;
    uint64_t finalTime;
};

void serialRows(Rows& rows, const SerialRecipe& r)
{
    rows.add(0, IDLE);
    uint64_t t = r.start;
    for (int frame = 0; frame < r.frames; ++frame) {
        const auto byte = static_cast<uint8_t>(r.text[static_cast<size_t>(frame) % r.text.size()]);
        if (frame == r.zeroLengthAtFrame)
            rows.add(t, MARK);
        for (int bit = 0; bit < 10; ++bit) {
            const uint32_t level = bit == 0 ? SPACE
                : bit == 9                  ? MARK
                : ((byte >> (bit - 1)) & 1) ? MARK
                                            : SPACE;
            rows.add(t, level);
            if (r.halfCellsOnOddFrames && frame % 2 == 1)
                t += bit % 2 == 0 ? r.cell / 2 : r.cell - r.cell / 2;
            else
                t += r.cell;
        }
        if (frame < r.idleCells) {
            rows.add(t, IDLE);
            t += r.idleLength;
        }
    }
    rows.add(r.finalTime, IDLE);
}

DemoSequenceTable serial(const SerialRecipe& recipe, double periodSeconds, uint64_t periodUnits,
                         uint64_t entryCount)
{
    Rows rows;
    serialRows(rows, recipe);
    return finish(std::move(rows), periodSeconds, periodUnits, entryCount);
}

// Two lines of a bus: 14 bursts of edges (four in the first 10 ms, then about one a second),
// each edge 3 to 13 units after the previous (13 most often), every burst ending with both
// lines high (level 3). The first rows are fixed; the last burst ends at 90,161,860.
DemoSequenceTable twoLine()
{
    constexpr int bursts = 14;
    constexpr int rowsPerBurst = 79;
    constexpr int entryCount = 1110;
    constexpr uint64_t lastRow = 90'161'860;
    Lcg lcg(2024);
    auto gap = [&] {
        const uint32_t r = lcg.next();
        return r % 4 != 0 ? uint64_t(13) : uint64_t(3 + (r >> 4) % 10);
    };
    auto burst = [&](int rowCount, uint32_t level, std::vector<std::pair<uint64_t, uint32_t>>& out) {
        uint64_t t = out.empty() ? 0 : out.back().first;
        while (static_cast<int>(out.size()) < rowCount - 1) {
            t += gap();
            level = (level + 1 + (lcg.next() >> 4) % 3) % 4; // a different level: an edge
            out.push_back({t, level});
        }
        if (out.back().second == 3) // the last edge must reach idle, so change the one before
            out.back().second = 1;
        out.push_back({t + gap(), 3});
    };
    Rows rows;
    const uint64_t starts[bursts - 1]
        = {0,          25'000,     50'000,     75'000,     9'000'000,  18'000'000, 27'000'000,
           36'000'000, 45'000'000, 54'000'000, 63'000'000, 72'000'000, 81'000'000};
    for (int b = 0; b < bursts; ++b) {
        const int count = b == bursts - 1 ? entryCount - (bursts - 1) * rowsPerBurst : rowsPerBurst;
        std::vector<std::pair<uint64_t, uint32_t>> relative;
        if (b == 0)
            relative = {{0, 3}, {28, 1}, {34, 0}, {40, 2}, {47, 3}, {60, 2}};
        else
            relative = {{0, 1}};
        burst(count, relative.back().second, relative);
        const uint64_t start = b < bursts - 1 ? starts[b] : lastRow - relative.back().first;
        for (const auto& [time, level] : relative)
            rows.add(start + time, level);
    }
    return finish(std::move(rows), 10.0, 100'000'000, entryCount);
}

// A bit stream, one row per cell from `cell` on; cellAt(i) gives the length of cell i. The
// first `fixedOnes` cells are 1, the last cell before the final row is 1, so the final row
// is a transition to 0.
template <typename CellLength>
DemoSequenceTable bitStream(uint32_t seed, int fixedOnes, CellLength cellAt, uint64_t finalTime,
                            uint64_t entryCount)
{
    Lcg lcg(seed);
    Rows rows;
    rows.add(0, 0);
    uint64_t t = cellAt(0);
    const auto cells = static_cast<int>(entryCount) - 2;
    for (int i = 1; i <= cells; ++i) {
        const uint32_t level = i <= fixedOnes || i == cells ? 1 : (lcg.next() >> 7) & 1;
        rows.add(t, level);
        t += cellAt(i);
    }
    rows.add(finalTime, 0);
    return finish(std::move(rows), 0.02, 2'000'000, entryCount);
}

DemoSequenceTable build(DemoSequence sequence)
{
    constexpr std::string_view textA = "The demo line sends this text again and again. ";
    constexpr std::string_view textB = "0123456789 ABCDEF abcdef ";
    constexpr std::string_view textC = "Quick frames, slow frames. ";
    constexpr std::string_view textD = "AT+DEMO=1\r\nOK\r\n";
    constexpr std::string_view textF = "$DEMO,13.0,1.0*5A\r\n";
    switch (sequence) {
    case DemoSequence::TwoLine:
        return twoLine();
    case DemoSequence::A:
        return serial({textA, 17, 11'451, 1041, false, 1, 1041, -1, 414'510}, 0.2, 2'000'000, 173);
    case DemoSequence::B:
        return serial({textB, 18, 11'451, 1041, false, 8, 1041, -1, 425'961}, 0.2, 2'000'000, 190);
    case DemoSequence::C:
        return serial({textC, 20, 11'451, 1041, true, 5, 1041, -1, 431'686}, 0.2, 2'000'000, 207);
    case DemoSequence::D:
        return serial({textD, 20, 11'451, 1041, false, 9, 3123, 10, 438'453}, 0.2, 2'000'000, 212);
    case DemoSequence::E: { // a three-level line of 40-unit cells after a short preamble
        Lcg lcg(700);
        Rows rows;
        rows.add(0, SPACE);
        rows.add(1000, MARK);
        rows.add(1100, SPACE);
        rows.add(1140, SPACE);
        uint64_t t = 1180;
        for (int i = 0; i < 340; ++i, t += 40)
            rows.add(t, 1 + ((lcg.next() >> 7) & 1));
        rows.add(2'003'740, IDLE);
        return finish(std::move(rows), 0.25, 2'500'000, 345);
    }
    case DemoSequence::F:
        return serial({textF, 36, 5200, 520, false, 8, 520, -1, 1'328'080}, 0.2, 2'000'000, 370);
    case DemoSequence::G:
        return bitStream(
            500, 2, [](int) { return uint64_t(400); }, 1'081'200, 542);
    case DemoSequence::H:
        return bitStream(
            600, 0, [](int i) { return i % 7 == 6 ? uint64_t(50) : uint64_t(400); }, 1'032'100, 840);
    }
    throw std::invalid_argument("unknown demo sequence");
}

} // namespace

const DemoSequenceTable& demoSequenceTable(DemoSequence sequence)
{
    static const DemoSequenceTable tables[] = {
        build(DemoSequence::TwoLine), build(DemoSequence::A), build(DemoSequence::B),
        build(DemoSequence::C),       build(DemoSequence::D), build(DemoSequence::E),
        build(DemoSequence::F),       build(DemoSequence::G), build(DemoSequence::H),
    };
    return tables[static_cast<int>(sequence)];
}

namespace {
// Entry i starts at 10 i units (entry 0 at 0); the levels are fixed data.
constexpr std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> demoPattern()
{
    constexpr uint8_t levels[DEMO_PATTERN_ENTRY_COUNT] = {2, 0, 2, 1, 2, 0, 2, 0, 1, 0, 2, 0};
    std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> table {};
    for (std::size_t i = 0; i < DEMO_PATTERN_ENTRY_COUNT; ++i)
        table[i] = {static_cast<uint32_t>(10 * i), levels[i]};
    return table;
}
} // namespace

// Constant-initialised, so no instrument can see it before it is filled.
constinit const std::array<DemoPatternEntry, DEMO_PATTERN_ENTRY_COUNT> DemoPatternTable = demoPattern();

} // namespace Morvak::Demo
