#include "discovery.h"

#include "annotated_mutex.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <set>

namespace MorvakNw {

namespace {

constexpr uint32_t MDNS_GROUP = 0xE00000FBu; // 224.0.0.251
constexpr uint16_t MDNS_PORT = 5353;
// Follow-up questions for one instance are not repeated faster than this.
constexpr double FOLLOW_UP_SECONDS = 0.1;
// How long the connections that choose among a host's addresses may take.
constexpr double PROBE_SECONDS = 1.0;
// Addresses kept for one host; more in the answers are ignored (each may be connected to).
constexpr std::size_t HOST_ADDRESSES_MAX = 8;
// A question with its known answers fits one packet of this size (RFC 6762 §17 allows 9000
// bytes); the answers past it are left out, and responders then repeat those.
constexpr std::size_t QUERY_BYTES_MAX = 8972;

// The bytes of a name written uncompressed.
std::size_t wireSize(const Dns::Name& name)
{
    std::size_t size = 1;
    for (const std::string& label : name)
        size += 1 + label.size();
    return size;
}

std::string lowerText(const Dns::Name& name)
{
    std::string text = Dns::nameToText(name);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

sockaddr_in socketAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

bool bindTo(int fd, uint32_t address, uint16_t port)
{
    const sockaddr_in sa = socketAddress(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// The IPv4 addresses (host order) of the interfaces that are up and carry multicast, loopback
// included when it does.
std::vector<uint32_t> multicastInterfaces()
{
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP)
            && (i->ifa_flags & IFF_MULTICAST))
            addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    ::freeifaddrs(list);
    return addresses;
}

// The production socket: the mDNS port shared with a system responder, in the group on every
// interface that carries multicast (on the default one when none is found). When the port cannot
// be had, an ephemeral port still receives the (unicast) answers to its questions.
bool openMulticast(int fd, const std::vector<uint32_t>& interfaces)
{
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (!bindTo(fd, INADDR_ANY, MDNS_PORT) && !bindTo(fd, INADDR_ANY, 0))
        return false;
    ip_mreq membership {};
    membership.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (interfaces.empty())
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    for (uint32_t address : interfaces) {
        membership.imr_interface.s_addr = htonl(address);
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }
    const int ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    return true;
}

// The first of `addresses`, in order, that accepts a TCP connection to `port` within `bound`. All
// are tried at once; one wins once every address before it has failed, or, when the time runs
// out, the first that connected wins. The connections are closed at once. Addresses the
// loopback guard keeps this machine from are not tried.
std::optional<uint32_t> firstReachable(const std::vector<uint32_t>& addresses, uint16_t port,
                                       std::chrono::steady_clock::duration bound,
                                       const std::atomic<bool>& stop)
{
    enum class State { Pending, Failed, Connected };
    std::vector<int> fds(addresses.size(), -1);
    std::vector<State> states(addresses.size(), State::Failed);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (loopbackOnly() && !isLoopback(addresses[i]))
            continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const sockaddr_in to = socketAddress(addresses[i], port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            states[i] = State::Connected;
        } else if (errno == EINPROGRESS) {
            states[i] = State::Pending;
        } else {
            ::close(fd);
            continue;
        }
        fds[i] = fd;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<uint32_t> chosen;
    std::vector<pollfd> polls;
    std::vector<std::size_t> index;
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < addresses.size() && !waiting && !chosen; ++i) {
            waiting = states[i] == State::Pending;
            if (states[i] == State::Connected)
                chosen = addresses[i];
        }
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (chosen || !waiting || stop.load() || left.count() <= 0)
            break;
        polls.clear();
        index.clear();
        for (std::size_t i = 0; i < addresses.size(); ++i)
            if (states[i] == State::Pending) {
                polls.push_back({fds[i], POLLOUT, 0});
                index.push_back(i);
            }
        // A stop is seen within a tenth of a second.
        const int ready
            = ::poll(polls.data(), polls.size(), static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            const bool ok = ::getsockopt(polls[k].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                && error == 0 && (polls[k].revents & POLLOUT);
            states[index[k]] = ok ? State::Connected : State::Failed;
        }
    }
    for (std::size_t i = 0; i < addresses.size() && !chosen; ++i)
        if (states[i] == State::Connected)
            chosen = addresses[i];
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return chosen;
}

std::atomic<uint64_t> wakeUps {0};
std::atomic<uint64_t> recordsHeld {0};

// A time to live from the wire, capped.
std::chrono::steady_clock::duration lifetimeOf(uint32_t ttl)
{
    return scaled(std::min(ttl, DiscoveryClient::TTL_MAX_SECONDS));
}

void countWakeUp()
{
    wakeUps.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint64_t discoveryWakeUps()
{
    return wakeUps.load(std::memory_order_relaxed);
}

uint64_t discoveryRecordsHeld()
{
    return recordsHeld.load(std::memory_order_relaxed);
}

std::optional<Dns::Name> serviceName(const std::string& type)
{
    if (type.empty() || type.size() > 15)
        return std::nullopt;
    std::string label = "_";
    for (char c : type) {
        const bool ok
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return std::nullopt;
        label += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return Dns::Name {label, "_tcp", "local"};
}

std::shared_ptr<DiscoveryClient> DiscoveryClient::create(const std::string& type, int32_t& status)
{
    const auto service = serviceName(type);
    if (!service) {
        status = MORVAK_NW_ERROR_INVALID_ARGUMENT;
        return nullptr;
    }
    const auto target = discoveryTarget();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = fd >= 0 && wakeFd >= 0;
    // With a test target or under the loopback guard the client stays on loopback.
    const bool onLoopback = target || loopbackOnly();
    std::vector<uint32_t> interfaces = onLoopback ? std::vector<uint32_t> {} : multicastInterfaces();
    if (ok)
        ok = onLoopback ? bindTo(fd, 0x7F000001u, 0) : openMulticast(fd, interfaces);
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
        status = MORVAK_NW_ERROR_UNSUCCESSFUL;
        return nullptr;
    }
    std::shared_ptr<DiscoveryClient> client(new DiscoveryClient(type, *service, fd, wakeFd, target));
    client->m_interfaces = std::move(interfaces);
    {
        Morvak::MutexLock lock(client->m_mutex);
        client->m_thread = std::thread([client] { client->run(); });
        client->m_threadId = client->m_thread.get_id();
    }
    status = MORVAK_NW_SUCCESS;
    return client;
}

DiscoveryClient::DiscoveryClient(std::string type, Dns::Name service, int fd, int wakeFd,
                                 std::optional<DiscoveryTarget> target)
    : m_type(std::move(type)), m_service(std::move(service)), m_fd(fd), m_wakeFd(wakeFd), m_target(target)
{
}

DiscoveryClient::~DiscoveryClient()
{
    recordsHeld.fetch_sub(m_recordsPublished, std::memory_order_relaxed);
    if (m_thread.joinable())
        m_thread.detach();
    ::close(m_fd);
    ::close(m_wakeFd);
}

int32_t DiscoveryClient::setCallback(morvak_nw_discovery_callback callback, void* user)
{
    Morvak::MutexLock lock(m_mutex);
    m_callback = callback;
    m_user = callback ? user : nullptr;
    if (callback && !m_started.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    }
    if (!callback && std::this_thread::get_id() != m_threadId)
        while (m_inReport)
            lock.wait(m_idleCv);
    return MORVAK_NW_SUCCESS;
}

void DiscoveryClient::destroy()
{
    bool fromReport;
    {
        Morvak::MutexLock lock(m_mutex);
        m_stop = true;
        fromReport = std::this_thread::get_id() == m_threadId;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    if (fromReport)
        m_thread.detach();
    else if (m_thread.joinable())
        m_thread.join();
}

DiscoveryClient::Clock::duration DiscoveryClient::nextInterval()
{
    if (m_target)
        return scaled(m_target->intervalMs / 1000.0);
    // Continuous querying: 1 s, then doubling, at most one hour between queries.
    const auto interval
        = m_interval == Clock::duration {} ? scaled(1.0) : std::min(m_interval * 2, scaled(3600.0));
    m_interval = interval;
    return interval;
}

void DiscoveryClient::run()
{
    // Nothing is asked before there is someone to report to, so no first sighting is lost.
    while (!m_started && !m_stop) {
        pollfd wake {m_wakeFd, POLLIN, 0};
        ::poll(&wake, 1, -1);
        countWakeUp();
        drainWake();
    }
    auto now = Clock::now();
    auto nextQuery = now;
    if (!m_target) {
        std::minstd_rand random(std::random_device {}());
        nextQuery += scaled(std::uniform_real_distribution<double>(0.020, 0.120)(random));
    }
    std::vector<uint8_t> buffer(9000);
    while (!m_stop) {
        now = Clock::now();
        if (now >= nextQuery) {
            sendQuery({Dns::Question {m_service, Dns::TYPE_PTR, Dns::CLASS_IN}}, knownAnswers(now));
            nextQuery = now + nextInterval();
        }
        evaluate(now);
        auto wake = nextQuery;
        for (const auto& [key, instance] : m_instances)
            wake = std::min(wake, instance.expiry);
        const auto waitMs
            = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(waitMs, 0, 60000)));
        countWakeUp();
        if (ready <= 0 || m_stop)
            continue;
        // The first callback's signal may land after the start loop was passed: read it, or the
        // wake descriptor stays readable and every later poll returns at once.
        if (fds[1].revents & POLLIN)
            drainWake();
        if (fds[0].revents & POLLIN) {
            const ssize_t size = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size > 0)
                onPacket(buffer.data(), static_cast<std::size_t>(size));
        }
    }
}

void DiscoveryClient::drainWake()
{
    uint64_t count;
    [[maybe_unused]] const auto got = ::read(m_wakeFd, &count, sizeof count);
}

std::vector<Dns::Record> DiscoveryClient::knownAnswers(Clock::time_point now) const
{
    // The instances already known with more than half their lifetime left go with a repeated
    // question, so that responders do not send them again; as many as fit the question's packet
    // (a question too large to send would not be asked at all).
    std::vector<Dns::Record> known;
    std::size_t bytes = 12 + wireSize(m_service) + 4;
    for (const auto& [key, instance] : m_instances) {
        if (instance.expiry - now <= instance.lifetime / 2)
            continue;
        const std::size_t size = wireSize(m_service) + 10 + wireSize(instance.name);
        if (bytes + size > QUERY_BYTES_MAX)
            break;
        bytes += size;
        Dns::Record record;
        record.name = m_service;
        record.type = Dns::TYPE_PTR;
        record.ttl = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(instance.expiry - now).count() / timeScale());
        record.target = instance.name;
        known.push_back(std::move(record));
    }
    return known;
}

