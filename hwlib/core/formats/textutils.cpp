/*
 * Reads whole files and trims, joins and splits strings. The public overloads are thin: they turn
 * a character, C string or string into a string_view and hand it to one shared helper per task, so
 * a change of behaviour belongs in the helpers of the unnamed namespace. The copying forms
 * duplicate their input and run the in-place form on the duplicate. Splitting is one loop,
 * parameterised by the delimiter test and by whether pieces are owned strings or views.
 */
#include "core/formats/textutils.h"

#include <fstream>
#include <ios>

namespace Morvak {

namespace {

template <typename Container>
Container readWholeFile(std::string const& path)
{
    std::ifstream file;
    // Set before open, so that a failed open throws as well as a failed seek or read.
    file.exceptions(std::ios::failbit | std::ios::badbit);
    // Binary mode keeps the bytes untranslated, so the size found by seeking to the end matches
    // what read delivers.
    file.open(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    // Parentheses select the count-and-fill constructor; braces would prefer the initializer-list
    // one.
    Container content(static_cast<size_t>(size), 0);
    if (size > 0)
        file.read(reinterpret_cast<char*>(content.data()), size);
    return content;
}

std::string& trimLeftView(std::string& s, std::string_view set)
{
    if (set.empty())
        return s;
    const size_t first = s.find_first_not_of(set);
    // No character outside the set means the whole string is removed.
    s.erase(0, first == std::string::npos ? s.size() : first);
    return s;
}

std::string& trimRightView(std::string& s, std::string_view set)
{
    if (set.empty())
        return s;
    const size_t last = s.find_last_not_of(set);
    // Keeps everything up to and including the last character outside the set, or nothing when
    // there is none.
    s.erase(last == std::string::npos ? 0 : last + 1);
    return s;
}

// The view points at the caller's character, hence the reference parameter: a by-value one would
// be gone on return. Callers pass their own parameter, which lives until their helper call ends.
std::string_view oneChar(const char& c)
{
    return std::string_view(&c, 1);
}

std::string_view cString(const char* set)
{
    // Constructing a string_view from a null pointer is undefined, so null becomes the empty set,
    // which trims nothing.
    return set != nullptr ? std::string_view(set) : std::string_view();
}

// Piece decides ownership: std::string copies each part, std::string_view refers to the original
// characters. For "a,,b" the delimiters at 1 and 2 close "a" and "", and the rest from index 3
// gives "b".
template <typename Piece, typename IsDelimiter>
std::vector<Piece> splitWith(std::string_view text, IsDelimiter isDelimiter)
{
    std::vector<Piece> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isDelimiter(text[i])) {
            pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // Runs even when start equals the text size, where substr yields an empty piece rather than
    // throwing.
    pieces.emplace_back(text.substr(start));
    return pieces;
}

template <typename Piece>
std::vector<Piece> splitAtSet(std::string_view text, std::string_view delimiters)
{
    // With an empty set, find never matches and the text stays whole.
    return splitWith<Piece>(text,
                            [delimiters](char c) { return delimiters.find(c) != std::string_view::npos; });
}

template <typename Piece>
std::vector<Piece> splitAtChar(std::string_view text, char delimiter)
{
    return splitWith<Piece>(text, [delimiter](char c) { return c == delimiter; });
}

} // namespace

std::string readTextFile(std::string const& path)
{
    return readWholeFile<std::string>(path);
}

std::vector<uint8_t> readBinaryFile(std::string const& path)
{
    return readWholeFile<std::vector<uint8_t>>(path);
}

std::string& trimLeft(std::string& s, char set)
{
    return trimLeftView(s, oneChar(set));
}
std::string& trimLeft(std::string& s, const char* set)
{
    return trimLeftView(s, cString(set));
}
std::string& trimLeft(std::string& s, std::string const& set)
{
    return trimLeftView(s, set);
}
std::string& trimLeft(std::string& s, std::string_view set)
{
    return trimLeftView(s, set);
}
std::string& trimRight(std::string& s, char set)
{
    return trimRightView(s, oneChar(set));
}
std::string& trimRight(std::string& s, const char* set)
{
    return trimRightView(s, cString(set));
}
std::string& trimRight(std::string& s, std::string const& set)
{
    return trimRightView(s, set);
}
std::string& trimRight(std::string& s, std::string_view set)
{
    return trimRightView(s, set);
}
std::string& trim(std::string& s, char set)
{
    // The right end goes first, so the erase at the front has fewer characters to move.
    return trimLeftView(trimRightView(s, oneChar(set)), oneChar(set));
}
std::string& trim(std::string& s, const char* set)
{
    return trimLeftView(trimRightView(s, cString(set)), cString(set));
}
std::string& trim(std::string& s, std::string const& set)
{
    return trimLeftView(trimRightView(s, set), set);
}
std::string& trim(std::string& s, std::string_view set)
{
    return trimLeftView(trimRightView(s, set), set);
}

std::string trimmedLeft(std::string const& s, char set)
{
    std::string copy = s;
    // trimLeft returns a reference to the local copy, but the return type is a value, so the
    // caller receives its own string.
    return trimLeft(copy, set);
}
std::string trimmedLeft(std::string const& s, const char* set)
{
    std::string copy = s;
    return trimLeft(copy, set);
}
std::string trimmedLeft(std::string const& s, std::string const& set)
{
    std::string copy = s;
    return trimLeft(copy, set);
}
std::string trimmedLeft(std::string const& s, std::string_view set)
{
    std::string copy = s;
    return trimLeft(copy, set);
}
std::string trimmedRight(std::string const& s, char set)
{
    std::string copy = s;
    return trimRight(copy, set);
}
std::string trimmedRight(std::string const& s, const char* set)
{
    std::string copy = s;
    return trimRight(copy, set);
}
std::string trimmedRight(std::string const& s, std::string const& set)
{
    std::string copy = s;
    return trimRight(copy, set);
}
std::string trimmedRight(std::string const& s, std::string_view set)
{
    std::string copy = s;
    return trimRight(copy, set);
}
std::string trimmed(std::string const& s, char set)
{
    std::string copy = s;
    return trim(copy, set);
}
std::string trimmed(std::string const& s, const char* set)
{
    std::string copy = s;
    return trim(copy, set);
}
std::string trimmed(std::string const& s, std::string const& set)
{
    std::string copy = s;
    return trim(copy, set);
}
std::string trimmed(std::string const& s, std::string_view set)
{
    std::string copy = s;
    return trim(copy, set);
}

void removePrefix(std::string& s, std::string const& prefix)
{
    // Removes one occurrence only: "aab" without the prefix "a" is "ab".
    if (!prefix.empty() && s.starts_with(prefix))
        s.erase(0, prefix.size());
}

std::string withoutPrefix(std::string const& s, std::string const& prefix)
{
    std::string copy = s;
    removePrefix(copy, prefix);
    return copy;
}

void removeSuffix(std::string& s, std::string const& suffix)
{
    if (!suffix.empty() && s.ends_with(suffix))
        s.erase(s.size() - suffix.size());
}

std::string withoutSuffix(std::string const& s, std::string const& suffix)
{
    std::string copy = s;
    removeSuffix(copy, suffix);
    return copy;
}

std::string join(std::vector<std::string> const& parts, char separator)
{
    // The view of the separator parameter stays valid for the whole nested call.
    return join(parts, oneChar(separator));
}

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    // Must come before the length computation, where parts.size() - 1 would wrap for an empty
    // list.
    if (parts.empty())
        return {};
    // Exact final length, so the result is allocated once: "a", "b", "c" with a two-character
    // separator need 2 * 2 + 3 = 7.
    size_t length = separator.size() * (parts.size() - 1);
    for (const std::string& part : parts)
        length += part.size();
    std::string result;
    result.reserve(length);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            result.append(separator);
        result.append(parts[i]);
    }
    return result;
}

std::vector<std::string> split(std::string const& text, char delimiter)
{
    // The pieces are copies and stay valid after the text is changed or destroyed.
    return splitAtChar<std::string>(text, delimiter);
}

std::vector<std::string> split(std::string const& text, std::string_view delimiters)
{
    return splitAtSet<std::string>(text, delimiters);
}

std::vector<std::string_view> split(std::string_view text, char delimiter)
{
    // No characters are copied, so the text's storage must outlive the pieces.
    return splitAtChar<std::string_view>(text, delimiter);
}

std::vector<std::string_view> split(std::string_view text, std::string_view delimiters)
{
    return splitAtSet<std::string_view>(text, delimiters);
}

} // namespace Morvak
