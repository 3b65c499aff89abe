/*
 * Keeps a whole INI file in memory as the lines before the first section plus a list of sections,
 * each with its header and lines. The constructor parses the file once; reads search that copy,
 * and the methods that change it rewrite the file through save(). Each line keeps its text beside
 * the parsed key and value, so comments, blank lines and unparsed text survive a rewrite. Section
 * and key names match without regard to case or outer blanks. The integer, boolean and float
 * methods convert and go through ReadString() and WriteString().
 */
#include "vcl/inifiles.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vcl {

namespace {
bool sameName(const String& a, const String& b)
{
    return UpperCase(Trim(a)) == UpperCase(Trim(b));
}

void checkText(const String& s, const char* what)
{
    // A line break inside a name or value would split the entry in two on the next load, so it is
    // refused before anything changes.
    if (s.find_first_of("\r\n") != String::npos)
        throw EIniFileException(String("Line break in INI ") + what);
}
} // namespace

TIniFile::TIniFile(const String& FileName) : fileName_(FileName)
{
    std::ifstream in(fileName_, std::ios::binary);
    // A file that cannot be opened leaves an empty object and raises no error.
    if (!in)
        return;
    String text;
    std::vector<Line>* target = &preamble_;
    while (std::getline(in, text)) {
        // Binary mode leaves the CR of a CRLF ending in the text; it is dropped here and save()
        // puts it back.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const String t = Trim(text);
        // Text after the bracket is allowed: "[ Main ] ; note" gets the name Main, while the
        // header keeps the full line.
        if (t.size() >= 2 && t.front() == '[' && t.find(']') != String::npos) {
            Section s;
            s.header = text;
            s.name = Trim(t.substr(1, t.find(']') - 1));
            sections_.push_back(std::move(s));
            // Set again after each push_back, so growth of sections_ cannot leave target pointing
            // into old storage.
            target = &sections_.back().lines;
            continue;
        }
        Line l;
        l.text = text;
        const auto eq = text.find('=');
        // The first '=' splits, so "a=b=c" gives key a and value b=c. A line starting with ';' or
        // '#' stays plain text even when it holds an '='.
        if (eq != String::npos && !t.empty() && t[0] != ';' && t[0] != '#') {
            l.isKey = true;
            l.key = Trim(text.substr(0, eq));
            l.value = Trim(text.substr(eq + 1));
        }
        target->push_back(std::move(l));
    }
}

TIniFile::~TIniFile() = default;

const TIniFile::Section* TIniFile::find(const String& name) const
{
    // With duplicate section names the first one wins; later ones stay in the file but are not
    // searched.
    for (const auto& s : sections_)
        if (sameName(s.name, name))
            return &s;
    return nullptr;
}

TIniFile::Section* TIniFile::find(const String& name)
{
    return const_cast<Section*>(static_cast<const TIniFile*>(this)->find(name));
}