void DiscoveryClient::sendQuery(std::vector<Dns::Question> questions, std::vector<Dns::Record> knownAnswers)
{
    uint32_t address;
    uint16_t port;
    if (m_target) {
        address = m_target->address;
        port = m_target->port;
    } else {
        address = MDNS_GROUP;
        port = MDNS_PORT;
    }
    if (loopbackOnly() && !isLoopback(address))
        return; // the guard: nothing leaves this machine
    Dns::Message query;
    query.id = m_target ? ++m_queryId : 0;
    query.questions = std::move(questions);
    query.answers = std::move(knownAnswers);
    const auto bytes = Dns::encode(query);
    if (!bytes)
        return;
    const sockaddr_in to = socketAddress(address, port);
    const auto send = [&] {
        ::sendto(m_fd, bytes->data(), bytes->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    };
    if (m_target || m_interfaces.empty()) {
        send();
        return;
    }
    // Out of every interface that carries multicast, each with its own source address: a
    // question sent by the routing table alone may leave with none (0.0.0.0), which responders
    // ignore, or not leave where the only responder is (loopback).
    for (uint32_t interface : m_interfaces) {
        const in_addr outgoing {htonl(interface)};
        if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0)
            send();
    }
}

void DiscoveryClient::onPacket(const uint8_t* bytes, std::size_t size)
{
    const auto message = Dns::decode({bytes, size});
    if (!message || (message->flags & 0x8000) == 0)
        return; // malformed, or a question (ours, looped back, or another querier's)
    const auto now = Clock::now();
    std::vector<const Dns::Record*> records;
    for (const auto* section : {&message->answers, &message->additionals})
        for (const Dns::Record& record : *section)
            records.push_back(&record);

    for (const Dns::Record* record : records) {
        if (record->type != Dns::TYPE_PTR || !Dns::sameName(record->name, m_service)
            || record->target.empty())
            continue;
        const std::string key = lowerText(record->target);
        if (record->ttl == 0) {
            const auto it = m_instances.find(key);
            if (it != m_instances.end())
                forget(it);
            continue;
        }
        Instance& instance = instanceFor(key);
        instance.name = record->target;
        instance.lifetime = lifetimeOf(record->ttl);
        instance.expiry = now + instance.lifetime;
        instance.seenNow = true;
    }
    // The services first, so that a host's addresses are kept when an instance of this very
    // packet names it, whatever the order of the records.
    for (const Dns::Record* record : records) {
        if (record->type == Dns::TYPE_SRV && record->ttl > 0) {
            const auto it = m_instances.find(lowerText(record->name));
            if (it != m_instances.end()) {
                it->second.haveService = true;
                it->second.host = record->target;
                it->second.port = record->port;
            }
        }
    }
    std::set<std::string> named;
    for (const auto& [key, instance] : m_instances)
        if (instance.haveService)
            named.insert(lowerText(instance.host));
    for (const Dns::Record* record : records) {
        if (record->type == Dns::TYPE_A) {
            // Every address of a host is kept, each for its own time to live: answers that come
            // in on different interfaces name different ones, and each names only its own.
            const uint32_t address = static_cast<uint32_t>(record->ipv4[0]) << 24
                | static_cast<uint32_t>(record->ipv4[1]) << 16 | static_cast<uint32_t>(record->ipv4[2]) << 8
                | record->ipv4[3];
            const std::string name = lowerText(record->name);
            if (!named.contains(name))
                continue; // no kept instance is on that host
            if (record->ttl == 0) {
                const auto host = m_hosts.find(name);
                if (host != m_hosts.end())
                    std::erase_if(host->second.addresses,
                                  [&](const Address& a) { return a.address == address; });
                continue;
            }
            std::vector<Address>& addresses = m_hosts[name].addresses;
            const auto known = std::find_if(addresses.begin(), addresses.end(),
                                            [&](const Address& a) { return a.address == address; });
            if (known != addresses.end())
                known->expiry = now + lifetimeOf(record->ttl);
            else if (addresses.size() < HOST_ADDRESSES_MAX)
                addresses.push_back({address, now + lifetimeOf(record->ttl)});
        }
    }

    std::vector<Dns::Question> followUps;
    for (auto& [key, instance] : m_instances) {
        const bool seen = instance.seenNow;
        instance.seenNow = false;
        auto host = instance.haveService ? m_hosts.find(lowerText(instance.host)) : m_hosts.end();
        if (host != m_hosts.end() && host->second.addresses.empty())
            host = m_hosts.end();
        if (host == m_hosts.end()) {
            if (now - instance.lastFollowUp >= scaled(FOLLOW_UP_SECONDS)) {
                instance.lastFollowUp = now;
                if (instance.haveService)
                    followUps.push_back({instance.host, Dns::TYPE_A, Dns::CLASS_IN});
                else
                    followUps.push_back({instance.name, Dns::TYPE_SRV, Dns::CLASS_IN});
            }
            continue;
        }
        if (!instance.reported) {
            instance.reportedAddress = chooseAddress(instance, host->second);
            instance.reported = true;
            instance.reportedPort = instance.port;
            report(instance.reportedAddress, instance.reportedPort, MORVAK_NW_DISCOVERY_FOUND);
        } else if (seen) {
            const std::vector<Address>& addresses = host->second.addresses;
            const uint32_t reportedAddress = instance.reportedAddress;
            const bool announced = std::any_of(addresses.begin(), addresses.end(), [&](const Address& a) {
                return a.address == reportedAddress;
            });
            // Chosen again when the reported address is no longer announced or the port moved,
            // and when one that did not accept a connection has company it had not before.
            if (!announced || instance.port != instance.reportedPort
                || (!instance.confirmed && addresses.size() > instance.addressesTried)) {
                const uint32_t chosen = chooseAddress(instance, host->second);
                if (chosen != instance.reportedAddress || instance.port != instance.reportedPort) {
                    // A move: the server at the old address is gone, one at the new is found.
                    report(instance.reportedAddress, instance.reportedPort, MORVAK_NW_DISCOVERY_GONE);
                    instance.reportedAddress = chosen;
                    instance.reportedPort = instance.port;
                    report(instance.reportedAddress, instance.reportedPort, MORVAK_NW_DISCOVERY_FOUND);
                    continue;
                }
            }
            report(instance.reportedAddress, instance.reportedPort, MORVAK_NW_DISCOVERY_REFRESHED);
        }
    }
    pruneHosts();
    if (!followUps.empty())
        sendQuery(std::move(followUps));
}

