// A loopback port that drops connection requests, as an address behind a firewall that drops them
// does: a listener with no room in its queue, its one place taken by a connection it never takes.
// A connect to it waits until its own bound.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace NwTest {

class DroppingListener {
public:
    // On 127.0.0.1, or with `everyAddress` on every loopback address (all of 127/8) at one port.
    explicit DroppingListener(bool everyAddress = false)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Completes at once (the queue's one place), never taken: every later request is dropped.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~DroppingListener()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    uint16_t port() const { return m_port; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
};

} // namespace NwTest
