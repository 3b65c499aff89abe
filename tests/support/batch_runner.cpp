// Runs a GoogleTest program's cases in one process and answers CTest's per-case tests from that
// run, so each case no longer pays a process start (relocations, sanitizer start-up, the leak
// scan at exit) of its own. Built without sanitizers: it starts in about a millisecond.
//
//   batch_runner --batch <program> <shard> <shards> <seconds>
//       Runs <program> once with no filter (one of <shards> gtest shards), its stdout and stderr
//       into <program>.batch/<shard>.log, kills it after <seconds>, and writes
//       <program>.batch/<shard>.idx: how the run ended and, for every case, its result and where
//       its part of the log lies. Exits 0 whenever the program could be started, so the cases
//       that require this run still run; its output says how the run ended.
//
//   batch_runner --verdict <program> <shard> <shards> <seconds>
//       The same run, and then the verdict on the shard's every case, for a tree that registers
//       one CTest test per program instead of one per case (MORVAK_TEST_PER_CASE=OFF): a case
//       the run does not vouch for runs alone, as CTest's per-case test would run it, and the
//       exit status is 1 when any such case failed alone (each failing case's output is
//       printed, then the list). Nothing runs that the per-case tests would not run, and no
//       case the per-case tests would fail passes here.
//
//   batch_runner <program> --gtest_filter=<case> --gtest_also_run_disabled_tests
//       If a batch run of this very program ended cleanly (or ended in failures of other cases
//       only) and has <case> as passed or skipped, prints that case's part of the log and exits 0.
//       Otherwise (the run crashed, hung, leaked at exit or failed in this case, the case is
//       missing, the index is stale) runs the case alone, exactly as without this runner, so a
//       failure is reported on the case that causes it, with its own sanitizer report.
//
//   batch_runner <program> <arguments...>
//       Anything else (listing the cases, other options) runs the program as it is.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view indexMagic = "morvak-test-batch-index 1";

// One case's part of the log: from its "[ RUN      ]" line to the end of its result line.
struct Case {
    std::string status; // OK, SKIPPED, FAILED, or UNFINISHED when the run stopped inside it
    long long offset = 0;
    long long length = 0;
    std::string name;
};

// What the program was when it ran, so an index is never read for a rebuilt program.
struct Stamp {
    long long mtimeNs = 0;
    long long size = 0;
    bool operator==(const Stamp&) const = default;
};

struct Index {
    Stamp stamp;
    int shard = 0;
    int shards = 1;
    std::string ending;    // "exit <code>", "signal <number>" or "timeout"
    bool finished = false; // gtest printed its closing "[==========] ... ran." line
    std::vector<Case> cases;
};

std::optional<Stamp> stampOf(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Stamp {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_size)};
}

std::string batchDir(const std::string& program)
{
    return program + ".batch";
}

std::string shardFile(const std::string& program, int shard, const char* suffix)
{
    return batchDir(program) + "/" + std::to_string(shard) + suffix;
}

[[noreturn]] void runAlone(char** argv)
{
    std::fflush(stdout);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "batch_runner: cannot run %s: %s\n", argv[0], std::strerror(errno));
    std::_Exit(127);
}

// Reads gtest's output and finds every case's part. A case that started but has no result line
// is UNFINISHED: the run crashed, was killed or exited inside it.
std::vector<Case> scanLog(const std::string& log, bool& finished)
{
    constexpr std::string_view run = "[ RUN      ] ";
    constexpr std::pair<std::string_view, const char*> results[]
        = {{"[       OK ] ", "OK"}, {"[  SKIPPED ] ", "SKIPPED"}, {"[  FAILED  ] ", "FAILED"}};
    std::vector<Case> cases;
    std::optional<Case> open;
    finished = false;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string_view line(log.data() + pos, end - pos);
        if (line.starts_with(run)) {
            if (open) {
                open->status = "UNFINISHED";
                open->length = static_cast<long long>(pos) - open->offset;
                cases.push_back(*open);
            }
            std::string name(line.substr(run.size()));
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            open = Case {"", static_cast<long long>(pos), 0, std::move(name)};
        } else if (open) {
            for (const auto& [prefix, status] : results) {
                if (!line.starts_with(prefix))
                    continue;
                // "<name> (12 ms)", "<name>, where GetParam() = 1 (12 ms)" for a parameterised case, or,
                // under
                // --gtest_print_time=0, "<name>" alone.
                const std::string_view rest = line.substr(prefix.size());
                if (rest.starts_with(open->name)
                    && (rest.size() == open->name.size()
                        || std::string_view(" ,\r\n").find(rest[open->name.size()])
                            != std::string_view::npos)) {
                    open->status = status;
                    open->length = static_cast<long long>(end) - open->offset;
                    cases.push_back(*open);
                    open.reset();
                }
                break;
            }
        } else if (line.starts_with("[==========] ") && line.find(" ran.") != std::string_view::npos) {
            finished = true;
        }
        pos = end;
    }
    if (open) {
        open->status = "UNFINISHED";
        open->length = static_cast<long long>(log.size()) - open->offset;
        cases.push_back(*open);
    }
    return cases;
}

