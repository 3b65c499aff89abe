// The frame of the stand-in's TCP transport (layout in morvak_nw.h): header encoding, the header
// check, and an incremental reader that fills a header and then the payload straight into the
// frame's own buffer, whatever pieces the socket hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace MorvakNw {

constexpr uint32_t FRAME_MAGIC = 0x4B56524Du;
constexpr uint16_t FRAME_VERSION = 1;
constexpr std::size_t FRAME_HEADER_SIZE = 21;
constexpr uint32_t DEFAULT_FRAME_CAP = 256u * 1024u * 1024u;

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
    std::vector<uint8_t> payload;
};

enum class HeaderCheck { Ok, BadMagic, BadVersion, BadKind, TooLong, BadErrorCode };

void encodeHeader(const FrameHeader& header, uint8_t (&out)[FRAME_HEADER_SIZE]);
// Decodes and checks; `header` is filled either way (for diagnostics).
HeaderCheck decodeHeader(const uint8_t* bytes, uint32_t cap, FrameHeader& header);
// The whole frame as one byte vector (tests, the peer library).
std::vector<uint8_t> encodeFrame(const FrameHeader& header, std::span<const uint8_t> payload);

class FrameReader {
public:
    enum class Result { NeedMore, FrameReady, Error };

    explicit FrameReader(uint32_t cap) : m_cap(cap) { }

    // Where the next bytes go: the rest of the header, or the rest of the payload. Never empty
    // unless the reader is in error.
    std::span<uint8_t> want();
    // `count` bytes were written into the front of want(); count <= want().size().
    Result commit(std::size_t count);
    // After FrameReady: the frame, moved out; the reader starts on the next header.
    Frame take();
    HeaderCheck error() const { return m_error; }

private:
    uint32_t m_cap;
    uint8_t m_headerBytes[FRAME_HEADER_SIZE] {};
    std::size_t m_filled = 0;
    bool m_inPayload = false;
    bool m_ready = false;
    HeaderCheck m_error = HeaderCheck::Ok;
    Frame m_frame;
};

} // namespace MorvakNw