DiscoveryClient::Instance& DiscoveryClient::instanceFor(const std::string& key)
{
    if (const auto it = m_instances.find(key); it != m_instances.end())
        return it->second;
    if (m_instances.size() >= INSTANCES_MAX) {
        // The oldest not yet reported goes first: it costs the host nothing listed. When every
        // one was reported, the oldest of them, reported gone.
        auto oldest = m_instances.end();
        for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
            const bool better = oldest == m_instances.end()
                || (oldest->second.reported && !it->second.reported)
                || (oldest->second.reported == it->second.reported
                    && it->second.firstSeen < oldest->second.firstSeen);
            if (better)
                oldest = it;
        }
        forget(oldest);
    }
    Instance& instance = m_instances[key];
    instance.firstSeen = ++m_sightings;
    return instance;
}

void DiscoveryClient::forget(std::map<std::string, Instance>::iterator instance)
{
    if (instance->second.reported)
        report(instance->second.reportedAddress, instance->second.reportedPort, MORVAK_NW_DISCOVERY_GONE);
    m_instances.erase(instance);
}

void DiscoveryClient::pruneHosts()
{
    std::set<std::string> named;
    for (const auto& [key, instance] : m_instances)
        if (instance.haveService)
            named.insert(lowerText(instance.host));
    uint64_t records = m_instances.size();
    for (auto it = m_hosts.begin(); it != m_hosts.end();) {
        if (it->second.addresses.empty() || !named.contains(it->first)) {
            it = m_hosts.erase(it);
        } else {
            records += it->second.addresses.size();
            ++it;
        }
    }
    recordsHeld.fetch_add(records - m_recordsPublished, std::memory_order_relaxed);
    m_recordsPublished = records;
}

