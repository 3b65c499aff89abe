/*
 * Advertises one DNS-SD service instance over multicast DNS and answers queries about it.
 * Construction joins the group, sends a first announcement and starts a thread; that thread
 * repeats the announcement once, then sleeps in poll and hands each received datagram to the
 * answering code. Announcements and answers are built from the same record set, which is derived
 * afresh each time from the options, host name and addresses fixed at construction. The socket has
 * one user at a time: the constructor sends before the thread exists, and the destructor sends its
 * goodbye only after joining it.
 */
#include "mdns_announcer.h"

#include "dns.h"
#include "nw_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace MorvakNwPeer {

using namespace MorvakNw;

namespace {

// IPv4 addresses are kept in host byte order in this code and converted only at the socket
// structures and in the A record bytes.
constexpr uint32_t GROUP = 0xE00000FBu; // 224.0.0.251
constexpr uint16_t MDNS_PORT = 5353;
constexpr uint16_t TYPE_ANY = 255;
// In a multicast answer, a record that only this responder owns (SRV, TXT, A) replaces what
// caches hold for its name ("cache flush").
constexpr uint16_t CACHE_FLUSH = 0x8000;
// A question that asks for its answer by unicast.
constexpr uint16_t UNICAST_RESPONSE = 0x8000;
// The longest TTL of an answer to a legacy (one-shot) querier.
constexpr uint32_t LEGACY_TTL = 10;

std::string machineHost()
{
    char name[256] = {};
    // One byte less than the buffer is offered, so the text stays zero-terminated even if a long
    // name is cut without a terminator.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "morvak-nvsrv.local";
    std::string host(name);
    // Only the first label is kept: "lab7.example.org" becomes "lab7.local".
    host = host.substr(0, host.find('.'));
    return host + ".local";
}

std::vector<uint32_t> interfaceAddresses()
{
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {INADDR_LOOPBACK};
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)
            || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    if (addresses.empty())
        addresses.push_back(INADDR_LOOPBACK);
    return addresses;
}

} // namespace

MdnsAnnouncer::MdnsAnnouncer(Options options)
    : m_options(std::move(options)), m_host(m_options.host.empty() ? machineHost() : m_options.host),
      m_addresses(m_options.address ? std::vector<uint32_t> {m_options.address} : interfaceAddresses())
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    const int one = 1;
    const sockaddr_in any = socketAddress(INADDR_ANY, MDNS_PORT);
    ip_mreq membership {};
    membership.imr_multiaddr.s_addr = htonl(GROUP);
    // With address 0 this is INADDR_ANY, which leaves the choice of interface to the system; the
    // same holds for the outgoing interface below.
    membership.imr_interface.s_addr = htonl(m_options.address);
    in_addr outgoing {htonl(m_options.address)};
    const int ttl = 255;
    // The order matters: both reuse options must be set before bind, or the port can't be shared
    // with another responder on this machine. The && chain stops at the first failure.
    const bool ok = m_fd >= 0 && m_wakeFd >= 0
        && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0
        && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0
        && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0
        && ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0
        && ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0
        && ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0
        && ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) == 0;
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    if (!ok) {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        throw std::runtime_error("cannot join the multicast DNS group 224.0.0.251:5353");
    }
    announce(m_options.ttl);
    m_thread = std::thread([this] { run(); });
}

MdnsAnnouncer::~MdnsAnnouncer()
{
    // The flag is set before the wake-up is written, so the thread sees it when poll returns.
    // Without the write, a thread waiting with no time-out would sleep until the next datagram and
    // the join would hang.
    m_stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    // TTL 0 tells listeners to forget the records. It is sent after the join so that no late
    // answer with a positive TTL can revive them.
    announce(0);
    ::close(m_fd);
    ::close(m_wakeFd);
}

