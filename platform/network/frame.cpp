/*
 * Encodes and decodes frames, reads them piecewise from a stream, and accounts for the memory that
 * unfinished ones hold. A caller fills the space that want() or wantPieces() offers, tells
 * commit() how many bytes came, and calls take() once it answers FrameReady. commit() checks the
 * header, then lets the payload buffer grow with the arriving bytes or sends parts of the payload
 * straight to destinations named by a placer. Each buffer growth is first charged to an account of
 * FrameBudget, if the reader has one. The budget, shared by accounts under one mutex, may take
 * back another account's bytes to make room, and that account's reader then fails at its next
 * commit() that still leaves the frame incomplete.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace MorvakNw {

namespace {

// Least significant byte first, whatever the host's order: the 16-bit value 0x0102 becomes 02 01.
// The unsigned cast lets negative values be shifted as plain bits.
template <class T>
void put(uint8_t* out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(value) >> (8 * i));
}

template <class T>
T get(const uint8_t* in)
{
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(in[i]) << (8 * i));
    return static_cast<T>(value);
}

} // namespace

// The fields are packed without padding and end at byte 21. decodeHeader() reads the same offsets,
// so the two must change together.
void encodeHeader(const FrameHeader& header, uint8_t (&out)[FRAME_HEADER_SIZE])
{
    put(out + 0, header.magic);
    put(out + 4, header.version);
    out[6] = static_cast<uint8_t>(header.kind);
    put(out + 7, header.command);
    put(out + 9, header.requestId);
    put(out + 13, header.errorCode);
    put(out + 17, header.payloadLength);
}

// Needs a whole header at bytes. The fields are filled in even when a check fails, so they may be
// used only after Ok; the first failing check decides the result. A payload of exactly cap bytes
// is accepted.
HeaderCheck decodeHeader(const uint8_t* bytes, uint32_t cap, FrameHeader& header)
{
    header.magic = get<uint32_t>(bytes + 0);
    header.version = get<uint16_t>(bytes + 4);
    const uint8_t kind = bytes[6];
    header.kind = static_cast<FrameKind>(kind);
    header.command = get<uint16_t>(bytes + 7);
    header.requestId = get<uint32_t>(bytes + 9);
    header.errorCode = get<int32_t>(bytes + 13);
    header.payloadLength = get<uint32_t>(bytes + 17);
    if (header.magic != FRAME_MAGIC)
        return HeaderCheck::BadMagic;
    if (header.version != FRAME_VERSION)
        return HeaderCheck::BadVersion;
    if (kind < static_cast<uint8_t>(FrameKind::Request)
        || kind > static_cast<uint8_t>(FrameKind::Unsolicited))
        return HeaderCheck::BadKind;
    if (header.payloadLength > cap)
        return HeaderCheck::TooLong;
    if (header.errorCode < 0 || header.errorCode > 0xFFFF)
        return HeaderCheck::BadErrorCode;
    return HeaderCheck::Ok;
}

// header.payloadLength is written as given, so the caller must set it to payload.size() or the
// receiver loses the frame boundary.
std::vector<uint8_t> encodeFrame(const FrameHeader& header, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> out(FRAME_HEADER_SIZE + payload.size());
    uint8_t head[FRAME_HEADER_SIZE];
    encodeHeader(header, head);
    std::memcpy(out.data(), head, FRAME_HEADER_SIZE);
    if (!payload.empty())
        std::memcpy(out.data() + FRAME_HEADER_SIZE, payload.data(), payload.size());
    return out;
}

// Returns whatever is still held, so an account dropped in mid-frame leaves nothing counted. The
// budget must outlive its accounts.
FrameBudget::Account::~Account()
{
    m_budget.close(*this);
}

std::unique_ptr<FrameBudget::Account> FrameBudget::open(std::string peer, std::function<void()> onTakenBack)
{
    std::unique_ptr<Account> account(new Account(*this, std::move(peer), std::move(onTakenBack)));
    std::lock_guard lock(m_mutex);
    m_accounts.insert(account.get());
    return account;
}

// Keeps the rule that all the accounting shares: m_used is the sum of all m_held, m_byPeer has the
// same sum for each peer, and a peer that holds nothing has no entry.
void FrameBudget::close(Account& account)
{
    std::lock_guard lock(m_mutex);
    if (account.m_held) {
        m_used -= account.m_held;
        auto peer = m_byPeer.find(account.m_peer);
        if ((peer->second -= account.m_held) == 0)
            m_byPeer.erase(peer);
        account.m_held = 0;
    }
    m_accounts.erase(&account);
}

// Called with m_mutex held. The callback runs under that lock, on the charging caller's thread, so
// it must not wait for another thread that needs the budget. Only the count is freed here; the
// buffer goes when its reader fails or finishes.
void FrameBudget::takeBack(Account& account)
{
    m_used -= account.m_held;
    auto peer = m_byPeer.find(account.m_peer);
    if ((peer->second -= account.m_held) == 0)
        m_byPeer.erase(peer);
    account.m_held = 0;
    account.m_takenBack = true;
    if (account.m_onTakenBack)
        account.m_onTakenBack();
}

// Charges bytes + alongside to the account, or returns false and charges nothing. The share is
// tested against bytes alone, the total limit against both, and both are then held by the account.
bool FrameBudget::charge(Account& account, std::size_t bytes, std::size_t alongside)
{
    std::lock_guard lock(m_mutex);
    if (account.m_takenBack)
        return false;
    // These tests also keep the subtractions below from wrapping: bytes is at most m_share, and
    // bytes + alongside at most m_limit.
    if (bytes > m_share || bytes > m_limit || alongside > m_limit - bytes)
        return false;
    const auto heldBy = [this](const std::string& peer) {
        const auto it = m_byPeer.find(peer);
        return it == m_byPeer.end() ? std::size_t(0) : it->second;
    };
    std::size_t ownHeld = heldBy(account.m_peer);
    while (ownHeld > m_share - bytes) {
        // At its share: the peer's own largest frame gives way to a smaller one, so that one
        // large holder among a peer's connections (one client address is many clients behind a
        // NAT, or every local one) cannot keep its small requests out.
        Account* victim = nullptr;
        for (Account* candidate : m_accounts)
            if (candidate != &account && candidate->m_peer == account.m_peer
                && (!victim || candidate->m_held > victim->m_held))
                victim = candidate;
        // The victim must hold more than this account would afterwards. With a share of 100, an
        // account holding 10 that asks for 30 displaces a sibling holding 70, since 70 > 40; a
        // sibling holding 40 would stay.
        if (!victim || victim->m_held <= account.m_held + bytes)
            return false;
        takeBack(*victim);
        ownHeld = heldBy(account.m_peer);
    }
    const std::size_t all = bytes + alongside;
    // With a limit of 100, peer A at 60 and B at 35, a charge of 10 by B finds 95 > 90. B would
    // reach 45, less than A's 60, so A's largest account is taken back. Each round frees a
    // non-empty account, so the loop ends.
    while (m_used > m_limit - all) {
        // The peer holding the most, this charge counted; on a tie the charging peer is refused.
        const std::string* biggest = &account.m_peer;
        std::size_t most = ownHeld + all;
        for (const auto& [peer, held] : m_byPeer)
            if (held > most) {
                most = held;
                // Points at a key of m_byPeer, which takeBack() may erase, so it is chosen anew in
                // each round.
                biggest = &peer;
            }
        if (*biggest == account.m_peer)
            return false;
        Account* victim = nullptr;
        for (Account* candidate : m_accounts)
            if (candidate->m_peer == *biggest && (!victim || candidate->m_held > victim->m_held))
                victim = candidate;
        if (!victim || victim->m_held == 0)
            return false;
        takeBack(*victim);
    }
    m_used += all;
    m_byPeer[account.m_peer] += all;
    account.m_held += all;
    return true;
}

void FrameBudget::release(Account& account, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // Bytes taken back were counted free then.
    bytes = std::min(bytes, account.m_held);
    if (bytes == 0)
        return;
    m_used -= bytes;
    auto peer = m_byPeer.find(account.m_peer);
    if ((peer->second -= bytes) == 0)
        m_byPeer.erase(peer);
    account.m_held -= bytes;
}

std::size_t FrameBudget::used() const
{
    std::lock_guard lock(m_mutex);
    return m_used;
}

std::size_t FrameBudget::usedBy(const std::string& peer) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_byPeer.find(peer);
    return it == m_byPeer.end() ? 0 : it->second;
}

std::size_t FrameBudget::limit() const
{
    std::lock_guard lock(m_mutex);
    return m_limit;
}

// Lowering the limit takes nothing back by itself; the next charge that does not fit does so or is
// refused.
void FrameBudget::setLimit(std::size_t limit)
{
    std::lock_guard lock(m_mutex);
    m_limit = limit;
}

std::size_t FrameBudget::share() const
{
    std::lock_guard lock(m_mutex);
    return m_share;
}

void FrameBudget::setShare(std::size_t share)
{
    std::lock_guard lock(m_mutex);
    m_share = share;
}

void FrameReader::uncharge()
{
    if (m_budget && m_charged)
        m_budget->release(m_charged);
    m_charged = 0;
}

// Doubles the buffer until a quarter of the payload is there, then takes the whole length: 300 of
// 1000 bytes goes to 1000, since 300 >= 250. A length below 4 is taken whole at once.
std::size_t FrameReader::grownSize(std::size_t size) const
{
    return size >= m_length / 4 ? m_length
                                : std::min<std::size_t>(m_length, std::max(FRAME_GROWTH_START, 2 * size));
}

// Called when the buffer is full and the payload is not complete. The charge comes before the
// allocation, so a refusal leaves buffer and count unchanged.
bool FrameReader::grow()
{
    const std::size_t size = m_frame.payload.size();
    const std::size_t next = grownSize(size);
    if (m_budget) {
        if (!m_budget->charge(next - size))
            return false;
        m_charged += next - size;
    }
    // Exactly `next` (the budget was charged for it, not for what the vector would choose), and
    // the bytes so far moved with one memcpy rather than the vector's byte-wise relocation.
    PayloadBytes bigger;
    bigger.reserve(next);
    bigger.resize(next);
    if (size)
        std::memcpy(bigger.data(), m_frame.payload.data(), size);
    m_frame.payload = std::move(bigger);
    return true;
}

// How many bytes can still come before the header is complete, the buffer must grow to its full
// length, or the payload ends. Smaller growths are passed over. With 120 bytes in a buffer of 300
// for a payload of 1000 it is 180.
std::size_t FrameReader::bytesBeforeWork() const
{
    if (m_error != HeaderCheck::Ok || m_ready)
        return 0;
    if (!m_inPayload)
        return FRAME_HEADER_SIZE - m_filled;
    // A placed payload has no buffer to grow.
    if (!m_parts.empty())
        return m_length - m_filled;
    // The growths that follow as the bytes arrive, as grow() makes them.
    std::size_t size = m_frame.payload.size();
    while (size < m_length / 4)
        size = grownSize(size);
    return size - m_filled;
}

std::span<uint8_t> FrameReader::want()
{
    std::span<uint8_t> first;
    wantPieces({&first, 1});
    return first;
}

// Offers the next free space in stream order, without changing any state: only commit() moves the
// position, so asking twice gives the same pieces. The count is 0 after an error or while a
// finished frame waits for take().
std::size_t FrameReader::wantPieces(std::span<std::span<uint8_t>> out)
{
    if (m_error != HeaderCheck::Ok || m_ready || out.empty())
        return 0;
    if (!m_inPayload) {
        out[0] = {m_headerBytes + m_filled, FRAME_HEADER_SIZE - m_filled};
        return 1;
    }
    if (m_parts.empty()) {
        out[0] = {m_frame.payload.data() + m_filled, m_frame.payload.size() - m_filled};
        return 1;
    }
    std::size_t n = 0;
    std::size_t at = m_filled;
    std::size_t rest = m_restFilled;
    // For a length of 100 with one part of 60 at offset 20, the pieces are 20 bytes of the payload
    // buffer, 60 at the destination, then 20 more of the buffer from its byte 20. Adjacent parts
    // give no empty piece between them.
    for (std::size_t i = m_partIndex; n < out.size() && at < m_length;) {
        if (i < m_parts.size() && at >= m_parts[i].offset) {
            const std::size_t end = m_parts[i].offset + m_parts[i].size;
            if (m_dropParts) {
                // Dropped bytes share one scratch buffer; a part larger than it ends the list.
                const std::size_t size = std::min(end - at, m_dropped.size());
                out[n++] = {m_dropped.data(), size};
                if (at + size < end)
                    break;
            } else {
                out[n++] = {m_parts[i].destination + (at - m_parts[i].offset), end - at};
            }
            at = end;
            ++i;
        } else {
            const std::size_t end = i < m_parts.size() ? m_parts[i].offset : m_length;
            out[n++] = {m_frame.payload.data() + rest, end - at};
            rest += end - at;
            at = end;
        }
    }
    return n;
}

// The remaining part bytes are still read and counted, so the stream stays at the frame boundary,
// but they land in a scratch buffer. Pieces obtained earlier still point at the destinations and
// must be asked for again.
void FrameReader::dropParts()
{
    if (!placing() || m_dropParts)
        return;
    m_dropParts = true;
    m_dropped.resize(FRAME_GROWTH_START);
}

// Parts must be non-empty, in ascending order, without overlap and inside the payload; they may
// touch. That makes inParts at most length, so the last subtraction cannot wrap.
bool validPlacement(std::span<const PayloadPart> parts, std::size_t length)
{
    std::size_t at = 0;
    std::size_t inParts = 0;
    for (const PayloadPart& part : parts) {
        if (part.size == 0 || !part.destination || part.offset < at || part.offset > length
            || part.size > length - part.offset)
            return false;
        at = part.offset + part.size;
        inParts += part.size;
    }
    return length - inParts <= PLACED_REST_MAX;
}

// Returns false only when the budget refuses. Without a usable placement the payload takes the
// ordinary growing buffer. Bytes that go to the destinations are not charged, only the rest.
bool FrameReader::place()
{
    m_parts.clear();
    m_partIndex = 0;
    m_restFilled = 0;
    m_dropParts = false;
    if (!m_placer || m_length == 0)
        return true;
    const std::span<const PayloadPart> parts = m_placer(m_frame.header);
    if (parts.empty() || !validPlacement(parts, m_length))
        return true;
    std::size_t rest = m_length;
    for (const PayloadPart& part : parts)
        rest -= part.size;
    // The bytes outside the parts are few and bounded: their buffer is taken whole.
    if (m_budget) {
        if (!m_budget->charge(rest))
            return false;
        m_charged += rest;
    }
    m_frame.payload.resize(rest);
    m_frame.placed = true;
    // Copied, because the placer's span is not relied on after this call.
    m_parts.assign(parts.begin(), parts.end());
    return true;
}

// Splits the count at part borders. With a part of 60 at offset 20, going from 10 to 90 adds 10 to
// m_restFilled, finishes the part, then adds 10 more. It starts from m_filled, so it must run
// before commit() raises that.
void FrameReader::advancePlaced(std::size_t count)
{
    std::size_t at = m_filled;
    const std::size_t to = m_filled + count;
    while (at < to) {
        const bool inPart = m_partIndex < m_parts.size() && at >= m_parts[m_partIndex].offset;
        const std::size_t end = inPart
            ? m_parts[m_partIndex].offset + m_parts[m_partIndex].size
            : (m_partIndex < m_parts.size() ? m_parts[m_partIndex].offset : m_length);
        const std::size_t step = std::min(end, to) - at;
        if (inPart) {
            if (at + step == end)
                ++m_partIndex;
        } else {
            m_restFilled += step;
        }
        at += step;
    }
}

// count must not exceed the space offered. A header with payload length 0 completes the frame at
// once.
FrameReader::Result FrameReader::commit(std::size_t count)
{
    if (m_error != HeaderCheck::Ok)
        return Result::Error;
    if (!m_inPayload) {
        // A header read never reaches into the payload (want() stops at its end).
        m_filled += count;
        if (m_filled < FRAME_HEADER_SIZE)
            return Result::NeedMore;
        m_error = decodeHeader(m_headerBytes, m_cap, m_frame.header);
        if (m_error != HeaderCheck::Ok)
            return Result::Error;
        // Nothing is allocated for the length a header claims: the buffer grows as bytes come.
        m_length = m_frame.header.payloadLength;
        m_inPayload = true;
        m_filled = 0;
        if (!place())
            return fail();
    } else {
        if (!m_parts.empty())
            advancePlaced(count);
        m_filled += count;
    }
    if (m_filled < m_length) {
        // grow() runs only when an unplaced buffer is full, so the next want() has space to offer.
        // A take-back ends the frame even where there is room.
        const bool room = !m_parts.empty() || m_filled < m_frame.payload.size() || grow();
        if ((m_budget && m_budget->takenBack()) || !room)
            return fail();
        return Result::NeedMore;
    }
    // Complete: the frame is no longer held for bytes to come.
    uncharge();
    m_parts.clear();
    m_ready = true;
    return Result::FrameReady;
}

// The error stays set, so later commits return Error and no more space is offered.
FrameReader::Result FrameReader::fail()
{
    m_error = HeaderCheck::OverBudget;
    m_frame.payload = {}; // given back now, not when the reader goes
    m_parts.clear();
    uncharge();
    return Result::Error;
}

// Call only after FrameReady: by then the charge is released and the parts are cleared. The fresh
// Frame and zeroed positions make the next byte the start of a new header.
Frame FrameReader::take()
{
    Frame frame = std::move(m_frame);
    m_frame = Frame {};
    m_ready = false;
    m_inPayload = false;
    m_filled = 0;
    m_length = 0;
    return frame;
}

} // namespace MorvakNw
