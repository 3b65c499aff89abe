// The frame of the stand-in's TCP transport (layout in morvak_nw.h): header encoding, the header
// check, and an incremental reader that fills a header and then the payload straight into the
// frame's own buffer, whatever pieces the socket hands over. The buffer grows as the payload's
// bytes arrive, never to the length a header merely claims, and the memory that readers hold
// for frames not yet complete can be charged to one shared bound. Payload bytes are never
// zero-filled first: every byte of a buffer is written by the socket before anyone reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace MorvakNw {

constexpr uint32_t FRAME_MAGIC = 0x4B56524Du;
constexpr uint16_t FRAME_VERSION = 1;
constexpr std::size_t FRAME_HEADER_SIZE = 21;
constexpr uint32_t DEFAULT_FRAME_CAP = 256u * 1024u * 1024u;
// The first payload buffer of a frame; each growth doubles it, up to the frame's length. Once a
// quarter of the payload has arrived the buffer takes the whole length at once (a large reply
// then costs a few small copies rather than one per doubling): a buffer never holds more than
// four times the bytes that arrived, or this first size.
constexpr std::size_t FRAME_GROWTH_START = 64u * 1024u;

// An allocator whose resize() leaves new bytes as they are instead of zeroing them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The bytes of a payload.
using PayloadBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

enum class FrameKind : uint8_t { Request = 1, Reply = 2, ErrorReply = 3, Unsolicited = 4 };

struct FrameHeader {
    uint32_t magic = FRAME_MAGIC;
    uint16_t version = FRAME_VERSION;
    FrameKind kind = FrameKind::Request;
    uint16_t command = 0;
    uint32_t requestId = 0;
    int32_t errorCode = 0;
    uint32_t payloadLength = 0;
};

struct Frame {
    FrameHeader header;
    // With `placed`, the bytes of the parts a placer chose went to their destinations, and
    // `payload` holds only the other bytes, in order.
    PayloadBytes payload;
    bool placed = false;
};

// Payload bytes [offset, offset + size) of one frame, received into `destination` instead of the
// frame's own buffer.
struct PayloadPart {
    std::size_t offset = 0;
    std::size_t size = 0;
    uint8_t* destination = nullptr;
};
// At most this many bytes of a placed payload lie outside its parts (they are received into the
// frame's own buffer, taken whole at once).
constexpr std::size_t PLACED_REST_MAX = FRAME_GROWTH_START;
// True when `parts` can place a payload of `length` bytes: in ascending order, disjoint, each of
// at least one byte with a destination, within the length, and at most PLACED_REST_MAX bytes
// outside them.
bool validPlacement(std::span<const PayloadPart> parts, std::size_t length);

// OverBudget is no header fault: the shared bound on incomplete frames refused a growth.
enum class HeaderCheck { Ok, BadMagic, BadVersion, BadKind, TooLong, BadErrorCode, OverBudget };

// Bytes held by the payload buffers of incomplete frames, shared by readers, with a limit and a
// share per peer (a client address on a server, a server on a host). Each reader holds its bytes
// through an account named by its peer. No peer holds more than its share, and when the limit is
// reached the refusal falls on the peer that holds the most: when that is another peer, its
// largest account is taken back (its bytes count as free at once, its owner is told to end its
// frame) and the charge goes on; when it is the charging peer (ties included), the charge fails.
// So one peer, however many connections it opens, cannot keep the others from the budget. A peer
// at its share takes back its own largest account for a charge that leaves the charging account
// holding less; else the charge fails.
class FrameBudget {
public:
    class Account {
    public:
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // False (nothing charged) when refused, or once the account was taken back. `alongside`
        // is held besides `bytes` only until the owner releases it (the old buffer while a grown
        // one takes its bytes): it counts against the limit, not against the peer's share.
        bool charge(std::size_t bytes, std::size_t alongside = 0)
        {
            return m_budget.charge(*this, bytes, alongside);
        }
        void release(std::size_t bytes) { m_budget.release(*this, bytes); }
        // True once the budget took the account's bytes back for another peer's frame.
        bool takenBack() const { return m_takenBack.load(); }
        const std::string& peer() const { return m_peer; }

    private:
        friend class FrameBudget;
        Account(FrameBudget& budget, std::string peer, std::function<void()> onTakenBack)
            : m_budget(budget), m_peer(std::move(peer)), m_onTakenBack(std::move(onTakenBack))
        {
        }
        FrameBudget& m_budget;
        const std::string m_peer;
        const std::function<void()> m_onTakenBack;
        std::size_t m_held = 0; // under the budget's mutex
        std::atomic<bool> m_takenBack {false};
    };

    explicit FrameBudget(std::size_t limit, std::size_t share = SIZE_MAX) : m_limit(limit), m_share(share) { }
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // An account for one reader of `peer`. `onTakenBack` runs (under the budget's lock: it may
    // free the account's buffer and signal, never charge or release) when the account's bytes
    // are taken back; the reader then ends its frame. The bytes count free once it returns, so an
    // owner that frees its buffer in it keeps the budget true to the memory held; one that frees
    // it later on its own thread holds memory beyond the limit until then. The budget outlives
    // its accounts.
    std::unique_ptr<Account> open(std::string peer, std::function<void()> onTakenBack = {});

