// morvak-nvsrv: an instrument server on this machine, serving the instruments of its own device
// list to network clients: the USB instruments found at start and those plugged in or pulled out
// while it runs, and demo devices with --demo. It is an ordinary host of libmorvak-hw.
//
// SECURITY: the protocol has no authentication and travels in clear; anyone who reaches the port
// may open and drive the instruments. It listens on loopback unless told otherwise.
#include "peer.h"

#include "libmorvakhw.h"
#include "mdns_announcer.h"
#include "morvak_usbsim.h"
#include "nw_peer.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* USAGE
    = "usage: morvak-nvsrv [--bind ADDRESS] [--port N] [--mdns-port N] [--announce] [--name TEXT]\n"
      "                    [--description TEXT] [--demo PRODUCT_ID,...]\n"
      "serves the USB instruments of this machine, also those plugged in while it runs\n"
      "  --bind ADDRESS     IPv4 address to listen on (default 127.0.0.1)\n"
      "  --port N           TCP port, 0 for one the system picks (default 0)\n"
      "  --mdns-port N      answer DNS-SD questions on 127.0.0.1:N (0: a port the system picks)\n"
      "  --announce         announce the server on multicast DNS (224.0.0.251:5353), where standard\n"
      "                     browsers see it (avahi-browse -r _nvsrv._tcp); goodbye at exit\n"
      "  --name TEXT        the server's name (default morvak-nvsrv)\n"
      "  --description TEXT the server's description\n"
      "  --demo LIST        demo devices to create and serve too, by product id (e.g. 13,22)\n"
      "  --test-limits LIST for tests: lower the limits on clients, name=value pairs of request,\n"
      "                     budget, share, connections, waiting, sessions, recent_ms, idle_ms,\n"
      "                     stall_ms, grace_ms, rate, threads,\n"
      "                     opening, opening_all, entry_keep_ms and linger_ms\n"
      "  --test-usbsim      for tests over the simulated USB bus: lines on stdin \"plug DEVICES\",\n"
      "                     \"unplug SERIAL\" and \"fault SERIAL FAULT\" act on the bus, \"unmet\n"
      "                     SERIAL\", \"account\" and \"events\" ask it; each is answered on stdout\n";

struct Arguments {
    Nvsrv::PeerOptions peer;
    std::optional<uint16_t> mdnsPort;
    bool announce = false;
    std::vector<uint32_t> demos;
    std::string testLimits;
    bool testUsbSim = false;
};

template <class T>
bool parseNumber(std::string_view text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc {} && end == text.data() + text.size() && !text.empty();
}

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--announce") {
            arguments.announce = true;
            continue;
        }
        if (option == "--test-usbsim") {
            arguments.testUsbSim = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt; // every other option takes a value
        const std::string_view value = argv[++i];
        if (option == "--bind") {
            in_addr address {};
            if (::inet_pton(AF_INET, std::string(value).c_str(), &address) != 1)
                return std::nullopt;
            arguments.peer.bindAddress = ntohl(address.s_addr);
        } else if (option == "--port") {
            if (!parseNumber(value, arguments.peer.port))
                return std::nullopt;
        } else if (option == "--mdns-port") {
            uint16_t port = 0;
            if (!parseNumber(value, port))
                return std::nullopt;
            arguments.mdnsPort = port;
        } else if (option == "--name") {
            if (value.empty())
                return std::nullopt;
            arguments.peer.name = value;
        } else if (option == "--test-limits") {
            arguments.testLimits = value;
        } else if (option == "--description") {
            arguments.peer.description = value;
        } else if (option == "--demo") {
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = value.find(',', start);
                uint32_t productId = 0;
                if (!parseNumber(value.substr(start, comma - start), productId) || productId == 0)
                    return std::nullopt;
                arguments.demos.push_back(productId);
                if (comma == std::string_view::npos)
                    break;
                start = comma + 1;
            }
        } else {
            return std::nullopt;
        }
    }
    return arguments;
}

