/*
 * Lets tests written in C script a server's opening replies and run a DNS-SD responder, through
 * functions with C linkage. The greeting is encoded with the C++ record helpers and queued as
 * steps on one connection. The responder lives behind a handle that the caller owns from creation
 * until it is freed.
 */
#include "nvsrv_road_c.h"

#include "nvsrv_records.h"
#include "nw_peer.h"
#include "scripted_server.h"

#include <chrono>
#include <memory>

using namespace Morvak::Testing;
namespace Rec = Morvak::Testing::Nvsrv;

struct nvsrv_responder {
    MorvakNwPeer::DnsSdResponder responder;
};

extern "C" void nvsrv_script_greeting(scripted_server* server, size_t connection, const uint32_t* serials,
                                      const char* const* names, const uint32_t* dates, size_t count,
                                      uint32_t list_delay_ms)
{
    std::vector<Rec::Bytes> records;
    // All three arrays need `count` entries and each name must be non-null, as it becomes a
    // std::string; a count of 0 gives an empty list. Fields not set here keep the record's
    // defaults, such as product id 13.
    for (size_t i = 0; i < count; ++i) {
        Rec::DeviceRecord record;
        record.serialNumber = serials[i];
        record.name = names[i];
        record.shortName = names[i];
        record.calibrationDate = dates[i];
        records.push_back(Rec::deviceRecord(record));
    }
    ScriptedServer& s = server->server;
    s.addStep(connection, ScriptStep::reply(0x105, Rec::serverInformation({})));
    s.addStep(connection, ScriptStep::reply(0x109, {1}));
    s.addStep(connection, ScriptStep::reply(0x10E, {0}));
    s.addStep(connection, ScriptStep::reply(0x101));
    // Only this step is given the delay, so the four replies before it are not held back by it.
    s.addStep(connection,
              ScriptStep::reply(0x207, Rec::deviceList(records), std::chrono::milliseconds(list_delay_ms)));
}

extern "C" nvsrv_responder* nvsrv_responder_new(uint16_t service_port, const char* service_type)
{
    // Held by unique_ptr until release, so an exception from setOptions does not leak it.
    auto responder = std::make_unique<nvsrv_responder>();
    MorvakNwPeer::DnsSdResponder::Options options;
    options.port = service_port;
    options.serviceType = service_type;
    responder->responder.setOptions(options);
    return responder.release();
}

extern "C" void nvsrv_responder_free(nvsrv_responder* responder)
{
    // A null handle is allowed here, unlike in the two getters below, which dereference it.
    delete responder;
}

extern "C" uint16_t nvsrv_responder_port(const nvsrv_responder* responder)
{
    return responder->responder.port();
}

extern "C" int nvsrv_responder_queries(const nvsrv_responder* responder)
{
    return responder->responder.queries();
}
