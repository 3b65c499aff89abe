// The instrument server program morvak-nvsrv (or another program) as a process: spawned with its
// arguments, its output read line by line, lines written to its stdin, signalled and waited for by its pid
// (SIGKILL when still running at the end). Shared by the end-to-end tests and the benchmarks that need a live
// peer.
#pragma once

#include "private_network.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifndef MORVAK_NVSRV_PATH
#error "MORVAK_NVSRV_PATH must name the built morvak-nvsrv"
#endif

extern char** environ;

namespace NvsrvPeerTest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait for something the peer must do (print a line, end) goes on before the test
// calls it hung: no load makes a healthy peer that slow (a sanitized peer starting beside a busy
// machine takes seconds), and it ends before CTest's limit for a case, so a hung peer fails with
// its own message. A peer that ends instead is seen at once (its output ends).
constexpr std::chrono::milliseconds HANG_GUARD = 240s;

// ---- the peer process ----

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> arguments)
        : PeerProcess(MORVAK_NVSRV_PATH, std::move(arguments))
    {
    }
    // Another program the same way (a benchmark running itself as its own peer).
    PeerProcess(std::string program, std::vector<std::string> arguments)
    {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        std::vector<char*> argv {program.data()};
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        m_out = out[0];
        m_in = in[1];
        if (spawned != 0)
            throw std::runtime_error("spawn");
        m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~PeerProcess()
    {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            waitExit();
        }
        ::close(m_out);
        ::close(m_in);
        if (m_pidFd >= 0)
            ::close(m_pidFd);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line of its output; empty when its output ends (it ended) before a whole line, or
    // when none comes within the bound: by default only a hung peer's (HANG_GUARD), shorter
    // only for a caller that polls.
    std::string readLine(std::chrono::milliseconds bound = HANG_GUARD)
    {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Its output, and its end: a process that ended while something it started holds its
            // output open writes no more either.
            pollfd p[] = {{m_out, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
            if (left.count() <= 0 || ::poll(p, m_pidFd >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0)
                return {};
            if (p[0].revents == 0)
                return {};
            char chunk[256];
            const ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return {};
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Reads "<prefix>127.0.0.1:PORT"; 0 when the line is missing or different.
    uint16_t readPort(const std::string& prefix)
    {
        const std::string line = readLine();
        const std::string expected = prefix + "127.0.0.1:";
        if (line.rfind(expected, 0) != 0)
            return 0;
        return static_cast<uint16_t>(std::stoul(line.substr(expected.size())));
    }
    // Writes a line to its stdin; false when it cannot (a process that has ended raises no SIGPIPE
    // here: the signal is blocked for the write and taken back).
    bool writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        sigset_t pipe, before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        const bool written = ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const timespec none {};
        while (!written && ::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) { }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return written;
    }
    void signal(int number) { ::kill(m_pid, number); }
    pid_t pid() const { return m_pid; }
    // Its resident memory in bytes (VmRSS), 0 when it cannot be read.
    std::size_t residentBytes() const { return statusBytes("VmRSS:"); }
    // The most it has been resident since it started.
    std::size_t residentPeakBytes() const { return statusBytes("VmHWM:"); }
    std::size_t statusBytes(const std::string& name) const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string field;
        while (status >> field) {
            if (field == name) {
                std::size_t kib = 0;
                status >> kib;
                return kib * 1024;
            }
        }
        return 0;
    }
    // Its number of threads, 0 when it cannot be read.
    std::size_t threads() const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string field;
        while (status >> field) {
            if (field == "Threads:") {
                std::size_t count = 0;
                status >> count;
                return count;
            }
        }
        return 0;
    }
    // The exit status (as waitpid reports it) once the process has ended within the bound (by
    // default only a hung process's, HANG_GUARD; 0 asks whether it has ended already).
    std::optional<int> waitExit(std::chrono::milliseconds bound = HANG_GUARD)
    {
        if (m_status)
            return m_status;
        pollfd p {m_pidFd, POLLIN, 0};
        if (m_pidFd >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) <= 0)
            return std::nullopt;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) == m_pid)
            m_status = status;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    int m_pidFd = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

using PrivateNetwork::runProgram;

// A peer serving the demo devices it is given, with its discovery responder.
struct ServingPeer {
    explicit ServingPeer(const std::string& demos, const std::string& name = "Bench peer")
        : process(
            {"--port", "0", "--mdns-port", "0", "--name", name, "--description", "Rack 3", "--demo", demos})
    {
        port = process.readPort("listening on ");
        mdnsPort = process.readPort("mdns on ");
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(port); }

    PeerProcess process;
    uint16_t port = 0;
    uint16_t mdnsPort = 0;
};

} // namespace NvsrvPeerTest
