/*
 * Converts DNS messages between wire bytes and Message, and handles names as label lists. decode()
 * moves one Reader through the header, the questions and the three record sections; each read
 * starts where the last one stopped, so a single failure empties the whole result. encode()
 * appends the same sequence to one Writer, whose partly written bytes are dropped when a name or
 * record is refused. Numbers are big-endian in both directions. The text helpers at the end check
 * no sizes; those limits are applied when a name is encoded.
 */
#include "dns.h"

#include <algorithm>
#include <cstddef>

namespace MorvakNw::Dns {

namespace {

constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t MAX_LABEL = 63;

// A cursor over bytes it does not own: the input must outlive the reader and the pointers that
// bytes() hands out. Every method leaves m_pos at or below the input size.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : m_bytes(bytes) { }

    bool u8(uint8_t& v)
    {
        if (m_pos + 1 > m_bytes.size())
            return false;
        v = m_bytes[m_pos++];
        return true;
    }
    bool u16(uint16_t& v)
    {
        if (m_pos + 2 > m_bytes.size())
            return false;
        v = static_cast<uint16_t>(m_bytes[m_pos] << 8 | m_bytes[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        uint16_t hi, lo;
        if (!u16(hi) || !u16(lo))
            return false;
        v = static_cast<uint32_t>(hi) << 16 | lo;
        return true;
    }
    bool bytes(std::size_t n, const uint8_t*& p)
    {
        // Compares with what is left rather than adding n to m_pos; the subtraction cannot wrap
        // because m_pos never passes the end.
        if (n > m_bytes.size() - m_pos)
            return false;
        p = m_bytes.data() + m_pos;
        m_pos += n;
        return true;
    }

    // A name at the current position; pointers may only point before the place they stand, so
    // every jump goes strictly backwards and the walk ends.
    bool name(Name& out)
    {
        out.clear();
        std::size_t pos = m_pos;
        std::size_t wire = 1; // the final zero byte
        bool jumped = false;
        for (;;) {
            if (pos >= m_bytes.size())
                return false;
            const uint8_t length = m_bytes[pos];
            if ((length & 0xC0) == 0xC0) {
                if (pos + 1 >= m_bytes.size())
                    return false;
                // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the
                // first byte after the header.
                const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | m_bytes[pos + 1];
                if (target >= pos)
                    return false;
                // Reading resumes after the first pointer, whatever later jumps do, because the
                // name's own bytes in the record end there.
                if (!jumped)
                    m_pos = pos + 2;
                jumped = true;
                pos = target;
                continue;
            }
            // The prefixes 01 and 10 are refused, so a length that gets past here is at most 63
            // and needs no check against MAX_LABEL.
            if ((length & 0xC0) != 0)
                return false;
            if (length == 0) {
                if (!jumped)
                    m_pos = pos + 1;
                return true;
            }
            if (pos + 1 + length > m_bytes.size())
                return false;
            // This limit also ends a walk whose labels lead back to the same pointer. With label
            // "a" at 12 and a pointer to 12 at 14, each round adds 2: 127 rounds reach 255 and the
            // next one is refused.
            wire += 1u + length;
            if (wire > MAX_NAME)
                return false;
            out.emplace_back(reinterpret_cast<const char*>(m_bytes.data() + pos + 1), length);
            pos += 1u + length;
        }
    }

    std::size_t pos() const { return m_pos; }

private:
    std::span<const uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

// Reads one record and leaves the reader at the next. The fields of the known types are read by
// their own structure, and the announced length is compared only afterwards; on failure rec may be
// partly filled.
bool readRecord(Reader& r, Record& rec)
{
    uint16_t length;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.cls) || !r.u32(rec.ttl) || !r.u16(length))
        return false;
    const std::size_t start = r.pos();
    const uint8_t* data;
    switch (rec.type) {
    case TYPE_PTR:
        if (!r.name(rec.target))
            return false;
        break;
    case TYPE_SRV:
        if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target))
            return false;
        break;
    case TYPE_TXT:
        // A length of 0 gives no texts. A text that runs past the record's end stops the loop but
        // fails the final check: with length 4, a first text of 5 bytes ends at start + 6.
        while (r.pos() < start + length) {
            uint8_t n;
            if (!r.u8(n) || !r.bytes(n, data))
                return false;
            rec.texts.emplace_back(reinterpret_cast<const char*>(data), n);
        }
        break;
    case TYPE_A:
        if (length != 4 || !r.bytes(4, data))
            return false;
        std::copy(data, data + 4, rec.ipv4.begin());
        break;
    case TYPE_AAAA:
        if (length != 16 || !r.bytes(16, data))
            return false;
        std::copy(data, data + 16, rec.ipv6.begin());
        break;
    default:
        if (!r.bytes(length, data))
            return false;
        rec.raw.assign(data, data + length);
        break;
    }
    // A compressed target counts only the bytes it takes in the record, since name() leaves the
    // position after the first pointer. Fewer or more bytes than announced would put every later
    // record out of step.
    return r.pos() == start + length;
}

