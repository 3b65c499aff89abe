/*
 * Runs scripted peers for network tests. One accept thread numbers each incoming connection and
 * starts a thread that copies the script for that number, works through its steps and then echoes
 * requests. Frames received on any connection go into one shared record, which tests read or wait
 * on. A single mutex guards the scripts, the record, the connection slots and the stop flag, and
 * one condition variable wakes the waiters. Scripts have to be in place before their connection is
 * accepted, since a running connection works from its copy. The C functions at the end wrap the
 * same server.
 */
#include "scripted_server.h"

#include "scripted_server_c.h"

#include <algorithm>

namespace Morvak::Testing {

using MorvakNwPeer::PeerConnection;
using namespace std::chrono_literals;

namespace {

// Appends the value low byte first, whatever the host's byte order: a uint16_t of 0x0102 becomes
// 02 01. The cast to unsigned lets a negative errorCode shift cleanly, so -1 gives four FF bytes.
template <class T>
void putLE(std::vector<uint8_t>& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i)));
}

// How long a step waits for its request before the script gives up on the connection.
constexpr auto STEP_WAIT = 10s;

} // namespace

ScriptStep ScriptStep::reply(uint16_t command, std::vector<uint8_t> payload, std::chrono::milliseconds delay)
{
    ScriptStep s;
    s.action = Action::Reply;
    s.command = command;
    s.payload = std::move(payload);
    s.delay = delay;
    return s;
}

ScriptStep ScriptStep::replyBehind(uint16_t command, std::vector<Frame> ahead)
{
    // Starts from a plain reply, so the answer behind the pushed frames has an empty payload and
    // no delay.
    ScriptStep s = reply(command);
    s.ahead = std::move(ahead);
    return s;
}

ScriptStep ScriptStep::errorReply(uint16_t command, uint16_t code)
{
    ScriptStep s;
    s.action = Action::ErrorReply;
    s.command = command;
    s.errorCode = code;
    return s;
}

ScriptStep ScriptStep::errorReplyBehind(uint16_t command, uint16_t code, std::vector<Frame> ahead)
{
    ScriptStep s = errorReply(command, code);
    s.ahead = std::move(ahead);
    return s;
}

ScriptStep ScriptStep::cutReply(uint16_t command, std::vector<uint8_t> payload, std::size_t cutAt)
{
    ScriptStep s;
    s.action = Action::CutReply;
    s.command = command;
    s.payload = std::move(payload);
    s.cutAt = cutAt;
    return s;
}

ScriptStep ScriptStep::silence(uint16_t command)
{
    ScriptStep s;
    s.action = Action::Silence;
    s.command = command;
    return s;
}

// Meant to follow a Silence step; with no request left unanswered, only the request that triggers
// this step gets a reply, and the payload given here goes unused.
ScriptStep ScriptStep::lateReply(uint16_t command, std::vector<uint8_t> payload)
{
    ScriptStep s;
    s.action = Action::LateReply;
    s.command = command;
    s.payload = std::move(payload);
    return s;
}

ScriptStep ScriptStep::gather(uint16_t command, std::size_t count)
{
    ScriptStep s;
    s.action = Action::Gather;
    s.command = command;
    s.count = count;
    return s;
}

// Waits for no request: the frame goes out as soon as the script reaches this step and the delay
// has passed.
ScriptStep ScriptStep::push(uint16_t command, std::vector<uint8_t> payload, std::chrono::milliseconds delay)
{
    ScriptStep s;
    s.action = Action::Push;
    s.command = command;
    s.payload = std::move(payload);
    s.delay = delay;
    return s;
}

// The callable runs on the connection's thread, so whatever it captures must stay valid until that
// connection has ended or the server is destroyed.
ScriptStep ScriptStep::flood(std::function<std::vector<uint8_t>(uint64_t)> frames)
{
    ScriptStep s;
    s.action = Action::Flood;
    s.frames = std::move(frames);
    return s;
}

ScriptStep ScriptStep::raw(std::vector<uint8_t> bytes, std::chrono::milliseconds delay)
{
    ScriptStep s;
    s.action = Action::Raw;
    s.payload = std::move(bytes);
    s.delay = delay;
    return s;
}