namespace {

struct Records {
    Dns::Name service;
    // The service-type enumeration's PTR: "_services._dns-sd._udp.local" -> the service type.
    Dns::Record enumeration;
    Dns::Name instance;
    Dns::Name host;
    Dns::Record ptr;
    Dns::Record srv;
    Dns::Record txt;
    std::vector<Dns::Record> a;
};

// Builds the full record set for one TTL. Service type "NVSRV" gives the service name
// _NVSRV._tcp.local, and the instance name is that with one label in front; a dot inside
// o.instance stays part of that label.
Records recordsOf(const MdnsAnnouncer::Options& o, const std::string& hostText,
                  const std::vector<uint32_t>& addresses, uint32_t ttl, bool cacheFlush)
{
    Records r;
    r.service = {"_" + o.serviceType, "_tcp", "local"};
    r.instance = {o.instance};
    r.instance.insert(r.instance.end(), r.service.begin(), r.service.end());
    r.host = Dns::nameFromText(hostText);
    // The flag shares the class field: 1 | 0x8000 gives 0x8001. It is not applied to the two PTR
    // records, because other responders may own PTRs of the same name and a flush would drop
    // theirs.
    const uint16_t unique = Dns::CLASS_IN | (cacheFlush ? CACHE_FLUSH : 0);
    r.ptr.name = r.service;
    r.ptr.type = Dns::TYPE_PTR;
    r.ptr.ttl = ttl;
    r.ptr.target = r.instance;
    r.enumeration.name = {"_services", "_dns-sd", "_udp", "local"};
    r.enumeration.type = Dns::TYPE_PTR;
    r.enumeration.ttl = ttl;
    r.enumeration.target = r.service;
    r.srv.name = r.instance;
    r.srv.type = Dns::TYPE_SRV;
    r.srv.cls = unique;
    r.srv.ttl = ttl;
    r.srv.target = r.host;
    r.srv.port = o.port;
    // DNS-SD requires a TXT record; ours has nothing to say but the one empty text.
    r.txt.name = r.instance;
    r.txt.type = Dns::TYPE_TXT;
    r.txt.cls = unique;
    r.txt.ttl = ttl;
    r.txt.texts = {std::string()};
    for (uint32_t address : addresses) {
        Dns::Record a;
        a.name = r.host;
        a.type = Dns::TYPE_A;
        a.cls = unique;
        a.ttl = ttl;
        // Most significant byte first: 0x7F000001 becomes 127, 0, 0, 1.
        a.ipv4 = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        r.a.push_back(a);
    }
    return r;
}

} // namespace

