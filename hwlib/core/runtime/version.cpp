#include "core/runtime/version.h"

#include <ostream>
#include <utility>

namespace Morvak {

Version::Version(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, std::string&& suffix)
    : m_major(major), m_minor(minor), m_release(release), m_build(build), m_suffix(std::move(suffix))
{
    suffix.clear(); // a moved-from string is only "valid"; the caller is promised an empty one
}

uint64_t Version::toUInt64() const
{
    return (uint64_t(m_major) << 48) | (uint64_t(m_minor) << 32) | (uint64_t(m_release) << 16)
        | uint64_t(m_build);
}

std::string Version::toString() const
{
    return std::to_string(m_major) + '.' + std::to_string(m_minor) + '.' + std::to_string(m_release) + '.'
        + std::to_string(m_build) + m_suffix;
}

bool Version::isSatisfiedBy(const Version& actual) const
{
    // Required 2.1.5 accepts 2.1.7 but rejects 2.1.4 and 2.2.0.
    return actual.m_major == m_major && actual.m_minor == m_minor && actual.m_release >= m_release;
}

bool Version::isSet() const
{
    return m_major != 0 || m_minor != 0 || m_release != 0 || m_build != 0 || !m_suffix.empty();
}

int Version::compare(const Version& other) const
{
    const uint16_t mine[] = {m_major, m_minor, m_release};
    const uint16_t theirs[] = {other.m_major, other.m_minor, other.m_release};
    for (int i = 0; i < 3; ++i) {
        if (mine[i] != theirs[i])
            return mine[i] > theirs[i] ? 1 : -1;
    }
    return 0;
}

namespace {
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

Version Version::parse(std::string_view text)
{
    uint16_t groups[4] = {0, 0, 0, 0};
    size_t count = 0;
    size_t pos = 0;
    for (;;) {
        size_t digits = 0;
        unsigned value = 0;
        // Reading stops after a fourth digit, which is enough to reject the group below and keeps
        // value at 9999 or less.
        while (pos < text.size() && isDigit(text[pos]) && digits < 4) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++digits;
            ++pos;
        }
        // Zero digits covers empty text and a trailing or doubled dot, as in "1."; count is
        // already 4 when a fifth group was read.
        if (digits == 0 || digits > 3 || count == 4)
            return {};
        groups[count++] = static_cast<uint16_t>(value);
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    std::string suffix;
    if (pos < text.size()) {
        // "1.2-rc1" arrives here with groups 1, 2, 0, 0 and keeps "-rc1"; a lone "-" at the end is
        // rejected.
        if (text[pos] != '-' || pos + 1 == text.size())
            return {};
        for (size_t i = pos + 1; i < text.size(); ++i)
            if (isSpace(text[i]))
                return {};
        suffix.assign(text.substr(pos));
    }
    return Version(groups[0], groups[1], groups[2], groups[3], std::move(suffix));
}

std::ostream& operator<<(std::ostream& stream, const Version& version)
{
    return stream << version.toString();
}

} // namespace Morvak
