// Instructions a piece of work takes, counted by callgrind in a reduced run of the benchmark
// program itself. A time, even a CPU time, moves with the machine's load (caches and cores shared
// with other programs, the clock the processor runs at); the instructions the work retires do not,
// so a rule that must neither pass nor fail with the load is judged on them. Hardware counters are
// not there on every machine (a guest often has none), callgrind counts on any: the program runs
// itself once more under `valgrind --tool=callgrind --instr-atstart=no` with MORVAK_BENCH_INSTRUCTIONS
// set, and in that run only the work between a Span's start and its end is counted (every thread
// of the process, so a library's own threads, and a simulated device's serving, too). Each span is dumped
// under its name, and the first run reads the dumps back. Under callgrind the processor has no AVX-512, so
// the figures are those of an x86-64-v3 (AVX2) processor wherever the code chooses by the processor.
//
// MORVAK_BENCH_PLANT names faults the benchmarks plant in their own measured work (a
// comma-separated list; never anything in the product): each rule shows that it fails on one of the
// size it names. A planted fault is work done inside the span: burnInstructions.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define MORVAK_BENCH_HAVE_CALLGRIND 1
#else
#define MORVAK_BENCH_HAVE_CALLGRIND 0
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace Instructions {

inline constexpr const char* kCountingVariable = "MORVAK_BENCH_INSTRUCTIONS";
inline constexpr const char* kPlantVariable = "MORVAK_BENCH_PLANT";

// True in the reduced run that callgrind counts.
inline bool inCountingRun()
{
#if MORVAK_BENCH_HAVE_CALLGRIND
    return std::getenv(kCountingVariable) != nullptr && RUNNING_ON_VALGRIND;
#else
    return false;
#endif
}

// True under valgrind at all: the counting run, or a program run under callgrind by hand (as
// sweep_usb_split.py does), where the spans are counted alike.
inline bool underValgrind()
{
#if MORVAK_BENCH_HAVE_CALLGRIND
    return RUNNING_ON_VALGRIND;
#else
    return false;
#endif
}

// The rate at which a wall rule prices counted instructions: a core of 3 GHz that retires 2
// instructions a cycle.
inline constexpr double kStatedPerSecond = 6e9;

// Whether the fault `name` is planted (MORVAK_BENCH_PLANT lists it).
inline bool planted(const std::string& name)
{
    const char* list = std::getenv(kPlantVariable);
    if (!list)
        return false;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ','))
        if (item == name)
            return true;
    return false;
}

// About `count` instructions of work the compiler cannot remove (three a turn: add, compare,
// branch), as a planted fault spends them.
inline void burnInstructions(uint64_t count)
{
    for (uint64_t i = 0; i < count / 3; ++i)
        asm volatile("" : "+r"(i));
}

// The work between construction and end() (or destruction) is counted and dumped under `name`.
// Outside valgrind it does nothing.
class Span {
public:
    explicit Span(std::string name) : m_name(std::move(name)), m_active(underValgrind())
    {
#if MORVAK_BENCH_HAVE_CALLGRIND
        if (m_active) {
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
        }
#endif
    }
    ~Span()
    {
        end();
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    void end()
    {
#if MORVAK_BENCH_HAVE_CALLGRIND
        if (m_active) {
            CALLGRIND_STOP_INSTRUMENTATION;
            CALLGRIND_DUMP_STATS_AT(m_name.c_str());
        }
#endif
        m_active = false;
    }

private:
    std::string m_name;
    bool m_active;
};

// A figure of the counting run the first run needs beside the counts (such as the transfers a span
// moved), passed on in the counting run's output.
inline void note(const std::string& name, double value)
{
    if (inCountingRun())
        std::printf("morvak-instructions-note %s=%.17g\n", name.c_str(), value);
}

// What the counting run counted: every span's instructions under its name (one entry a span, in
// the order they ended), and its notes; or why there are none.
struct Counts {
    std::map<std::string, std::vector<double>> spans;
    std::map<std::string, double> notes;
    std::string error;

    double noted(const std::string& name) const
    {
        const auto it = notes.find(name);
        return it == notes.end() ? 0.0 : it->second;
    }

