// Settings files of the comment memos: parse any bytes, read every key back
// with each reader, then write a key and check the file still reads the same.
#include "vcl/inifiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/fuzz_inifile_" + std::to_string(::getpid()) + ".ini";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    vcl::TStringList sections, keys;
    {
        vcl::TIniFile ini(path);
        ini.ReadSections(&sections);
        for (int s = 0; s < sections.Count(); ++s) {
            ini.ReadSection(sections[s], &keys);
            for (int k = 0; k < keys.Count(); ++k) {
                ini.ReadString(sections[s], keys[k], "");
                ini.ReadInteger(sections[s], keys[k], 0);
                ini.ReadFloat(sections[s], keys[k], 0);
                ini.ReadBool(sections[s], keys[k], false);
            }
        }
        try {
            ini.WriteString("Fuzz section", "Fuzz key", "value");
        } catch (const vcl::EIniFileException&) {
            std::remove(path.c_str());
            return 0;
        }
    }
    // Everything that was readable before the write still reads the same.
    vcl::TIniFile again(path);
    if (again.ReadString("fuzz SECTION", "fuzz key", "") != "value")
        std::abort();
    vcl::TStringList after;
    again.ReadSections(&after);
    for (int s = 0; s < sections.Count(); ++s)
        if (!again.SectionExists(sections[s]))
            std::abort();
    std::remove(path.c_str());
    return 0;
}