ScriptStep ScriptStep::close(std::chrono::milliseconds delay)
{
    ScriptStep s;
    s.action = Action::Close;
    s.delay = delay;
    return s;
}

// The header takes 21 bytes (4+2+1+2+4+4+4), followed by the payload. The cut comes last and
// leaves the length field alone: with a 10-byte payload and cutAt 25, the header still announces
// 10 bytes but only 4 follow.
std::vector<uint8_t> RawFrame::bytes() const
{
    std::vector<uint8_t> out;
    putLE(out, magic);
    putLE(out, version);
    out.push_back(kind);
    putLE(out, command);
    putLE(out, requestId);
    putLE(out, errorCode);
    putLE(out, length.value_or(static_cast<uint32_t>(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
    // The min matters because resize would otherwise pad the frame with zeros when cutAt lies
    // beyond its end.
    if (cutAt)
        out.resize(std::min(*cutAt, out.size()));
    return out;
}

ScriptedServer::ScriptedServer()
{
    // Started in the body, once every member the loop uses has been constructed.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The order matters. The accept thread goes first, so that no connection or thread is added and
// nothing else changes m_threads. The connections are closed next, and their threads joined last,
// without the mutex, because each takes it on its way out. A step still sleeping out its delay
// holds up the destruction for that long.
ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_acceptThread.join();
    {
        std::lock_guard lock(m_mutex);
        for (auto& connection : m_connections)
            if (connection)
                connection->close();
    }
    m_cv.notify_all();
    for (auto& [index, thread] : m_threads)
        thread.join();
}

// Replaces the whole script. An empty one still counts as the connection's own, so that connection
// echoes at once instead of taking the default script.
void ScriptedServer::setScript(std::size_t connection, std::vector<ScriptStep> steps)
{
    std::lock_guard lock(m_mutex);
    m_scripts[connection] = std::move(steps);
}

void ScriptedServer::setDefaultScript(std::vector<ScriptStep> steps)
{
    std::lock_guard lock(m_mutex);
    m_defaultScript = std::move(steps);
}

// The first step added gives the connection a script of its own, starting from nothing; the
// default script's steps are not carried over.
void ScriptedServer::addStep(std::size_t connection, ScriptStep step)
{
    std::lock_guard lock(m_mutex);
    m_scripts[connection].push_back(std::move(step));
}

std::vector<ScriptedServer::Arrived> ScriptedServer::arrived() const
{
    std::lock_guard lock(m_mutex);
    return m_arrived;
}

// The count is cumulative, as the record is never emptied: after 3 arrivals, waiting for the next
// frame means asking for 4. Returns false when the timeout passes first.
bool ScriptedServer::waitForArrivals(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_arrived.size() >= n; });
}

std::size_t ScriptedServer::connectionsAccepted() const
{
    std::lock_guard lock(m_mutex);
    // Slots of finished connections are emptied but not removed, so this counts every connection
    // accepted so far and the numbers stay stable.
    return m_connections.size();
}

std::size_t ScriptedServer::threadsHeld() const
{
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

bool ScriptedServer::waitClosedByClient(std::size_t connection, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Indexing creates a false entry for a connection not yet accepted, so a test may start
    // waiting before the client connects.
    return m_cv.wait_for(lock, timeout, [&] { return m_closedByClient[connection]; });
}

// Each pass checks for the stop, joins the threads that have ended, then waits up to 50 ms for a
// client. That short wait bounds how long the destructor waits for this loop and how long an ended
// thread stays unjoined.
void ScriptedServer::acceptLoop()
{
    for (;;) {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            for (const std::size_t index : m_ended) {
                // Moved out under the mutex and joined after it is released, so that tests and
                // other connections are not held up by the join.
                ended.push_back(std::move(m_threads.at(index)));
                m_threads.erase(index);
            }
            m_ended.clear();
        }
        for (auto& thread : ended)
            thread.join(); // it has only to return
        auto connection = m_listener.accept(50ms);
        if (!connection)
            continue;
        // Held until the thread is in m_threads. The new thread needs the same mutex to report its
        // end, so its index cannot reach m_ended before its entry exists and at(index) above finds
        // it.
        std::lock_guard lock(m_mutex);
        const std::size_t index = m_connections.size();
        m_connections.push_back(connection);
        // The closure hands its reference on to serve() by move; a copy left in the closure would
        // keep the connection alive after serve() resets its own.
        m_threads.emplace(
            index, std::thread([this, index, connection]() mutable { serve(index, std::move(connection)); }));
    }
}

// The connection is released before its close is announced, so a test woken by
// waitClosedByClient() finds the slot already emptied. When the outcome is not over, the slot
// keeps its reference although the thread ends.
void ScriptedServer::serve(std::size_t index, std::shared_ptr<PeerConnection> connection)
{
    const Outcome outcome = runConnection(index, *connection);
    if (outcome.over) {
        // Nothing of it is kept: this is the last reference, its descriptor closes with it.
        {
            std::lock_guard lock(m_mutex);
            m_connections[index].reset();
        }
        connection.reset();
    }
    {
        std::lock_guard lock(m_mutex);
        // Once the server is stopping, it closes the connections itself, so an end seen then is
        // not put down to the client.
        if (outcome.markClosed && !m_stop)
            m_closedByClient[index] = true;
        m_ended.push_back(index); // joined by the accept loop, or by the destructor
    }
    m_cv.notify_all();
}

// Called before the request is answered, so a client that has its reply can rely on finding the
// request in arrived().
void ScriptedServer::record(std::size_t index, const PeerConnection::Received& frame)
{
    {
        std::lock_guard lock(m_mutex);
        m_arrived.push_back(
            {index, static_cast<uint8_t>(frame.kind), frame.command, frame.id, frame.payload});
    }
    m_cv.notify_all();
}

ScriptedServer::Outcome ScriptedServer::runConnection(std::size_t index, PeerConnection& connection)
{
    std::vector<ScriptStep> steps;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_scripts.find(index);
        // A copy, so the script runs without the mutex; steps added later do not reach this
        // connection.
        steps = it != m_scripts.end() ? it->second : m_defaultScript;
    }
    const auto stopped = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    // The next request of this connection, recorded; empty when the client closed.
    const auto next = [&]() -> std::optional<PeerConnection::Received> {
        // Waits in slices of 50 ms, at most 200 of them for the 10 s limit, so that a stop or the
        // client's close is noticed early. The echo at the end uses it too, so a connection idle
        // that long ends as well.
        for (auto waited = 0ms; waited < STEP_WAIT && !stopped(); waited += 50ms) {
            if (auto frame = connection.receive(50ms)) {
                record(index, *frame);
                return frame;
            }
            if (connection.ended())
                return std::nullopt;
        }
        return std::nullopt;
    };
    // No request came: the client closed the connection (then it is over), the step's wait ran
    // out, or the server stops.
    const auto noRequest = [&] { return Outcome {connection.end() == PeerConnection::End::Closed, true}; };

    std::optional<PeerConnection::Received> silenced; // the last request a Silence step left
    for (const ScriptStep& step : steps) {
        using A = ScriptStep::Action;
        // These steps act without waiting for a request; one that arrives meanwhile is left for
        // the next step that reads.
        if (step.action == A::Push || step.action == A::Raw || step.action == A::Close) {
            std::this_thread::sleep_for(step.delay);
            if (step.action == A::Push)
                connection.push(step.command, step.payload);
            else if (step.action == A::Raw)
                connection.sendRaw(step.payload);
            else {
                connection.close();
                return {false, false}; // shut down, its descriptor kept until the server stops
            }
            continue;
        }
        if (step.action == A::Flood) {
            // In batches, so that the client's reading, not this thread, sets the pace.
            std::vector<uint8_t> batch;
            // The frame number runs on across batches: 0 to 255 in the first, 256 to 511 in the
            // second. The stop is checked only between batches.
            for (uint64_t n = 0; !stopped();) {
                batch.clear();
                for (int i = 0; i < 256; ++i, ++n) {
                    const std::vector<uint8_t> frame = step.frames(n);
                    batch.insert(batch.end(), frame.begin(), frame.end());
                }
                if (!connection.sendRaw(batch))
                    break;
            }
            return {true, true}; // the client ended it
        }
        if (step.action == A::Gather) {
            std::vector<PeerConnection::Received> gathered;
            while (gathered.size() < step.count) {
                auto frame = next();
                if (!frame)
                    return noRequest();
                gathered.push_back(std::move(*frame));
            }
            // Requests that arrived with ids 1, 2, 3 are answered 3, 2, 1, which shows whether the
            // client matches replies by id and not by order.
            std::reverse(gathered.begin(), gathered.end());
            for (const auto& frame : gathered)
                connection.reply(frame.id, frame.command, frame.payload);
            continue;
        }
        auto frame = next();
        if (!frame)
            return noRequest();
        std::this_thread::sleep_for(step.delay);
        // A mismatch uses up the step: if it expects command 5 and 7 arrives, 7 is refused and the
        // next request meets the next step.
        if (frame->command != step.command) {
            connection.errorReply(frame->id, frame->command, UNEXPECTED_COMMAND);
            continue;
        }
        switch (step.action) {
        case A::Reply:
            for (const auto& [command, payload] : step.ahead)
                connection.push(command, payload);
            connection.reply(frame->id, frame->command, step.payload);
            break;
        case A::ErrorReply:
            for (const auto& [command, payload] : step.ahead)
                connection.push(command, payload);
            connection.errorReply(frame->id, frame->command, step.errorCode);
            break;
        case A::CutReply: {
            RawFrame raw;
            // Marks a reply, since RawFrame defaults to an unsolicited frame; command and id come
            // from the request so that the client can match the fragment to it.
            raw.kind = 2;
            raw.command = frame->command;
            raw.requestId = frame->id;
            raw.payload = step.payload;
            raw.cutAt = step.cutAt;
            connection.sendRaw(raw.bytes());
            connection.close();
            return {false, false}; // shut down, its descriptor kept until the server stops
        }
        case A::LateReply:
            if (silenced)
                connection.reply(silenced->id, silenced->command, step.payload);
            connection.reply(frame->id, frame->command, frame->payload);
            break;
        default: // Silence
            // Only the latest is kept: after two Silence steps in a row, a LateReply answers the
            // second request and the first stays unanswered.
            silenced = std::move(frame);
            break;
        }
    }
    // Echo until the client closes.
    while (auto frame = next())
        connection.reply(frame->id, frame->command, frame->payload);
    return noRequest();
}

} // namespace Morvak::Testing

