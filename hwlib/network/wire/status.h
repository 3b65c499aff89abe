// Statuses of libmorvak-nw as exceptions: checkStatus throws, for each negative status, an
// exception of its own class; and the exception for a server's error reply to an open request.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Morvak::Network {

// 0 success, negative failures; positive values are intermediate connect reports.
using Status = int32_t;

class Exception : public std::runtime_error {
public:
    Exception(const char* text, int status) : std::runtime_error(text), m_status(status) { }
    int status() const { return m_status; }

private:
    int m_status;
};

#define MORVAK_NETWORK_EXCEPTIONS(X)                                                                         \
    X(ErrorUnknownException, 1, "Error unknown")                                                             \
    X(ErrorInvalidHandleException, 2, "Error invalid handle")                                                \
    X(ErrorNullptrException, 3, "Error NULL pointer")                                                        \
    X(ErrorCallbackNotSetException, 4, "Error callback not set")                                             \
    X(ErrorTimeoutException, 5, "Error timeout")                                                             \
    X(ErrorNameNotResolved, 6, "Error name not resolved")                                                    \
    X(ErrorAsyncConnectFailed, 7, "Error async connect failed")                                              \
    X(ErrorStringLength, 8, "Error string length")                                                           \
    X(ErrorConnectionRefused, 9, "Error connection refused")                                                 \
    X(ErrorTls, 10, "Error tls")                                                                             \
    X(ErrorNotSupported, 11, "Error not supported")                                                          \
    X(ErrorUnsuccessful, 12, "Error unsuccessful")                                                           \
    X(ErrorConnectionAlreadyStarted, 13, "Error connection already started")                                 \
    X(ErrorConnectionNotStarted, 14, "Error connection not started")                                         \
    X(ErrorConnectionAlreadyStopped, 15, "Error connection already stopped")                                 \
    X(ErrorAddressInUse, 16, "Error address already in use")                                                 \
    X(ErrorHostNotFound, 17, "Error host not found (authoritative)")                                         \
    X(ErrorInvalidArgument, 19, "Error invalid argument")

#define MORVAK_NETWORK_DECLARE_EXCEPTION(name, magnitude, text)                                              \
    class name : public Exception {                                                                          \
    public:                                                                                                  \
        name() : Exception(text, -(magnitude)) { }                                                           \
    };
MORVAK_NETWORK_EXCEPTIONS(MORVAK_NETWORK_DECLARE_EXCEPTION)
#undef MORVAK_NETWORK_DECLARE_EXCEPTION

// Returns for 0 and positive statuses; throws the status's class for the 18 known negative ones,
// and a plain std::runtime_error "libmorvak-nw error <status>: <library's text>" for any other.
void checkStatus(Status status);

} // namespace Morvak::Network

namespace Morvak::NVLP {

// A server's error reply to an open request: empty what-text, the reply's error code.
class ErrorException : public std::runtime_error {
public:
    explicit ErrorException(uint16_t errorCode) : std::runtime_error(""), m_errorCode(errorCode) { }
    uint16_t errorCode() const { return m_errorCode; }

private:
    uint16_t m_errorCode;
};

} // namespace Morvak::NVLP