bool writeIndex(const std::string& path, const Index& index)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << indexMagic << '\n'
            << index.stamp.mtimeNs << ' ' << index.stamp.size << ' ' << index.shard << ' ' << index.shards
            << ' ' << (index.finished ? 1 : 0) << ' ' << index.ending << '\n';
        for (const Case& c : index.cases)
            out << c.status << ' ' << c.offset << ' ' << c.length << ' ' << c.name << '\n';
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<Index> readIndex(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != indexMagic || !std::getline(in, line))
        return std::nullopt;
    Index index;
    std::istringstream header(line);
    int finished = 0;
    std::string kind;
    std::string value;
    if (!(header >> index.stamp.mtimeNs >> index.stamp.size >> index.shard >> index.shards >> finished
          >> kind))
        return std::nullopt;
    header >> value;
    index.finished = finished != 0;
    index.ending = value.empty() ? kind : kind + " " + value;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Case c;
        if (!(fields >> c.status >> c.offset >> c.length))
            return std::nullopt;
        fields.get();
        std::getline(fields, c.name);
        index.cases.push_back(std::move(c));
    }
    return index;
}

// Whether a run vouches for the cases it passed: it exited 0, or gtest itself ended it with 1
// after running every case and reporting some as failed (a crash, a sanitizer report or a leak
// found at exit gives another status, and a failure outside any case leaves no case FAILED).
bool vouches(const Index& index)
{
    if (index.ending == "exit 0")
        return true;
    if (index.ending != "exit 1" || !index.finished)
        return false;
    for (const Case& c : index.cases) {
        if (c.status == "FAILED")
            return true;
    }
    return false;
}

