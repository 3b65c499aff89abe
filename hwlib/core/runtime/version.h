// Version numbers of firmware, components and servers: four 16-bit numbers and a free
// text suffix. Travels packed into 64 bits (major in the top 16 bits, build in the
// bottom 16); the suffix travels separately where it travels at all.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Morvak {

class Version {
public:
    // The zero version 0.0.0.0 with no suffix, which stands for "unknown".
    Version() = default;
    // Takes over the suffix; the argument is left empty.
    Version(uint16_t major, uint16_t minor, uint16_t release, uint16_t build, std::string&& suffix = {});

    uint16_t getMajor() const { return m_major; }
    uint16_t getMinor() const { return m_minor; }
    uint16_t getRelease() const { return m_release; }
    uint16_t getBuild() const { return m_build; }
    const std::string& getSuffix() const { return m_suffix; }

    uint64_t toUInt64() const;
    // "1.2.3.4" followed directly by the suffix, e.g. "1.2.3.4-rc1".
    std::string toString() const;

    // This object is the required version: true when actual has the same major and minor
    // and a release at least as high. Build and suffix are not looked at.
    bool isSatisfiedBy(const Version& actual) const;

    // Any number non-zero or a suffix present.
    bool isSet() const;
    // 1, 0 or -1 as this version is higher, equal or lower by major, minor and release
    // (build and suffix ignored).
    int compare(const Version& other) const;

    // One to four groups of one to three digits separated by ".", optionally followed by
    // "-" and at least one character, none of them white space; the "-" belongs to the
    // suffix. Missing groups are 0. Any other text gives the zero version.
    static Version parse(std::string_view text);

private:
    uint16_t m_major = 0;
    uint16_t m_minor = 0;
    uint16_t m_release = 0;
    uint16_t m_build = 0;
    std::string m_suffix;
};

std::ostream& operator<<(std::ostream& stream, const Version& version);

} // namespace Morvak
