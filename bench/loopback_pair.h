// A TCP connection over loopback between two sockets of this process, Nagle off on both: the plain
// baseline of the network benchmarks. Blocking sockets; the reads and writes move whole buffers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

struct LoopbackPair {
    int client = -1;
    int server = -1;

    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener, 1);
        socklen_t length = sizeof sa;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackPair()
    {
        ::close(client);
        ::close(server);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Ends the client's side, so that a thread reading the server's side sees the end.
    void shutDownClient() { ::shutdown(client, SHUT_RDWR); }

    static bool readAll(int fd, uint8_t* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    static bool writeAll(int fd, const uint8_t* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            p += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }
};
