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

#include <algorithm>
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

// What a system call costs the kernel, priced in instructions: half a microsecond at the stated
// rate, a cheap call's.
inline constexpr double kSystemCallPrice = 3000;

// What it costs a thread to sleep and be woken (a wait that ends when another thread, or an
// interrupt, makes what it waits for ready), priced in instructions: 7.5 us at the stated rate. The
// CPU the woken thread spends, asleep in poll on an eventfd that a thread on another core writes,
// its poll and read included, was measured on the 8-core guest these figures come from (the least of
// 5 runs of 1,000 wake-ups each, December 2026): 7.43 us with the machine's cores busy, 4.6 us with
// both threads on one core; to an idle core 13-42 us, the guest's own cost of waking a halted
// virtual processor, which is not the work's. The figure of a busy core is taken.
inline constexpr double kWakeUpPrice = 45000;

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

// While one lives, the calling thread's work is left out of the count (the other threads' goes on:
// callgrind collects for each thread on its own): a simulated device's serving within a span that
// counts its host's, or the host's own wait for something the count must not depend on. A system
// call that puts the thread to sleep there is counted all the same (Counting::sleeps sets them
// apart). Outside valgrind it does nothing.
class Uncounted {
public:
    Uncounted() : m_active(underValgrind())
    {
#if MORVAK_BENCH_HAVE_CALLGRIND
        if (m_active)
            CALLGRIND_TOGGLE_COLLECT;
#endif
    }
    ~Uncounted()
    {
#if MORVAK_BENCH_HAVE_CALLGRIND
        if (m_active)
            CALLGRIND_TOGGLE_COLLECT;
#endif
    }
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;

private:
    bool m_active;
};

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
    // Each span's system calls, where they were counted (countInReducedRun(true)).
    std::map<std::string, std::vector<double>> systemCalls;
    // Each span's system calls that put a thread to sleep, where they were counted apart
    // (Counting::sleeps): not among its systemCalls then.
    std::map<std::string, std::vector<double>> sleeps;
    // Each span's readings of the clock, where they were left out of its system calls
    // (Counting::clockReadsInProcess).
    std::map<std::string, std::vector<double>> clockReads;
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
    // The system calls of the span of that name whose instructions were the least (see least), or
    // of its one span; 0 where none were counted.
    double systemCallsOfLeast(const std::string& name) const { return ofLeast(systemCalls, name); }
    // The same for the sleeps.
    double sleepsOfLeast(const std::string& name) const { return ofLeast(sleeps, name); }
    // The same for the readings of the clock.
    double clockReadsOfLeast(const std::string& name) const { return ofLeast(clockReads, name); }
    // The figure in `figures` of the span of that name whose instructions were the least.
    double ofLeast(const std::map<std::string, std::vector<double>>& figures, const std::string& name) const
    {
        const auto it = spans.find(name);
        const auto found = figures.find(name);
        if (it == spans.end() || found == figures.end() || found->second.size() != it->second.size())
            return 0;
        std::size_t low = 0;
        for (std::size_t i = 0; i < it->second.size(); ++i)
            low = it->second[i] < it->second[low] ? i : low;
        return found->second.empty() ? 0 : found->second[low];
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

// Counting the system calls too (callgrind's sysCount, with --collect-systime): a count the load
// changes little, where instructions do not show what a call costs the kernel.
inline constexpr const char* kSystemCallsOption = "--collect-systime=yes";

// One callgrind output file: the name of the dump it holds (the trigger of a client request's dump,
// "desc: Trigger: Client Request: <name>"; empty for the dump at a program's exit), its total
// instructions ("totals: <instructions> ..."; -1 where the file is missing or has none) and its
// system calls where they were counted (-1 where not).
struct Dump {
    std::string name;
    double total = -1;
    double systemCalls = -1;
};
inline Dump readDump(const std::filesystem::path& file)
{
    Dump dump;
    std::ifstream in(file);
    const std::string trigger = "desc: Trigger: Client Request: ";
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(trigger, 0) == 0) {
            dump.name = line.substr(trigger.size());
        } else if (line.rfind("events: ", 0) == 0) {
            std::istringstream names(line.substr(8));
            for (std::string event; names >> event;)
                events.push_back(event);
        } else if (line.rfind("totals: ", 0) == 0) {
            std::istringstream values(line.substr(8));
            double value = 0;
            for (std::size_t i = 0; values >> value; ++i)
                if (i == 0)
                    dump.total = value;
                else if (i < events.size() && events[i] == "sysCount")
                    dump.systemCalls = value;
            if (dump.systemCalls < 0 && std::find(events.begin(), events.end(), "sysCount") != events.end())
                dump.systemCalls = 0;
        }
    return dump;
}