int runBatch(const std::string& program, int shard, int shards, int seconds, Index* ran = nullptr)
{
    const std::optional<Stamp> stamp = stampOf(program);
    if (!stamp) {
        std::fprintf(stderr, "batch_runner: no test program %s\n", program.c_str());
        return 1;
    }
    ::mkdir(batchDir(program).c_str(), 0777);
    const std::string indexPath = shardFile(program, shard, ".idx");
    const std::string logPath = shardFile(program, shard, ".log");
    std::remove(indexPath.c_str());
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log < 0) {
        std::fprintf(stderr, "batch_runner: cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "batch_runner: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        if (shards > 1) {
            ::setenv("GTEST_TOTAL_SHARDS", std::to_string(shards).c_str(), 1);
            ::setenv("GTEST_SHARD_INDEX", std::to_string(shard).c_str(), 1);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(log);

    int status = 0;
    bool timedOut = false;
    const auto deadline = started + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            std::fprintf(stderr, "batch_runner: waitpid: %s\n", std::strerror(errno));
            return 1;
        }
        if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(child, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        std::fprintf(stderr, "batch_runner: could not start %s (see %s)\n", program.c_str(), logPath.c_str());
        return 1;
    }

    Index index;
    index.stamp = *stamp;
    index.shard = shard;
    index.shards = shards;
    if (timedOut)
        index.ending = "timeout";
    else if (WIFSIGNALED(status))
        index.ending = "signal " + std::to_string(WTERMSIG(status));
    else
        index.ending = "exit " + std::to_string(WEXITSTATUS(status));
    std::string text;
    {
        std::ifstream in(logPath, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    index.cases = scanLog(text, index.finished);
    if (!writeIndex(indexPath, index)) {
        std::fprintf(stderr, "batch_runner: cannot write %s\n", indexPath.c_str());
        return 1;
    }

    int passed = 0;
    int skipped = 0;
    std::vector<std::string> others;
    for (const Case& c : index.cases) {
        if (c.status == "OK")
            ++passed;
        else if (c.status == "SKIPPED")
            ++skipped;
        else
            others.push_back(c.status + " " + c.name);
    }
    std::printf(
        "%s shard %d of %d: %s%s after %.1f s; %zu cases: %d passed, %d skipped, %zu failed or unfinished\n",
        program.c_str(), shard + 1, shards, index.ending.c_str(),
        index.finished ? "" : " (gtest did not finish)", took, index.cases.size(), passed, skipped,
        others.size());
    for (const std::string& other : others)
        std::printf("  %s\n", other.c_str());
    std::printf("%s\nlog: %s\n",
                vouches(index)
                    ? "Its passed and skipped cases are taken from this run; failed ones run alone."
                    : "Every case of this shard runs alone.",
                logPath.c_str());
    if (ran)
        *ran = std::move(index);
    return 0;
}

// Runs a program to its end with its output into a string; the exit status, or -1 when it could
// not run or was ended by a signal.
int runCapturing(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 std::string& output)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        for (const std::string& assignment : environment)
            ::putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0)
            output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The cases of one shard, as `--gtest_list_tests` names them ("Suite.Case", parameterised ones
// with their index), without the disabled ones, which a run without a filter leaves out too.
std::optional<std::vector<std::string>> listCases(const std::string& program, int shard, int shards)
{
    std::vector<std::string> environment;
    if (shards > 1)
        environment
            = {"GTEST_TOTAL_SHARDS=" + std::to_string(shards), "GTEST_SHARD_INDEX=" + std::to_string(shard)};
    std::string text;
    if (runCapturing({program, "--gtest_list_tests"}, environment, text) != 0)
        return std::nullopt;
    std::vector<std::string> cases;
    std::string suite;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // "Suite.  # TypeParam = ..." or "  Case  # GetParam() = ...": the comments go.
        const std::size_t comment = line.find("  #");
        if (comment != std::string::npos)
            line.resize(comment);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            suite = line;
            continue;
        }
        const std::string name = line.substr(line.find_first_not_of(' '));
        if (suite.starts_with("DISABLED_") || name.starts_with("DISABLED_"))
            continue;
        cases.push_back(suite + name);
    }
    return cases;
}

int runVerdict(const std::string& program, int shard, int shards, int seconds)
{
    Index index;
    if (runBatch(program, shard, shards, seconds, &index) != 0)
        return 1;
    std::vector<std::string> alone;
    if (vouches(index)) {
        for (const Case& c : index.cases)
            if (c.status != "OK" && c.status != "SKIPPED")
                alone.push_back(c.name);
        // A finished run that vouches has run every case of its shard.
    } else {
        const std::optional<std::vector<std::string>> cases = listCases(program, shard, shards);
        if (!cases) {
            std::printf("batch_runner: cannot list the cases of %s\n", program.c_str());
            return 1;
        }
        alone = *cases;
    }
    std::vector<std::string> failed;
    for (const std::string& name : alone) {
        std::string output;
        const int status = runCapturing(
            {program, "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"}, {}, output);
        // A filter that matches nothing passes in gtest: the case must have run.
        const bool ran = output.find("[ RUN      ] " + name) != std::string::npos;
        if (status == 0 && ran)
            continue;
        std::printf("=== %s, run alone: %s\n%s\n", name.c_str(),
                    status < 0 ? "ended by a signal" : ("exit " + std::to_string(status)).c_str(),
                    output.c_str());
        failed.push_back(name);
    }
    std::printf("%zu cases ran alone; %zu of them failed\n", alone.size(), failed.size());
    for (const std::string& name : failed)
        std::printf("  FAILED %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

// Answers one case from a batch run, or returns why it cannot.
std::string answerFromBatch(const std::string& program, const std::string& name)
{
    const std::optional<Stamp> stamp = stampOf(program);
    if (!stamp)
        return "no test program";
    int shards = 1;
    for (int shard = 0; shard < shards; ++shard) {
        const std::optional<Index> index = readIndex(shardFile(program, shard, ".idx"));
        if (!index)
            return "no batch run";
        if (!(index->stamp == *stamp) || index->shard != shard || (shard > 0 && index->shards != shards))
            return "the batch run is of another build";
        shards = index->shards;
        for (const Case& c : index->cases) {
            if (c.name != name)
                continue;
            if (c.status != "OK" && c.status != "SKIPPED")
                return "the case is " + c.status + " in the batch run";
            if (!vouches(*index))
                return "the batch run ended with " + index->ending
                    + (index->finished ? "" : " before gtest finished");
            std::ifstream log(shardFile(program, shard, ".log"), std::ios::binary);
            std::string part(static_cast<std::size_t>(c.length), '\0');
            if (!log.seekg(c.offset) || !log.read(part.data(), c.length))
                return "the batch log is short";
            std::fwrite(part.data(), 1, part.size(), stdout);
            return {};
        }
    }
    return "the case is not in the batch run";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string_view(argv[1]) == "--batch")
        return runBatch(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc == 6 && std::string_view(argv[1]) == "--verdict")
        return runVerdict(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s --batch <program> <shard> <shards> <seconds>\n"
                     "       %s --verdict <program> <shard> <shards> <seconds>\n"
                     "       %s <program> [arguments...]\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    constexpr std::string_view filter = "--gtest_filter=";
    if (argc == 4 && std::string_view(argv[2]).starts_with(filter)
        && std::string_view(argv[3]) == "--gtest_also_run_disabled_tests") {
        const std::string reason = answerFromBatch(argv[1], std::string(argv[2] + filter.size()));
        if (reason.empty())
            return std::fflush(stdout) == 0 ? 0 : 1;
        std::printf("batch_runner: %s; running the case alone\n", reason.c_str());
    }
    runAlone(argv + 1);
}
