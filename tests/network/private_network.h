// Programs run to their end, and tests that need a network of their own. A test of the production
// discovery path sends on the multicast DNS group, which it does only inside a network namespace of
// its own (unshare -rn: a loopback interface and nothing else, given multicast here). Outside one,
// such a test runs its own program again inside one, for itself alone, and reports the outcome.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace PrivateNetwork {

// Runs a program (found on PATH) to its end with `environment` added to this process's: its exit
// status (128 + the signal when a signal ended it) and what it wrote to stdout and stderr together.
// Nullopt when it could not be started.
inline std::optional<std::pair<int, std::string>> runProgram(std::vector<std::string> arguments,
                                                             const std::vector<std::string>& environment = {})
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        entries.emplace_back(*e);
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char chunk[4096];
    ssize_t got;
    while (spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<std::size_t>(got));
    ::close(out[0]);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output);
}

// Set in the environment of the program run again inside.
constexpr const char* INSIDE = "MORVAK_NVSRV_TEST_IN_NAMESPACE";

inline bool inside()
{
    return std::getenv(INSIDE) != nullptr;
}

// True when loopback is the only interface, as in a namespace of its own.
inline bool onlyLoopback()
{
    struct if_nameindex* list = ::if_nameindex();
    if (!list)
        return false;
    bool only = true;
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i)
        only = only && std::string(i->if_name) == "lo";
    ::if_freenameindex(list);
    return only;
}

// Whether the namespace has its mounts of its own too, for a test that mounts (its mounts are then
// seen by nothing outside).
enum class Mounts { Shared, Private };

// Runs the current test again inside a namespace of its own, once per setup: shell commands run
// there first, with loopback up and carrying multicast; when they fail, the test is skipped with
// their output. Fails when a run fails there; skips the test when no namespace can be made here.
inline void runCurrentTestInside(Mounts mounts = Mounts::Shared,
                                 const std::vector<std::string>& setups = {"true"})
{
    const std::string flags = mounts == Mounts::Private ? "-rnm" : "-rn";
    const auto probe = runProgram({"unshare", flags, "true"});
    if (!probe || probe->first != 0)
        GTEST_SKIP() << "no network namespace can be made here (unshare " << flags
                     << "): " << (probe ? probe->second : std::string("unshare cannot be run"));
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    const std::string filter = "--gtest_filter=" + name;
    for (const std::string& setup : setups) {
        const std::string script = "ip link set lo up && ip link set lo multicast on && " + setup
            + " || exit 77; exec \"$0\" \"$1\"";
        const auto run
            = runProgram({"unshare", flags, "sh", "-c", script, self, filter}, {std::string(INSIDE) + "=1"});
        ASSERT_TRUE(run.has_value());
        if (run->first == 77)
            GTEST_SKIP() << "the namespace cannot be set up (" << setup << "): " << run->second;
        EXPECT_EQ(run->first, 0) << setup << ": " << run->second;
        // A test that skipped itself inside is skipped here too, with its reason.
        if (run->first == 0 && run->second.find("[  SKIPPED ] " + name) != std::string::npos)
            GTEST_SKIP() << "inside the namespace (" << setup << "): " << run->second;
    }
}

} // namespace PrivateNetwork
