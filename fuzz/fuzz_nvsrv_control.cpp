// The control-protocol readers of an instrument server: the information reply (0x105), the flag
// replies, the device list (0x207) with its device records, the pushes 0x205, 0x206 and 0x208 and
// the error replies, fed to a live, connected NVSRVServer over a real device list.
//
// The server connects once per input to a loopback listener that answers the opening requests
// with an empty device list; the input's messages are then handed to the control connection's
// event bridge on this thread, one after another, so each input runs the same way every time.
// The network stand-in is compiled into this program, which lets it make error replies and
// unsolicited messages as message handles.
//
// Input: steps of [selector u8][length u16 little-endian][payload], to the end. The selector's
// low nibble picks the command (table below), bit 4 makes it an error reply, bit 5 a closed
// connection event instead of a message.
#include "core/runtime/eventloop.h"
#include "core/runtime/object.h"
#include "devicelist/devicelist.h"
#include "network/server_nvsrv.h"
#include "network/wire/connection.h"

#include "morvak_nw.h"
#include "nw_messages.h"
#include "nw_peer.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::array<uint16_t, 12> COMMANDS {0x101, 0x105, 0x109, 0x10E, 0x205, 0x206,
                                             0x207, 0x208, 0x10B, 0x10C, 0x102, 0x300};

// Accepts every connection and answers the five opening requests; 0x207 with an empty list.
class Greeter {
public:
    Greeter()
        : m_thread([this] {
              while (!m_stop.load()) {
                  auto connection = m_listener.accept(50ms);
                  if (!connection)
                      continue;
                  for (int i = 0; i < 5 && !m_stop.load(); ++i) {
                      const auto request = connection->receive(2000ms);
                      if (!request)
                          break;
                      connection->reply(request->id, request->command);
                  }
                  m_last = connection; // kept open; replaced by the next one
              }
          })
    {
    }
    ~Greeter()
    {
        m_stop = true;
        m_thread.join();
    }
    std::string url() const { return m_listener.url(); }

private:
    MorvakNwPeer::Listener m_listener;
    std::atomic<bool> m_stop {false};
    std::shared_ptr<MorvakNwPeer::PeerConnection> m_last;
    std::thread m_thread;
};

struct World {
    World()
    {
        morvak_nw_init();
        morvak_nw_test_set_loopback_only(1);
        loop.start();
        server = Morvak::makeObject<Morvak::NVSRVServer>(greeter.url(), &list);
    }
    Greeter greeter;
    Morvak::EventLoop loop;
    Morvak::DeviceList list {loop};
    std::shared_ptr<Morvak::NVSRVServer> server;
};

World& world()
{
    // Never destroyed; libFuzzer leaves through exit(), and the stand-in's threads are ended
    // before its own statics go.
    static World* w = [] {
        auto* made = new World;
        std::atexit([] {
            world().server->disconnect(true);
            morvak_nw_fini();
        });
        return made;
    }();
    return *w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    World& w = world();
    if (!w.server->connect(false))
        std::abort(); // the greeter always answers
    std::shared_ptr<Morvak::Network::Connection> connection = w.server->getConnection();
    std::size_t at = 0;
    while (connection && at + 3 <= size) {
        const uint8_t selector = data[at];
        std::size_t length = std::size_t(data[at + 1]) | std::size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        if (selector & 0x20) {
            Morvak::Network::connectionEventThunk(1, 0, connection.get());
        } else {
            const uint16_t command = COMMANDS[(selector & 0x0F) % COMMANDS.size()];
            Morvak::Network::connectionEventThunk(
                0, FuzzNw::makeMessage(command, (selector & 0x10) != 0, data + at, length), connection.get());
        }
        at += length;
        if (w.server->getConnection() != connection)
            break; // disconnected by the input
    }
    connection.reset();
    // Whatever the input left, the entries leave the list with the connection.
    w.server->disconnect(true);
    if (w.server->getStatus() != Morvak::AbstractNVLPServer::DISCONNECTED)
        std::abort();
    return 0;
}
