// INI files of our own: section and key names compare without regard to
// case, keys keep their spaces, every other line of the file (comments,
// blank lines, unknown sections) is kept as it was. Each write goes to the
// file at once, through a temporary file that replaces the old one.
#pragma once

#include "vcl/classes.h"
#include "vcl/sysutils.h"

#include <vector>

namespace vcl {

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class TIniFile : public TObject {
public:
    // Reads the file if it exists; a missing file is an empty one.
    explicit TIniFile(const String& FileName);
    ~TIniFile() override;

    String FileName() const { return fileName_; }

    String ReadString(const String& Section, const String& Ident, const String& Default) const;
    int ReadInteger(const String& Section, const String& Ident, int Default) const;
    bool ReadBool(const String& Section, const String& Ident, bool Default) const;
    // Numbers with the point as decimal separator.
    double ReadFloat(const String& Section, const String& Ident, double Default) const;
    // Throw EIniFileException for names or values that the format cannot
    // hold (line breaks, '=' in a key, ']' in a section) or when the file
    // cannot be written.
    void WriteString(const String& Section, const String& Ident, const String& Value);
    void WriteInteger(const String& Section, const String& Ident, int Value);
    void WriteBool(const String& Section, const String& Ident, bool Value);
    void WriteFloat(const String& Section, const String& Ident, double Value);

    bool SectionExists(const String& Section) const;
    bool ValueExists(const String& Section, const String& Ident) const;
    void ReadSection(const String& Section, TStringList* Strings) const;
    void ReadSections(TStringList* Strings) const;
    void EraseSection(const String& Section);
    void DeleteKey(const String& Section, const String& Ident);
    void UpdateFile();

private:
    struct Line {
        String text;  // the line as it stands in the file
        String key;   // for key lines: the key, trimmed
        String value; // for key lines: the value, trimmed
        bool isKey = false;
    };
    struct Section {
        String header; // "[name]" line as in the file
        String name;
        std::vector<Line> lines;
    };
    const Section* find(const String& name) const;
    Section* find(const String& name);
    void save();

    String fileName_;
    std::vector<Line> preamble_;
    std::vector<Section> sections_;
};

} // namespace vcl