    std::size_t used() const;
    std::size_t usedBy(const std::string& peer) const;
    std::size_t limit() const;
    void setLimit(std::size_t limit);
    std::size_t share() const;
    void setShare(std::size_t share);

private:
    bool charge(Account& account, std::size_t bytes, std::size_t alongside);
    void release(Account& account, std::size_t bytes);
    void close(Account& account);
    void takeBack(Account& account); // with m_mutex held

    mutable std::mutex m_mutex;
    std::size_t m_limit;
    std::size_t m_share;
    std::size_t m_used = 0;
    std::map<std::string, std::size_t> m_byPeer;
    std::set<Account*> m_accounts;
};

void encodeHeader(const FrameHeader& header, uint8_t (&out)[FRAME_HEADER_SIZE]);
// Decodes and checks; `header` is filled either way (for diagnostics).
HeaderCheck decodeHeader(const uint8_t* bytes, uint32_t cap, FrameHeader& header);
// The whole frame as one byte vector (tests, the peer library).
std::vector<uint8_t> encodeFrame(const FrameHeader& header, std::span<const uint8_t> payload);

class FrameReader {
public:
    enum class Result { NeedMore, FrameReady, Error };
    // Asked once per frame, as soon as its header is read and checked: the parts of its payload
    // to receive straight into other memory, or none. Parts that are not a valid placement for
    // the frame's length are ignored.
    using Placer = std::function<std::span<const PayloadPart>(const FrameHeader&)>;

    // Without a budget account only the cap and the bytes that arrived bound the buffer.
    explicit FrameReader(uint32_t cap, std::unique_ptr<FrameBudget::Account> account = nullptr)
        : m_cap(cap), m_budget(std::move(account))
    {
    }
    ~FrameReader() { uncharge(); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void setPlacer(Placer placer) { m_placer = std::move(placer); }

    // Where the next bytes go: the rest of the header, or the rest of the payload. Never empty
    // unless the reader is in error.
    std::span<uint8_t> want();
    // The next places in order, want() first, as many as fit in `out` (a placed payload is
    // several pieces: its own buffer between the parts); returns how many were written.
    std::size_t wantPieces(std::span<std::span<uint8_t>> out);
    // True while the payload under way is received into a placer's parts.
    bool placing() const { return m_inPayload && !m_parts.empty() && !m_ready; }
    // From now on the parts' bytes still to come are read and dropped instead of written to
    // their destinations; the frame still completes, marked placed.
    void dropParts();
    // `count` bytes were written into the front of want(); count <= want().size(). Error also
    // when the budget refuses the next growth of the payload buffer, or took the frame's bytes
    // back (error() OverBudget).
    Result commit(std::size_t count);
    // After FrameReady: the frame, moved out; the reader starts on the next header.
    Frame take();
    HeaderCheck error() const { return m_error; }

    // The bytes of the payload buffer being filled (0 between frames).
    std::size_t heldBytes() const { return m_frame.payload.size(); }
    // True while a frame has begun and is not complete.
    bool inFrame() const { return m_inPayload || m_filled > 0; }
    // The bytes of the frame under way that arrived (header included).
    std::size_t frameBytes() const { return m_inPayload ? FRAME_HEADER_SIZE + m_filled : m_filled; }
    // The bytes still to come before the reader has more to do than take them: the rest of the
    // header; in a payload, those up to where its buffer takes the whole length, then the rest.
    // A reader that waits for this many at once still grows its buffer at the same points.
    std::size_t bytesBeforeWork() const;

private:
    // The payload buffer's size after the growth that follows `size`.
    std::size_t grownSize(std::size_t size) const;
    // Makes room for the next bytes of the payload: doubles the buffer, or takes the whole length
    // once a quarter of it has arrived.
    bool grow();
    void uncharge();
    // Takes the placer's parts for the frame whose header was just read, when they fit it; false
    // when the budget refused the buffer of the bytes outside them.
    bool place();
    // Placed: the payload bytes from m_filled on have come in, `count` of them.
    void advancePlaced(std::size_t count);
    // The budget refused or took back the frame's buffer: it is given back at once.
    Result fail();

    uint32_t m_cap;
    std::unique_ptr<FrameBudget::Account> m_budget;
    std::size_t m_charged = 0;
    uint32_t m_length = 0; // the payload length the header gives
    uint8_t m_headerBytes[FRAME_HEADER_SIZE] {};
    std::size_t m_filled = 0;
    bool m_inPayload = false;
    bool m_ready = false;
    HeaderCheck m_error = HeaderCheck::Ok;
    Frame m_frame;
    Placer m_placer;
    // The frame under way, placed: its parts, the next part not yet passed, the bytes of its own
    // buffer filled, and where the parts' bytes go once they are dropped.
    std::vector<PayloadPart> m_parts;
    std::size_t m_partIndex = 0;
    std::size_t m_restFilled = 0;
    bool m_dropParts = false;
    PayloadBytes m_dropped;
};

} // namespace MorvakNw
