#include "frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace MorvakNw {

namespace {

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

bool FrameBudget::charge(std::size_t bytes)
{
    std::size_t used = m_used.load();
    do {
        if (bytes > m_limit.load() || used > m_limit.load() - bytes)
            return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

void FrameReader::uncharge()
{
    if (m_budget && m_charged)
        m_budget->release(m_charged);
    m_charged = 0;
}

std::size_t FrameReader::grownSize(std::size_t size) const
{
    return size >= m_length / 4 ? m_length
                                : std::min<std::size_t>(m_length, std::max(FRAME_GROWTH_START, 2 * size));
}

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

std::size_t FrameReader::bytesBeforeWork() const
{
    if (m_error != HeaderCheck::Ok || m_ready)
        return 0;
    if (!m_inPayload)
        return FRAME_HEADER_SIZE - m_filled;
    // The growths that follow as the bytes arrive, as grow() makes them.
    std::size_t size = m_frame.payload.size();
    while (size < m_length / 4)
        size = grownSize(size);
    return size - m_filled;
}

std::span<uint8_t> FrameReader::want()
{
    if (m_error != HeaderCheck::Ok || m_ready)
        return {};
    if (!m_inPayload)
        return {m_headerBytes + m_filled, FRAME_HEADER_SIZE - m_filled};
    return {m_frame.payload.data() + m_filled, m_frame.payload.size() - m_filled};
}

FrameReader::Result FrameReader::commit(std::size_t count)
{
    if (m_error != HeaderCheck::Ok)
        return Result::Error;
    m_filled += count;
    if (!m_inPayload) {
        if (m_filled < FRAME_HEADER_SIZE)
            return Result::NeedMore;
        m_error = decodeHeader(m_headerBytes, m_cap, m_frame.header);
        if (m_error != HeaderCheck::Ok)
            return Result::Error;
        // Nothing is allocated for the length a header claims: the buffer grows as bytes come.
        m_length = m_frame.header.payloadLength;
        m_inPayload = true;
        m_filled = 0;
    }
    if (m_filled < m_length) {
        if (m_filled == m_frame.payload.size() && !grow()) {
            m_error = HeaderCheck::OverBudget;
            return Result::Error;
        }
        return Result::NeedMore;
    }
    // Complete: the frame is no longer held for bytes to come.
    uncharge();
    m_ready = true;
    return Result::FrameReady;
}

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