// Test seam: --test-limits sets the client limits so that tests of the attacks they bound stay
// small, quick and free of races with the clock: comma-separated name=value pairs of request,
// budget, share, connections, waiting, sessions (bytes and counts), recent_ms, idle_ms, stall_ms,
// grace_ms, rate (bytes per second), threads (the most the server may run at once), opening and
// opening_all (opens in progress of an address and of all), entry_keep_ms (how long the entries
// of an address without a session stay) and linger_ms (how long a refused connection lingers).
// False, with one line on stderr, for anything else.
bool applyTestLimits(const char* text, Nvsrv::PeerLimits& limits)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        const std::size_t equals = item.find('=');
        uint64_t value = 0;
        if (equals == std::string_view::npos || !parseNumber(item.substr(equals + 1), value) || value == 0) {
            std::fprintf(stderr, "morvak-nvsrv: --test-limits: bad item '%.*s'\n",
                         static_cast<int>(item.size()), item.data());
            return false;
        }
        const std::string_view name = item.substr(0, equals);
        if (name == "request" && value <= UINT32_MAX)
            limits.requestLimit = static_cast<uint32_t>(value);
        else if (name == "budget")
            limits.budget = value;
        else if (name == "share")
            limits.addressShare = value;
        else if (name == "connections")
            limits.connectionsPerAddress = value;
        else if (name == "waiting")
            limits.waiting = value;
        else if (name == "sessions")
            limits.sessions = value;
        else if (name == "recent_ms")
            limits.recent = std::chrono::milliseconds(value);
        else if (name == "threads")
            limits.threads = value;
        else if (name == "idle_ms")
            limits.idle = std::chrono::milliseconds(value);
        else if (name == "stall_ms")
            limits.stall = std::chrono::milliseconds(value);
        else if (name == "grace_ms")
            limits.grace = std::chrono::milliseconds(value);
        else if (name == "opening")
            limits.opening = value;
        else if (name == "opening_all")
            limits.openingInAll = value;
        else if (name == "entry_keep_ms")
            limits.entryKeep = std::chrono::milliseconds(value);
        else if (name == "linger_ms")
            limits.refusalLinger = std::chrono::milliseconds(value);
        else if (name == "rate")
            limits.bytesPerSecond = value;
        else {
            std::fprintf(stderr, "morvak-nvsrv: --test-limits: unknown item '%.*s'\n",
                         static_cast<int>(item.size()), item.data());
            return false;
        }
    }
    return true;
}

// Test seam: with --test-usbsim the server's stdin carries commands for the simulated USB bus of
// the simulator's drop-in libmorvak-usb.so, so that a test plugs in and pulls out instruments of
// this process while clients use them: "plug DEVICES" (the drop-in's device grammar), "unplug
// SERIAL" and "fault SERIAL FAULT" (one fault of the drop-in's fault grammar, counted from then
// on: "remove@N" pulls the instrument out at its N-th transfer, so at a known point of what a
// client does with it); "unmet SERIAL" asks how many of the faults armed on it have not been met
// yet and "account" how many transfers of each kind the bus has carried (in the order of the
// drop-in's MORVAK_USBSIM_KIND_*) and "events" how many event messages its devices have sent (each
// an interrupt-in transfer of their pipes, which the account leaves out; counted in the transcript,
// recorded from the first such question on), so that a test can count a client's cycle and walk a
// fault over every transfer of it; "transcript PATH" writes what the transcript holds to PATH, so
// that a test can see which transfer a fault met. "hold on" and "hold off" hold the instruments'
// events back and let them go (holdEvents), and "held" asks how many data-ready events have come
// from the library and are not handled yet. Each is answered by one line, "usbsim ok", "usbsim ok
// NUMBERS" (the answer of a question) or "usbsim error TEXT". The drop-in's control functions are
// found at run time; with the production library there are none.
class UsbSimControl {
public:
    explicit UsbSimControl(int fd) : m_fd(fd) { }

    int fd() const { return m_fd; }
    // Reads what stdin has and answers every whole line; false at its end.
    bool readAndAnswer()
    {
        char chunk[512];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN;
        if (got == 0)
            return false;
        m_pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t newline; (newline = m_pending.find('\n')) != std::string::npos;) {
            const std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            std::string answer;
            const std::string error = run(line, answer);
            if (!error.empty())
                std::printf("usbsim error %s\n", error.c_str());
            else if (answer.empty())
                std::printf("usbsim ok\n");
            else
                std::printf("usbsim ok %s\n", answer.c_str());
            std::fflush(stdout);
        }
        if (m_pending.size() > 4096)
            m_pending.clear(); // no command is that long
        return true;
    }