String TIniFile::ReadString(const String& Section, const String& Ident, const String& Default) const
{
    const auto* s = find(Section);
    if (!s)
        return Default;
    for (const auto& l : s->lines) {
        // The first matching key wins when a section holds duplicates.
        if (!l.isKey || !sameName(l.key, Ident))
            continue;
        String v = l.value;
        // A value in matching quotes is read without them.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return Default;
}

int TIniFile::ReadInteger(const String& Section, const String& Ident, int Default) const
{
    return StrToIntDef(ReadString(Section, Ident, ""), Default);
}

bool TIniFile::ReadBool(const String& Section, const String& Ident, bool Default) const
{
    // Text that is not an integer, such as "true", gives Default; a number other than 0 reads as
    // true.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(const String& Section, const String& Ident, double Default) const
{
    double v = 0;
    // Invariant settings, as in WriteFloat(), keep the file readable under a different system
    // locale.
    return TryStrToFloat(ReadString(Section, Ident, ""), v, TFormatSettings::Invariant()) ? v : Default;
}

void TIniFile::WriteString(const String& Section, const String& Ident, const String& Value)
{
    checkText(Section, "section name");
    checkText(Ident, "key");
    checkText(Value, "value");
    // A ']' would end the name early on the next load: "a]b" would come back as a. An '=' in a key
    // would move the split in the same way.
    if (Trim(Section).empty() || Section.find(']') != String::npos)
        throw EIniFileException("Invalid INI section name '" + Section + "'");
    if (Trim(Ident).empty() || Ident.find('=') != String::npos)
        throw EIniFileException("Invalid INI key '" + Ident + "'");
    auto* s = find(Section);
    if (!s) {
        TIniFile::Section n;
        n.name = Trim(Section);
        n.header = "[" + n.name + "]";
        sections_.push_back(std::move(n));
        s = &sections_.back();
    }
    Line nl;
    nl.isKey = true;
    nl.key = Trim(Ident);
    nl.value = Value;
    nl.text = nl.key + "=" + Value;
    bool replaced = false;
    // Replaces the first match, the one ReadString() finds, and leaves its position among the
    // other lines unchanged.
    for (auto& l : s->lines) {
        if (l.isKey && sameName(l.key, Ident)) {
            nl.key = l.key; // keep the spelling already in the file
            nl.text = l.key + "=" + Value;
            l = nl;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // New keys go after the last key line, before trailing blank lines.
        auto pos = s->lines.end();
        while (pos != s->lines.begin() && Trim((pos - 1)->text).empty())
            --pos;
        s->lines.insert(pos, nl);
    }
    // Memory is already changed here. If save() throws, the new value stays readable and goes out
    // with the next save that succeeds.
    save();
}

void TIniFile::WriteInteger(const String& Section, const String& Ident, int Value)
{
    WriteString(Section, Ident, std::to_string(Value));
}
void TIniFile::WriteBool(const String& Section, const String& Ident, bool Value)
{
    WriteString(Section, Ident, Value ? "1" : "0");
}
void TIniFile::WriteFloat(const String& Section, const String& Ident, double Value)
{
    WriteString(Section, Ident, FloatToStr(Value, TFormatSettings::Invariant()));
}

bool TIniFile::SectionExists(const String& Section) const
{
    return find(Section) != nullptr;
}

bool TIniFile::ValueExists(const String& Section, const String& Ident) const
{
    const auto* s = find(Section);
    if (!s)
        return false;
    for (const auto& l : s->lines)
        if (l.isKey && sameName(l.key, Ident))
            return true;
    return false;
}

void TIniFile::ReadSection(const String& Section, TStringList* Strings) const
{
    if (!Strings)
        return;
    Strings->BeginUpdate();
    Strings->Clear();
    if (const auto* s = find(Section))
        for (const auto& l : s->lines)
            if (l.isKey)
                Strings->Add(l.key);
    Strings->EndUpdate();
}

void TIniFile::ReadSections(TStringList* Strings) const
{
    if (!Strings)
        return;
    Strings->BeginUpdate();
    Strings->Clear();
    for (const auto& s : sections_)
        Strings->Add(s.name);
    Strings->EndUpdate();
}

void TIniFile::EraseSection(const String& Section)
{
    bool erased = false;
    // Removes every section of that name, including duplicates that find() does not reach.
    for (auto it = sections_.begin(); it != sections_.end();) {
        if (sameName(it->name, Section)) {
            it = sections_.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    if (erased)
        save();
}

void TIniFile::DeleteKey(const String& Section, const String& Ident)
{
    auto* s = find(Section);
    if (!s)
        return;
    const auto before = s->lines.size();
    // Removes all duplicates of the key; if one stayed, ReadString() would start returning its
    // value.
    s->lines.erase(std::remove_if(s->lines.begin(), s->lines.end(),
                                  [&](const Line& l) { return l.isKey && sameName(l.key, Ident); }),
                   s->lines.end());
    if (s->lines.size() != before)
        save();
}

void TIniFile::UpdateFile()
{
    save();
}

void TIniFile::save()
{
    std::ostringstream out;
    for (const auto& l : preamble_)
        out << l.text << "\r\n";
    for (const auto& s : sections_) {
        out << s.header << "\r\n";
        for (const auto& l : s.lines)
            out << l.text << "\r\n";
    }
    // Write a sibling file and move it over the old one, so that a failed
    // write never leaves a half-written settings file behind.
    const String tmp = fileName_ + ".tmp";
    {
        // The inner block closes the stream before the rename, since some platforms refuse to move
        // an open file.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            throw EIniFileException("Unable to write to " + fileName_);
        f << out.str();
        f.flush();
        if (!f) {
            std::remove(tmp.c_str());
            throw EIniFileException("Unable to write to " + fileName_);
        }
    }
    if (std::rename(tmp.c_str(), fileName_.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw EIniFileException("Unable to write to " + fileName_);
    }
}

} // namespace vcl