// Multicasts the records unasked; a ttl of 0 makes it a goodbye. Sending is best effort: an
// encoding failure sends nothing, and the result of sendto is not checked.
void MdnsAnnouncer::announce(uint32_t ttl)
{
    const Records r = recordsOf(m_options, m_host, m_addresses, ttl, true);
    Dns::Message message;
    message.flags = Dns::FLAG_RESPONSE;
    // The enumeration PTR is left out here and is given only in answer to a question.
    message.answers = {r.ptr, r.srv, r.txt};
    message.answers.insert(message.answers.end(), r.a.begin(), r.a.end());
    const auto bytes = Dns::encode(message);
    if (!bytes)
        return;
    const sockaddr_in to = socketAddress(GROUP, MDNS_PORT);
    ::sendto(m_fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void MdnsAnnouncer::run()
{
    // The announcement is repeated once, a second after the first (a datagram may be lost).
    auto repeat = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool repeated = false;
    std::vector<uint8_t> buffer(9000);
    while (!m_stop) {
        // Until the repeat is done, poll waits just for the time left, e.g. 700 ms when 300 have
        // passed. The value is clamped at 0 because a negative one would mean waiting forever,
        // which is wanted only afterwards.
        int timeout = -1;
        if (!repeated)
            timeout
                = static_cast<int>(std::max<long long>(0,
                                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           repeat - std::chrono::steady_clock::now())
                                                           .count()));
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (m_stop)
            break;
        // The clock decides, not a poll time-out, since steady incoming traffic could keep poll
        // from ever timing out.
        if (!repeated && std::chrono::steady_clock::now() >= repeat) {
            repeated = true;
            announce(m_options.ttl);
        }
        if (ready <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        // Readiness is no promise that a datagram can still be read, and a blocking read here
        // would not notice the wake-up descriptor, so the call must not wait.
        const ssize_t size = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size > 0)
            answer(buffer.data(), static_cast<std::size_t>(size), ntohl(from.sin_addr.s_addr),
                   ntohs(from.sin_port));
    }
}

// Collects the answers to all questions of one query into a single reply, sent either to the
// querier or to the group. A query that matches none of our records gets no reply.
void MdnsAnnouncer::answer(const uint8_t* bytes, std::size_t size, uint32_t fromAddress, uint16_t fromPort)
{
    const auto query = Dns::decode({bytes, size});
    if (!query || (query->flags & 0x8000) != 0 || query->questions.empty())
        return; // malformed, or a response (ours looped back, or another responder's)
    // A querier on another port than 5353 is a one-shot (legacy) querier: it hears only a
    // unicast answer, carrying its id and questions, short TTLs and no cache-flush bits.
    const bool legacy = fromPort != MDNS_PORT;
    // A configured TTL of 120 becomes 10 for a legacy querier, while one of 5 stays 5.
    const Records r = recordsOf(m_options, m_host, m_addresses,
                                legacy ? std::min(m_options.ttl, LEGACY_TTL) : m_options.ttl, !legacy);
    Dns::Message reply;
    reply.flags = Dns::FLAG_RESPONSE;
    bool unicast = legacy;
    // Keeps a section free of duplicates, as two questions in one query may call for the same
    // record.
    const auto add = [](std::vector<Dns::Record>& section, const Dns::Record& record) {
        for (const Dns::Record& present : section)
            if (present == record)
                return;
        section.push_back(record);
    };
    for (const Dns::Question& question : query->questions) {
        const uint16_t type = question.type;
        const bool any = type == TYPE_ANY;
        // Remembered so that the check at the end of the loop can tell whether this question added
        // an answer.
        const std::size_t before = reply.answers.size();
        if (Dns::sameName(question.name, r.service) && (type == Dns::TYPE_PTR || any)) {
            add(reply.answers, r.ptr);
            // The SRV, TXT and A records go along unasked, so a browser can connect without
            // further queries.
            add(reply.additionals, r.srv);
            add(reply.additionals, r.txt);
            for (const Dns::Record& a : r.a)
                add(reply.additionals, a);
        } else if (Dns::sameName(question.name, r.instance)) {
            if (type == Dns::TYPE_SRV || any)
                add(reply.answers, r.srv);
            if (type == Dns::TYPE_TXT || any)
                add(reply.answers, r.txt);
            if (type == Dns::TYPE_SRV || any)
                for (const Dns::Record& a : r.a)
                    add(reply.additionals, a);
        } else if (Dns::sameName(question.name, r.host) && (type == Dns::TYPE_A || any)) {
            for (const Dns::Record& a : r.a)
                add(reply.answers, a);
        } else if (Dns::sameName(question.name, r.enumeration.name) && (type == Dns::TYPE_PTR || any)) {
            // A browser listing every service type on the link (avahi-browse -a) asks this first.
            add(reply.answers, r.enumeration);
        }
        // A question counts only if it added an answer; one for a foreign name can't switch the
        // reply to unicast. One that counts switches the whole reply, including answers to other
        // questions.
        if (reply.answers.size() != before && (question.cls & UNICAST_RESPONSE))
            unicast = true;
    }
    if (reply.answers.empty())
        return;
    // Additionals already among the answers are left out.
    std::erase_if(reply.additionals, [&](const Dns::Record& record) {
        for (const Dns::Record& answer : reply.answers)
            if (answer == record)
                return true;
        return false;
    });
    if (legacy) {
        reply.id = query->id;
        reply.questions = query->questions;
    }
    const auto out = Dns::encode(reply);
    if (!out)
        return;
    // A unicast reply goes back to the exact source address and port, so a one-shot querier on
    // port 40000 receives it there.
    const sockaddr_in to = unicast ? socketAddress(fromAddress, fromPort) : socketAddress(GROUP, MDNS_PORT);
    ::sendto(m_fd, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

} // namespace MorvakNwPeer
