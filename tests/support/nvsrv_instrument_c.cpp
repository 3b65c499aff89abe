/*
 * Gives C tests a way to queue a remote instrument's replies on one connection of a scripted
 * server. Each function appends steps whose payloads come from the C++ encoder, so a connection's
 * script is the sequence of calls made for it: the open replies first, then block measurements or
 * a silent start.
 */
#include "nvsrv_instrument_c.h"

#include "nvsrv_instrument_encoder.h"
#include "scripted_server.h"

using namespace Morvak;
using namespace Morvak::Testing;
namespace Enc = Morvak::Testing::Nvsrv;

extern "C" void nvsrv_script_remote_scope(scripted_server* server, size_t connection)
{
    server->server.addStep(connection, ScriptStep::reply(0x102));
    server->server.addStep(connection, ScriptStep::reply(0x400, Enc::scopeInformation({}, Enc::qj6Scope())));
}

extern "C" void nvsrv_script_block(scripted_server* server, size_t connection, uint32_t length,
                                   enum nvsrv_block_reply reply)
{
    ScriptedServer& s = server->server;
    s.addStep(connection, ScriptStep::reply(0x40A));
    s.addStep(connection, ScriptStep::push(0x415, Enc::triggered(false, false, {true, false}, {})));
    s.addStep(connection, ScriptStep::push(0x40E, Enc::channelConfiguration(0, {{}, {}})));
    // Two bytes per sample, widened before doubling; with both bytes 0x80 a sample reads 0x8080 in
    // either byte order.
    auto blob = [](uint32_t samples) { return Enc::Bytes(std::size_t {samples} * 2, 0x80); };
    switch (reply) {
    case NVSRV_BLOCK_WHOLE:
        s.addStep(connection, ScriptStep::reply(0x40D, Enc::samples(length, {blob(length), blob(length)})));
        break;
    case NVSRV_BLOCK_OVERSIZED:
        s.addStep(
            connection,
            ScriptStep::reply(
                0x40D, Enc::samples(length * 4, {blob(length * 4), blob(length * 4), blob(length * 4)})));
        break;
    case NVSRV_BLOCK_MISCOUNTED:
        s.addStep(connection,
                  ScriptStep::reply(0x40D, Enc::samples(length, {blob(length / 2), blob(length / 2)})));
        break;
    case NVSRV_BLOCK_CUT:
        // The cut grows with length but stays below the 4 * length sample bytes from length 14 on:
        // 1040 against 4000 for length 1000.
        s.addStep(
            connection,
            ScriptStep::cutReply(0x40D, Enc::samples(length, {blob(length), blob(length)}), 40 + length));
        break;
    }
}

extern "C" void nvsrv_script_silent_start(scripted_server* server, size_t connection)
{
    server->server.addStep(connection, ScriptStep::silence(0x40A));
}
