// Helpers of the tests of libmorvak-nw: the library started for one test, connecting and waiting
// for the one report, request messages that delete themselves, and a recorder of events.
#pragma once

#include "eventually.h"
#include "morvak_nw.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NwTest {

using namespace std::chrono_literals;

// Fixture that pairs one init in SetUp with one fini in TearDown. A test that runs the last fini
// itself and then needs the library again has to call init again.
class NwLibrary : public testing::Test {
protected:
    void SetUp() override
    {
        morvak_nw_init();
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_EQ(morvak_nw_test_set_time_scale(1.0), MORVAK_NW_SUCCESS);
    }
    void TearDown() override
    {
        morvak_nw_fini();
        // These settings outlive a test's own calls, so each is put back here; otherwise a time
        // scale of 0.05 or a frame cap of 1024 would carry over into the next test.
        morvak_nw_test_set_time_scale(1.0);
        morvak_nw_test_set_frame_cap(256u * 1024u * 1024u);
        morvak_nw_test_set_frame_budget(uint64_t(1) << 30);
        morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    }
};

// Counts the reports of one connection attempt.
struct ConnectReport {
    // Guards statuses, which the library's callback appends to while the test waits or counts.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> statuses;
    morvak_nw_handle handle = 0;

    static void callback(void* user, int32_t status)
    {
        auto* self = static_cast<ConnectReport*>(user);
        std::lock_guard lock(self->mutex);
        self->statuses.push_back(status);
        // Notified with the lock held: wait() cannot return, and connectTo cannot destroy its
        // local report, before notify_all is done.
        self->cv.notify_all();
    }
    // The first report's status, or 1 when none came within the time.
    int32_t wait(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a report that came before the wait began.
        if (!cv.wait_for(lock, timeout, [this] { return !statuses.empty(); }))
            return 1;
        return statuses.front();
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
};

// Connects and returns the handle, 0 on failure (with a test failure).
inline morvak_nw_handle connectTo(const std::string& url)
{
    ConnectReport report;
    // EXPECT does not stop the function: if the call is refused and no report follows, wait()
    // below still runs its full 10 s and returns 1.
    EXPECT_EQ(
        morvak_nw_client_connect_legacy(url.c_str(), &ConnectReport::callback, &report, &report.handle, 0),
        MORVAK_NW_SUCCESS);
    EXPECT_EQ(report.wait(), MORVAK_NW_SUCCESS);
    return report.handle;
}

// Owns one message handle and deletes it on destruction; handle 0 means nothing to delete.
class Message {
public:
    explicit Message(uint32_t command, std::vector<uint8_t> payload = {})
    {
        EXPECT_EQ(morvak_nw_message_new_request(command, static_cast<uint32_t>(payload.size()),
                                                payload.empty() ? nullptr : payload.data(), &m_handle),
                  MORVAK_NW_SUCCESS);
    }
    struct Adopt { };
    // The tag keeps a handle, itself an integer, from being taken for a command number by the
    // other constructor.
    Message(Adopt, morvak_nw_handle adopted) : m_handle(adopted) { }
    ~Message()
    {
        if (m_handle)
            morvak_nw_message_delete(m_handle);
    }
    // A copy would delete the same handle twice.
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    morvak_nw_handle handle() const { return m_handle; }
    uint32_t command() const
    {
        uint32_t value = 0;
        EXPECT_EQ(morvak_nw_message_command(m_handle, &value), MORVAK_NW_SUCCESS);
        return value;
    }
    std::vector<uint8_t> payload() const
    {
        uint32_t size = 0;
        const void* data = nullptr;
        EXPECT_EQ(morvak_nw_message_data_size(m_handle, &size), MORVAK_NW_SUCCESS);
        EXPECT_EQ(morvak_nw_message_data(m_handle, &data), MORVAK_NW_SUCCESS);
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the bytes, so the result outlives the message, as when payload() is called on a
        // temporary. An empty message may have null data.
        return size ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t> {};
    }

private:
    morvak_nw_handle m_handle = 0;
};

// Records connection events: (event, command, payload); deletes the messages.
struct EventRecorder {
    struct Entry {
        int32_t event;
        uint32_t command;
        std::vector<uint8_t> payload;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> entries;

    static void callback(int32_t event, morvak_nw_handle message, void* user)
    {
        auto* self = static_cast<EventRecorder*>(user);
        // An event without a message, such as a close, keeps command 0 and an empty payload.
        Entry entry {event, 0, {}};
        if (message) {
            // Deletes the message at the end of this block, after its contents are copied and
            // before the lock is taken.
            Message owned(Message::Adopt {}, message);
            entry.command = owned.command();
            entry.payload = owned.payload();
        }
        std::lock_guard lock(self->mutex);
        self->entries.push_back(std::move(entry));
        self->cv.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = Morvak::Testing::HANG_GUARD)
    {
        std::unique_lock lock(mutex);
        // True at n or more entries, so a test that needs exactly n checks the size as well.
        return cv.wait_for(lock, timeout, [&] { return entries.size() >= n; });
    }
    std::vector<Entry> snapshot()
    {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so the caller can read it while further events
        // arrive.
        return entries;
    }
};

using Morvak::Testing::Watchdog;

} // namespace NwTest