private:
    template <class F>
    static F control(const char* name)
    {
        return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
    }

    // The error of a command ("" when it succeeded); a question's answer goes to `answer`.
    static std::string run(const std::string& line, std::string& answer)
    {
        const auto lastError = control<const char* (*)()>("morvak_usbsim_last_error");
        const auto outcome = [&](int32_t status) -> std::string {
            if (status == 0)
                return {};
            const char* text = lastError ? lastError() : nullptr;
            return text && *text ? text : "status " + std::to_string(status);
        };
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "plug") {
            const auto plug = control<int32_t (*)(const char*)>("morvak_usbsim_plug");
            return plug ? outcome(plug(argument.c_str())) : "no simulated USB bus";
        }
        if (verb == "unplug") {
            const auto unplug = control<int32_t (*)(uint32_t)>("morvak_usbsim_unplug");
            uint32_t serial = 0;
            if (!parseNumber(std::string_view(argument), serial))
                return "not a serial number: " + argument;
            return unplug ? outcome(unplug(serial)) : "no simulated USB bus";
        }
        if (verb == "fault") {
            const auto setFault = control<int32_t (*)(uint32_t, const char*)>("morvak_usbsim_set_fault");
            const std::size_t gap = argument.find(' ');
            uint32_t serial = 0;
            if (gap == std::string::npos || !parseNumber(std::string_view(argument).substr(0, gap), serial))
                return "not a serial number and a fault: " + argument;
            return setFault ? outcome(setFault(serial, argument.c_str() + gap + 1)) : "no simulated USB bus";
        }
        if (verb == "unmet") {
            const auto unmet = control<morvak_usbsim_unmet_faults_fn>("morvak_usbsim_unmet_faults");
            uint32_t serial = 0;
            if (!parseNumber(std::string_view(argument), serial))
                return "not a serial number: " + argument;
            if (!unmet)
                return "no simulated USB bus";
            const int32_t count = unmet(serial);
            if (count < 0)
                return outcome(count);
            answer = std::to_string(count);
            return {};
        }
        if (verb == "events") {
            // The event messages of the bus's devices so far, each an interrupt-in transfer
            // of their pipes, which the account leaves out: counted in the transcript, recorded
            // from the first such question on.
            const auto record = control<morvak_usbsim_record_fn>("morvak_usbsim_record");
            const auto dump = control<morvak_usbsim_dump_transcript_fn>("morvak_usbsim_dump_transcript");
            if (!record || !dump)
                return "no simulated USB bus";
            static bool recording = false;
            if (!recording) {
                if (const int32_t status = record(1); status != 0)
                    return outcome(status);
                recording = true;
            }
            char path[] = "/tmp/morvak-nvsrv-transcript-XXXXXX";
            const int fd = ::mkstemp(path);
            if (fd < 0)
                return "no transcript file";
            ::close(fd);
            const int32_t status = dump(path);
            std::ifstream transcript(path);
            uint64_t events = 0;
            for (std::string entry; std::getline(transcript, entry);)
                events
                    += entry.find(" event ") != std::string::npos && entry.find(" lost") == std::string::npos;
            ::unlink(path);
            if (status != 0)
                return outcome(status);
            answer = std::to_string(events);
            return {};
        }
        if (verb == "transcript") {
            // The transcript recorded so far (see "events"), written to the file named.
            const auto dump = control<morvak_usbsim_dump_transcript_fn>("morvak_usbsim_dump_transcript");
            if (!dump)
                return "no simulated USB bus";
            if (argument.empty())
                return "transcript PATH";
            return outcome(dump(argument.c_str()));
        }
        if (verb == "hold") {
            if (argument != "on" && argument != "off")
                return "hold on|off";
            Nvsrv::holdEvents(argument == "on");
            return {};
        }
        if (verb == "held") {
            answer = std::to_string(Nvsrv::heldDataReadyEvents());
            return {};
        }
        if (verb == "account") {
            const auto read = control<morvak_usbsim_account_fn>("morvak_usbsim_account");
            morvak_usbsim_account_t account {};
            if (!read)
                return "no simulated USB bus";
            if (const int32_t status = read(&account); status != 0)
                return outcome(status);
            for (std::size_t kind = 0; kind < MORVAK_USBSIM_KINDS; ++kind)
                answer += (kind ? " " : "") + std::to_string(account.transfers[kind]);
            return {};
        }
        return "unknown command: " + verb;
    }

    const int m_fd;
    std::string m_pending;
};

std::string addressText(uint32_t hostOrder)
{
    in_addr address {htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "?";
}

} // namespace