void DiscoveryClient::evaluate(Clock::time_point now)
{
    for (auto it = m_instances.begin(); it != m_instances.end();) {
        const auto next = std::next(it);
        if (it->second.expiry <= now)
            forget(it);
        it = next;
    }
    for (auto& [name, host] : m_hosts)
        std::erase_if(host.addresses, [now](const Address& a) { return a.expiry <= now; });
    pruneHosts();
}

uint32_t DiscoveryClient::chooseAddress(Instance& instance, const Host& host)
{
    const std::vector<Address>& addresses = host.addresses;
    instance.addressesTried = addresses.size();
    instance.confirmed = false;
    if (addresses.size() == 1)
        return addresses.front().address;
    std::vector<uint32_t> candidates;
    for (const Address& a : addresses)
        candidates.push_back(a.address);
    if (const auto reached = firstReachable(candidates, instance.port, scaled(PROBE_SECONDS), m_stop)) {
        instance.confirmed = true;
        return *reached;
    }
    const bool current = instance.reported
        && std::find(candidates.begin(), candidates.end(), instance.reportedAddress) != candidates.end();
    return current ? instance.reportedAddress : candidates.front();
}

void DiscoveryClient::report(uint32_t address, uint16_t port, uint32_t state)
{
    Morvak::MutexLock lock(m_mutex);
    if (!m_callback || m_stop)
        return;
    const morvak_nw_discovery_callback callback = m_callback;
    void* const user = m_user;
    m_inReport = true;
    lock.unlock();
    const std::string text = ipv4Text(address);
    const morvak_nw_discovery_client_callback_data data {m_type.c_str(), text.c_str(), port, state};
    callback(user, &data);
    lock.lock();
    m_inReport = false;
    m_idleCv.notify_all();
}

} // namespace MorvakNw
