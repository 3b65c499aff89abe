// Small text and file helpers: whole-file reading, trimming, prefix and suffix
// removal, joining and splitting. Stateless free functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Morvak {

// Reads a whole file (binary mode). A file that cannot be opened or read
// throws std::ios_base::failure.
std::string readTextFile(std::string const& path);
std::vector<uint8_t> readBinaryFile(std::string const& path);

// Trimming. The second argument is the set of characters to remove; an empty
// set removes nothing. The in-place forms return their argument.
std::string& trimLeft(std::string& s, char set);
std::string& trimLeft(std::string& s, const char* set);
std::string& trimLeft(std::string& s, std::string const& set);
std::string& trimLeft(std::string& s, std::string_view set);
std::string& trimRight(std::string& s, char set);
std::string& trimRight(std::string& s, const char* set);
std::string& trimRight(std::string& s, std::string const& set);
std::string& trimRight(std::string& s, std::string_view set);
std::string& trim(std::string& s, char set);
std::string& trim(std::string& s, const char* set);
std::string& trim(std::string& s, std::string const& set);
std::string& trim(std::string& s, std::string_view set);

std::string trimmedLeft(std::string const& s, char set);
std::string trimmedLeft(std::string const& s, const char* set);
std::string trimmedLeft(std::string const& s, std::string const& set);
std::string trimmedLeft(std::string const& s, std::string_view set);
std::string trimmedRight(std::string const& s, char set);
std::string trimmedRight(std::string const& s, const char* set);
std::string trimmedRight(std::string const& s, std::string const& set);
std::string trimmedRight(std::string const& s, std::string_view set);
std::string trimmed(std::string const& s, char set);
std::string trimmed(std::string const& s, const char* set);
std::string trimmed(std::string const& s, std::string const& set);
std::string trimmed(std::string const& s, std::string_view set);

// Prefix and suffix removal; an empty prefix or suffix changes nothing.
void removePrefix(std::string& s, std::string const& prefix);
std::string withoutPrefix(std::string const& s, std::string const& prefix);
void removeSuffix(std::string& s, std::string const& suffix);
std::string withoutSuffix(std::string const& s, std::string const& suffix);

// The parts with the separator between them (none after the last).
std::string join(std::vector<std::string> const& parts, char separator);
std::string join(std::vector<std::string> const& parts, std::string_view separator);

// Every delimiter ends a piece, so empty pieces are kept and the text after
// the last delimiter is always a piece: "" gives {""}, "a," gives {"a", ""}.
// The set forms split at any of the characters in the set; an empty set gives
// the whole text as one piece. The string_view forms point into the text.
std::vector<std::string> split(std::string const& text, char delimiter);
std::vector<std::string> split(std::string const& text, std::string_view delimiters);
std::vector<std::string_view> split(std::string_view text, char delimiter);
std::vector<std::string_view> split(std::string_view text, std::string_view delimiters);

} // namespace Morvak