// What the calls into the functions whose name contains every one of `parts` cost, summed over
// every caller in a callgrind output file (their inclusive cost, as the file records it beside each
// call): their number, instructions and system calls (-1 where these were not counted).
struct CallsCost {
    double calls = 0;
    double instructions = 0;
    double systemCalls = -1;
};
inline CallsCost costOfCallsInto(const std::filesystem::path& file, const std::vector<std::string>& parts)
{
    CallsCost cost;
    std::ifstream in(file);
    std::vector<std::string> events;
    std::map<std::string, std::string> names; // "(id)" -> name, as the file compresses them
    bool wanted = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("events: ", 0) == 0) {
            std::istringstream list(line.substr(8));
            for (std::string event; list >> event;)
                events.push_back(event);
            if (std::find(events.begin(), events.end(), "sysCount") != events.end())
                cost.systemCalls = 0;
        } else if (line.rfind("fn=", 0) == 0 || line.rfind("cfn=", 0) == 0) {
            const std::string rest = line.substr(line.find('=') + 1);
            const std::size_t close = rest.find(')');
            std::string name = rest;
            if (!rest.empty() && rest[0] == '(' && close != std::string::npos) {
                const std::string id = rest.substr(0, close + 1);
                if (close + 1 < rest.size())
                    names[id] = rest.substr(close + 2);
                name = names[id];
            }
            bool matches = line[0] == 'c';
            for (const std::string& part : parts)
                matches = matches && name.find(part) != std::string::npos;
            wanted = matches;
        } else if (line.rfind("calls=", 0) == 0 && wanted) {
            cost.calls += std::strtod(line.c_str() + 6, nullptr);
            // The next line holds the calls' inclusive cost: a position, then the events in order.
            std::string costs;
            std::getline(in, costs);
            std::istringstream values(costs);
            std::string position;
            values >> position;
            double value = 0;
            for (std::size_t i = 0; i < events.size() && values >> value; ++i)
                if (events[i] == "Ir")
                    cost.instructions += value;
                else if (events[i] == "sysCount")
                    cost.systemCalls += value;
            wanted = false;
        }
    }
    return cost;
}

// The arguments that run a peer program (another process the counted work talks to, which has no
// spans of its own) under callgrind, counting only while one of its threads is inside a function
// matching one of `functions` (callgrind's patterns, `*` for any text), its system calls too where
// `systemCalls`: its count lands in `outFile` when it ends, read with readDump. Put before the
// program and its own arguments, after "valgrind".
inline std::vector<std::string> peerCountingArguments(const std::string& outFile,
                                                      const std::vector<std::string>& functions,
                                                      bool systemCalls = false)
{
    std::vector<std::string> arguments {"--tool=callgrind", "--collect-atstart=no",
                                        "--callgrind-out-file=" + outFile};
    if (systemCalls)
        arguments.emplace_back(kSystemCallsOption);
    for (const std::string& function : functions)
        arguments.push_back("--toggle-collect=" + function);
    return arguments;
}

// What the counting run counts beside the instructions.
struct Counting {
    // Each span's system calls.
    bool systemCalls = false;
    // Under valgrind a reading of the clock (clock_gettime) is a system call; natively the kernel's
    // vDSO answers it in the process without one: they are left out of the system calls.
    bool clockReadsInProcess = false;
    // The waits that put a thread to sleep (a futex wait, a timed sleep) counted apart, and left
    // out of the system calls: a wake-up costs the kernel more than a call.
    bool sleeps = false;
};

// The functions whose system calls put a thread to sleep: glibc's futex waits (a condition
// variable's, a contended lock's) and its timed sleep.
inline const std::vector<std::vector<std::string>>& sleepingFunctions()
{
    static const std::vector<std::vector<std::string>> functions {
        {"__futex_abstimed_wait_common"}, {"__lll_lock_wait"}, {"clock_nanosleep"}};
    return functions;
}

// Runs this program under callgrind and reads back its spans. The run's output goes to a file whose
// last lines are given with an error. (Callgrind's --toggle-collect does not serve to leave a
// function's work out here: with instrumentation switched on inside the program, a thread that
// entered such a function stayed uncounted after it. Uncounted, a client request, does.)
inline Counts countInReducedRun(const Counting& counting)
{
    const bool systemCalls = counting.systemCalls || counting.clockReadsInProcess || counting.sleeps;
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
    const std::string options = std::string("--tool=callgrind --instr-atstart=no")
        + (systemCalls ? std::string(" ") + kSystemCallsOption : "");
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
            const std::filesystem::path file = dir / ("cg.out." + std::to_string(n));
            if (!std::filesystem::exists(file, ec))
                break;
            const Dump dump = readDump(file);
            if (!dump.name.empty() && dump.total >= 0)
                counts.spans[dump.name].push_back(dump.total);
            if (!dump.name.empty() && dump.systemCalls >= 0) {
                double calls = dump.systemCalls;
                if (counting.clockReadsInProcess) {
                    const double reads = std::max(0.0, costOfCallsInto(file, {"clock_gettime"}).systemCalls);
                    counts.clockReads[dump.name].push_back(reads);
                    calls -= reads;
                }
                if (counting.sleeps) {
                    double slept = 0;
                    for (const auto& function : sleepingFunctions())
                        slept += std::max(0.0, costOfCallsInto(file, function).systemCalls);
                    counts.sleeps[dump.name].push_back(slept);
                    calls -= slept;
                }
                counts.systemCalls[dump.name].push_back(std::max(0.0, calls));
            }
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

inline Counts countInReducedRun(bool systemCalls = false)
{
    Counting counting;
    counting.systemCalls = systemCalls;
    return countInReducedRun(counting);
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

// The same for a rule that wants `figure` >= `bound`.
inline void printInstructionTargetAtLeast(const std::string& what, const Counts& counts, double figure,
                                          double bound)
{
    if (!counts.error.empty())
        std::printf("Target (%s): not met (not counted: %s)\n", what.c_str(), counts.error.c_str());
    else if (figure >= bound)
        std::printf("Target (%s): met\n", what.c_str());
    else
        std::printf("Target (%s): not met (%.2f)\n", what.c_str(), figure);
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