    // The span's instructions, summed over its spans of that name; 0 where none ran.
    double total(const std::string& name) const
    {
        const auto it = spans.find(name);
        double sum = 0;
        if (it != spans.end())
            for (double v : it->second)
                sum += v;
        return sum;
    }
    // The smallest of the spans of that name (a repeated span: the one least disturbed by threads
    // that happen to run beside it); 0 where none ran.
    double least(const std::string& name) const
    {
        const auto it = spans.find(name);
        if (it == spans.end() || it->second.empty())
            return 0;
        double low = it->second.front();
        for (double v : it->second)
            low = v < low ? v : low;
        return low;
    }
};

// Runs this program under callgrind and reads back its spans. The run's output goes to a file whose
// last lines are given with an error. (Callgrind's --toggle-collect does not serve to leave a
// function's work out here: with instrumentation switched on inside the program, a thread that
// entered such a function stayed uncounted after it.)
inline Counts countInReducedRun()
{
    Counts counts;
    if (underValgrind()) {
        counts.error = "this run is under valgrind already";
        return counts;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        counts.error = "this program's path is not known";
        return counts;
    }
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        counts.error = "valgrind (callgrind) is not installed";
        return counts;
    }
    char pattern[] = "/tmp/morvak-instructions-XXXXXX";
    if (!mkdtemp(pattern)) {
        counts.error = "no temporary directory";
        return counts;
    }
    const std::filesystem::path dir(pattern);
    const std::string log = (dir / "log").string();
    const std::string options = "--tool=callgrind --instr-atstart=no";
    const std::string command = std::string(kCountingVariable) + "=1 valgrind " + options
        + " --callgrind-out-file=" + (dir / "cg.out").string() + " '" + self.string() + "' >" + log + " 2>&1";
    std::fflush(stdout);
    const int status = std::system(command.c_str());
    if (status != 0) {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        counts.error = "the counting run failed (exit status " + std::to_string(status) + ")";
        for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
            counts.error += "\n    " + lines[i];
    } else {
        // One file a dump: cg.out.1, cg.out.2, ... in the order of the dumps, each with its trigger
        // ("desc: Trigger: Client Request: <name>") and its total ("totals: <instructions>").
        for (int n = 1;; ++n) {
            std::ifstream in(dir / ("cg.out." + std::to_string(n)));
            if (!in)
                break;
            std::string name;
            double total = -1;
            for (std::string line; std::getline(in, line);) {
                const std::string trigger = "desc: Trigger: Client Request: ";
                if (line.rfind(trigger, 0) == 0)
                    name = line.substr(trigger.size());
                else if (line.rfind("totals: ", 0) == 0)
                    total = std::strtod(line.c_str() + 8, nullptr);
            }
            if (!name.empty() && total >= 0)
                counts.spans[name].push_back(total);
        }
        std::ifstream in(log);
        const std::string mark = "morvak-instructions-note ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(mark, 0) == 0) {
                const size_t equals = line.find('=', mark.size());
                if (equals != std::string::npos)
                    counts.notes[line.substr(mark.size(), equals - mark.size())]
                        = std::strtod(line.c_str() + equals + 1, nullptr);
            }
        if (counts.spans.empty())
            counts.error = "the counting run counted nothing";
    }
    std::filesystem::remove_all(dir, ec);
    return counts;
}

// "Target (<what>): met" or "not met (<figure>)", judged on `figure` <= `bound`; where the counting
// run failed, "not met" with its reason.
inline void printInstructionTarget(const std::string& what, const Counts& counts, double figure, double bound)
{
    if (!counts.error.empty()) {
        std::printf("Target (%s): not met (not counted: %s)\n", what.c_str(), counts.error.c_str());
        return;
    }
    if (figure > 0 && figure <= bound)
        std::printf("Target (%s): met\n", what.c_str());
    else
        std::printf("Target (%s): not met (%.1f)\n", what.c_str(), figure);
}

// A conversion judged beside a plain loop over the same codes (both counted alone in the counting
// run, under the span names `work` and `baseline`, over `samples` samples each): "at least 1 / bound
// of the loop's speed" judged as the conversion's instructions a sample at most `bound` times the
// loop's. Prints both figures and the Target line.
inline void printInstructionRatioTarget(const std::string& what, const Counts& counts,
                                        const std::string& work, const std::string& baseline, double samples,
                                        double bound)
{
    const double worked = counts.total(work) / samples;
    const double looped = counts.total(baseline) / samples;
    const double ratio = looped > 0 ? worked / looped : 0.0;
    std::printf("%s: %.2f instructions a sample, the plain loop %.2f, ratio %.2f (callgrind; bound %.2f)\n",
                what.c_str(), worked, looped, ratio, bound);
    printInstructionTarget(what, counts, ratio, bound);
}

} // namespace Instructions