int main(int argc, char** argv)
{
    // Request buffers of 256 KiB and more come from the system and go back to it when freed. The
    // allocator's default raises this threshold after the first large free and then serves large
    // buffers from its heaps, which keep them: after an attack the server stayed at about twice
    // its request budget. (A fixed threshold also keeps it from rising.)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // One heap for every thread. By default the allocator gives threads heaps of their own, up
    // to eight per core, and each kept what was freed on it, the smaller request buffers among
    // it (about 130 KiB a heap): memory the request budget no longer counted, growing with the
    // cores and with how many threads ran at once (8 MiB above the budget on 8 cores while many
    // clients came and went).
    ::mallopt(M_ARENA_MAX, 1);
    std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (!arguments->testLimits.empty()
        && !applyTestLimits(arguments->testLimits.c_str(), arguments->peer.limits))
        return 2;

    // SIGTERM and SIGINT only become readable on a descriptor; the main thread ends the server.
    // Blocked before any thread exists, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return 1;
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("morvak-nvsrv: signalfd");
        return 1;
    }

    morvak_hw_init();
    // It serves what it has itself; it never looks for servers (and so never finds itself).
    morvak_hw_network_set_auto_detect_enabled(0);
    // Its USB instruments: those there now, and from here on every one plugged in (one pulled out
    // leaves the list whatever this flag says). The peer's list callbacks tell clients of both.
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(1);
    morvak_hw_devicelist_update();
    int result = 0;
    {
        std::vector<uint32_t> created;
        for (uint32_t productId : arguments->demos) {
            if (morvak_hw_devicelist_create_demo_device(productId) == 0) {
                std::fprintf(stderr, "morvak-nvsrv: no demo device of product id %u (%s)\n", productId,
                             morvak_hw_get_last_status_str());
                result = 2;
            }
        }
        std::unique_ptr<Nvsrv::Peer> peer;
        std::unique_ptr<MorvakNwPeer::DnsSdResponder> responder;
        std::unique_ptr<MorvakNwPeer::MdnsAnnouncer> announcer;
        if (result == 0) {
            try {
                peer = std::make_unique<Nvsrv::Peer>(arguments->peer);
                if (arguments->mdnsPort) {
                    responder = std::make_unique<MorvakNwPeer::DnsSdResponder>(*arguments->mdnsPort);
                    MorvakNwPeer::DnsSdResponder::Options options;
                    options.instance = arguments->peer.name;
                    options.port = peer->port();
                    options.address
                        = arguments->peer.bindAddress == 0 ? 0x7F000001 : arguments->peer.bindAddress;
                    responder->setOptions(options);
                }
                if (arguments->announce) {
                    MorvakNwPeer::MdnsAnnouncer::Options options;
                    options.instance = arguments->peer.name;
                    options.port = peer->port();
                    options.address = arguments->peer.bindAddress;
                    announcer = std::make_unique<MorvakNwPeer::MdnsAnnouncer>(options);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "morvak-nvsrv: %s\n", e.what());
                result = 1;
            }
        }
        if (result == 0) {
            try {
                peer->start();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "morvak-nvsrv: cannot start serving: %s\n", e.what());
                result = 1;
            }
        }
        if (result == 0) {
            std::printf("listening on %s:%u\n", addressText(arguments->peer.bindAddress).c_str(),
                        peer->port());
            if (responder)
                std::printf("mdns on 127.0.0.1:%u\n", responder->port());
            if (announcer)
                std::printf("announced as %s on %s\n", announcer->host().c_str(),
                            addressText(announcer->addresses().front()).c_str());
            std::fflush(stdout);
            std::optional<UsbSimControl> usbSim;
            if (arguments->testUsbSim)
                usbSim.emplace(STDIN_FILENO);
            for (;;) {
                pollfd wait[2] {{signalFd, POLLIN, 0}, {usbSim ? usbSim->fd() : -1, POLLIN, 0}};
                if (::poll(wait, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                if (wait[0].revents)
                    break;
                if (wait[1].revents && !usbSim->readAndAnswer())
                    usbSim.reset(); // stdin ended: signals alone from now on
            }
            signalfd_siginfo info {};
            [[maybe_unused]] const auto read = ::read(signalFd, &info, sizeof info);
            announcer.reset(); // goodbye
            responder.reset();
            peer->stop(); // closes every connection and what they opened
        }
    }
    morvak_hw_fini();
    ::close(signalFd);
    return result;
}