class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v)
    {
        m_out.push_back(static_cast<uint8_t>(v >> 8));
        m_out.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void bytes(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    // Labels are written as they are checked, so a refusal leaves part of the name in the output
    // and the caller must abandon the message.
    bool name(const Name& name)
    {
        std::size_t wire = 1;
        for (const std::string& label : name) {
            if (label.empty() || label.size() > MAX_LABEL)
                return false;
            wire += 1 + label.size();
            if (wire > MAX_NAME)
                return false;
            u8(static_cast<uint8_t>(label.size()));
            bytes(label.data(), label.size());
        }
        u8(0);
        return true;
    }
    bool record(const Record& rec)
    {
        if (!name(rec.name))
            return false;
        u16(rec.type);
        u16(rec.cls);
        u32(rec.ttl);
        // The data length is known only once the data is written, so two zero bytes hold its
        // place. An index is kept, not a pointer, because the vector may move as it grows.
        const std::size_t lengthAt = m_out.size();
        u16(0);
        switch (rec.type) {
        case TYPE_PTR:
            if (!name(rec.target))
                return false;
            break;
        case TYPE_SRV:
            u16(rec.priority);
            u16(rec.weight);
            u16(rec.port);
            if (!name(rec.target))
                return false;
            break;
        case TYPE_TXT:
            for (const std::string& text : rec.texts) {
                if (text.size() > 255)
                    return false;
                u8(static_cast<uint8_t>(text.size()));
                bytes(text.data(), text.size());
            }
            break;
        case TYPE_A:
            bytes(rec.ipv4.data(), 4);
            break;
        case TYPE_AAAA:
            bytes(rec.ipv6.data(), 16);
            break;
        default:
            bytes(rec.raw.data(), rec.raw.size());
            break;
        }
        // The 2 leaves out the length field itself: an A record ends at lengthAt + 6, which gives
        // 4.
        const std::size_t length = m_out.size() - lengthAt - 2;
        if (length > 0xFFFF)
            return false;
        m_out[lengthAt] = static_cast<uint8_t>(length >> 8);
        m_out[lengthAt + 1] = static_cast<uint8_t>(length);
        return true;
    }
    std::vector<uint8_t>& out() { return m_out; }

private:
    std::vector<uint8_t> m_out;
};

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 labels are compared as
// they are.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::optional<Message> decode(std::span<const uint8_t> bytes)
{
    Reader r(bytes);
    Message m;
    uint16_t counts[4];
    if (!r.u16(m.id) || !r.u16(m.flags))
        return std::nullopt;
    for (uint16_t& count : counts)
        if (!r.u16(count))
            return std::nullopt;
    // Every entry takes at least 5 bytes (question) or 11 (record): a forged count cannot make
    // the loops below reserve or run far beyond the input.
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.cls))
            return std::nullopt;
        m.questions.push_back(std::move(q));
    }
    // In wire order: counts[0] belongs to the questions, so section s takes counts[s + 1].
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            if (!readRecord(r, rec))
                return std::nullopt;
            sections[s]->push_back(std::move(rec));
        }
    }
    // Bytes after the last counted record are ignored, not refused.
    return m;
}

std::optional<std::vector<uint8_t>> encode(const Message& m)
{
    // Checked before the casts below, which would otherwise wrap: 65536 entries would be announced
    // as 0.
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF
        || m.additionals.size() > 0xFFFF)
        return std::nullopt;
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<uint16_t>(m.questions.size()));
    w.u16(static_cast<uint16_t>(m.answers.size()));
    w.u16(static_cast<uint16_t>(m.authorities.size()));
    w.u16(static_cast<uint16_t>(m.additionals.size()));
    for (const Question& q : m.questions) {
        if (!w.name(q.name))
            return std::nullopt;
        w.u16(q.type);
        w.u16(q.cls);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const Record& rec : *section)
            if (!w.record(rec))
                return std::nullopt;
    // out() returns a reference, so without the move the whole buffer would be copied.
    return std::move(w.out());
}

Name nameFromText(const std::string& text)
{
    Name name;
    std::string label;
    for (char c : text) {
        if (c == '.') {
            if (!label.empty())
                name.push_back(std::move(label));
            // After the move the string's content is unspecified; clear() makes it empty for the
            // next label.
            label.clear();
        } else {
            label += c;
        }
    }
    if (!label.empty())
        name.push_back(std::move(label));
    return name;
}

// A dot inside a label is not marked: the single label "a.b" prints like the labels "a" and "b",
// so the text cannot always be turned back into the same name.
std::string nameToText(const Name& name)
{
    std::string text;
    for (const std::string& label : name) {
        if (!text.empty())
            text += '.';
        text += label;
    }
    return text;
}

// Compares label by label, so the single label "a.b" differs from the labels "a" and "b" although
// both print alike.
bool sameName(const Name& a, const Name& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size())
            return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (lower(a[i][j]) != lower(b[i][j]))
                return false;
    }
    return true;
}

} // namespace MorvakNw::Dns