using Morvak::Testing::ScriptedServer;
using Morvak::Testing::ScriptStep;

namespace {
// Copies the caller's bytes, so the C test may reuse its buffer at once. With size 0 the pointer
// is not read and may be null.
std::vector<uint8_t> bytesOf(const void* payload, uint32_t size)
{
    const auto* p = static_cast<const uint8_t*>(payload);
    return size ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t> {};
}
} // namespace

extern "C" scripted_server* scripted_server_new(void)
{
    // No exception may cross into C, so a failed allocation, listener or thread start becomes a
    // null handle.
    try {
        return new scripted_server;
    } catch (...) {
        return nullptr;
    }
}

// Blocks until the server's threads are joined. A null handle is accepted here, while the other
// functions that take a handle dereference it.
extern "C" void scripted_server_free(scripted_server* server)
{
    delete server;
}

extern "C" uint16_t scripted_server_port(const scripted_server* server)
{
    return server->server.port();
}

extern "C" void scripted_server_add_reply(scripted_server* server, size_t connection, uint16_t command,
                                          const void* payload, uint32_t size)
{
    server->server.addStep(connection, ScriptStep::reply(command, bytesOf(payload, size)));
}

extern "C" void scripted_server_add_error_reply(scripted_server* server, size_t connection, uint16_t command,
                                                uint16_t code)
{
    server->server.addStep(connection, ScriptStep::errorReply(command, code));
}

extern "C" void scripted_server_add_push(scripted_server* server, size_t connection, uint16_t command,
                                         const void* payload, uint32_t size)
{
    server->server.addStep(connection, ScriptStep::push(command, bytesOf(payload, size)));
}

extern "C" void scripted_server_add_close(scripted_server* server, size_t connection)
{
    server->server.addStep(connection, ScriptStep::close());
}

extern "C" size_t scripted_server_arrived_count(const scripted_server* server)
{
    // Counts a snapshot, so more frames may have arrived by the time the caller looks at the
    // number.
    return server->server.arrived().size();
}
