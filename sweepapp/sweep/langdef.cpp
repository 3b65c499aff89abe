/*
 * Keeps the application's texts in two global tables, one of messages and one of hints, and
 * rewrites both whenever a language is chosen. Each language function hands its numbered texts to
 * one shared helper, which empties the tables before filling them, so they hold one language at a
 * time. English is loaded during static initialisation, and the regional settings can replace it
 * later. The save dialog's translations are read out of the message table, so they follow
 * whichever language was loaded last and have to be fetched again after a change.
 */
#include "langdef.h"

#include "vcl/winapi.h"

#include <initializer_list>
#include <utility>

namespace quibrel {

// Both tables have to stay defined above englishAtStart: objects in one source file are
// initialised in the order of their definition, and that constant's initialiser already writes to
// them. Static initialisers in other source files have no such order guarantee and should not
// count on finding texts here.
std::array<std::string, kMessageCount> MessageStrings;
// Has 15 slots, 0 to 14. Neither language fills 9 or 14, so those two read as empty strings.
std::array<std::string, kHintCount> HintStrings;

namespace {

using Entries = std::initializer_list<std::pair<int, const char*>>;

// Replaces the contents of both tables. The texts are copied into the strings, so the lists need
// to live only as long as the call. There is no lock, and a reference into a table shows the new
// language afterwards, while a copy taken earlier keeps the old text.
void fill(Entries messages, Entries hints)
{
    // Clearing first means that a number missing from the new list reads as empty instead of
    // keeping the text of the previous language. Numbers absent from both lists, such as 10 or 16
    // to 20, stay empty this way.
    MessageStrings.fill({});
    HintStrings.fill({});
    // The bounds check of at() turns a wrong number into an exception: with kMessageCount at 108
    // the highest valid entry is 107, and a negative number becomes a huge index after the cast
    // and is refused too. Adding entry 108 therefore means raising the count to 109 first. For the
    // English list such an exception would already end the program during static initialisation.
    // If a number is listed twice, the later text wins.
    for (const auto& [n, text] : messages)
        MessageStrings.at(static_cast<std::size_t>(n)) = text;
    // The same rules hold here against kHintCount, but the numbering starts at 0.
    for (const auto& [n, text] : hints)
        HintStrings.at(static_cast<std::size_t>(n)) = text;
}

// Texts that read the same in both languages.
constexpr const char* kNotice = "Quibrel, the automatic Bode diagram generator for Morvak instruments";
// Both languages take entry 82 from this constant, so a change here reaches both.
constexpr const char* kWebsite = "www.morvak.example";

} // namespace

// Can be called again at any time, since the helper starts from empty tables. It also runs once
// before main through englishAtStart, so it must not depend on anything that is set up later.
void LangDefEnglish()
{
    // The numbers are the contract with the callers: CheckInputs returns them for failed checks,
    // and DialogTexts looks up 3 to 6 and 32 to 52 directly. The limits in entries 11, 12 and 14
    // are written out as text, so changing a range in CheckInputs means changing these entries in
    // both languages.
    fill(
        {
            {1, "Hardware not found"},
            {2, "Instrument removed"},
            {3, "&Open"},
            {4, "Drive"},
            {5, "Computer"},
            {6, "New Folder"},
            {7, "Error in syntax minimum frequency. Enter value as 1234,56"},
            {8, "Error in syntax maximum frequency. Enter value as 1234,56"},
            {9, "Error in syntax generator amplitude. Enter value as 1234,56"},
            {11, "The frequency Fmin must be between 0,01 Hz and 1 MHz"},
            {12, "The frequency Fmax must be between 0,01 Hz and 30 MHz"},
            {13, "The frequency Fmax must be larger than the frequency Fmin"},
            {14, "The generator amplitude must be between 0 and 12 V"},
            {15, "The sweep size must be a whole number between 2 and 99999"},
            {21, "V"},
            {22, "Hz"},
            {23, "kHz"},
            {24, "MHz"},
            {25, "dB"},
            {26, "pi rad"},
            {27, "\u00b0"},
            {28, "points"},
            {29, "Save As"},
            {30, " already exists.\nDo you want to replace it?"},
            {31, "Confirm Save As"},
            {32, "Yes"},
            {33, "No"},
            {34, "Look in:"},
            {35, "File &name:"},
            {36, "Files of type:"},
            {37, "&Save"},
            {38, "Back"},
            {39, "Forward"},
            {40, "Parent Directory"},
            {41, "Create New Folder"},
            {42, "List View"},
            {43, "Detail View"},
            {44, "&Rename"},
            {45, "&Delete"},
            {46, "Show &hidden files"},
            {47, "&New Folder"},
            {48, "Name"},
            {49, "Size"},
            {50, "Type"},
            {51, "Date Modified"},
            {52, "Folder"},
            {53, "Fmin"},
            {54, "Fmax"},
            {55, "Sweep size"},
            {56, "Comma Separated Values"},
            {59, "Amplitude"},
            {63, "Gain logarithmic"},
            {64, "Phase in rad"},
            {65, "Timed out..."},
            {66, "Sweep ready"},
            {67, "Generator frequency: "},
            {68, "Sampling frequency: "},
            {69, "Uin: "},
            {70, "Uout: "},
            {71, "Gain: "},
            {72, "Phase: "},
            {78, "Automatic Bode diagram generator"},
            {79, "version "},
            {80, kNotice},
            {81, "website: "},
            {82, kWebsite},
            {83, "Freq Left Gain"},
            {84, "Freq Right Gain"},
            {85, "Gain at Freq Left"},
            {86, "Gain at Freq Right"},
            {87, "Freq Right-Left Gain"},
            {88, "Gain Top"},
            {89, "Gain Bottom"},
            {90, "Gain Top - Bottom"},
            {91, "Freq Left Phase"},
            {92, "Freq Right Phase"},
            {93, "Phase at Freq Left"},
            {94, "Phase at Freq Right"},
            {95, "Freq Right-Left Phase"},
            {96, "Phase Top"},
            {97, "Phase Bottom"},
            {98, "Phase Top - Bottom"},
            {99, "Freq Left"},
            {100, "Freq Right"},
            {101, "Freq Right-Left"},
            {102, "Select instrument"},
            {103, "Available instruments"},
            {104, "OK"},
            {105, "Cancel"},
            {106, "%1 of %2 points stored"},
            {107, "Sweep stopped: %1 points not measured, more than the %2 a sweep may lose"},
        },
        {
            {0, "Minimum frequency|Set the minimum sweep frequency"},
            {1, "Maximum frequency|Set the maximum sweep frequency"},
            {2, "Amplitude|Set the generator amplitude in volts"},
            {3, "Sweep length|Set the sweep length in points"},
            {4, "Frequency axis type|Set the frequency axis linear or logaritmic"},
            {5, "Interpolation|Set the interpolation on or off"},
            {6, "Start|Start the sweep"},
            {7, "Pause|Pause the sweep"},
            {8, "Stop|Stop the sweep"},
            {10, "Show cursors|Show cursors and cursor readout"},
            {11, "Lock cursors|Lock the Gain and Phase vertical cursors"},
            {12, "Set windows|Select the visible graphs and style"},
            {13, "Save|Save the current bode plot to a CSV file"},
        });
}

// Overwrites whatever language was loaded before, including the English from static
// initialisation.
void LangDefDutch()
{
    // Uses the same set of numbers as the English lists; an entry added to only one of them would
    // be blank in the other language. Keep the %1 and %2 of entries 106 and 107 and the bar
    // between caption and long hint when editing a translation.
    fill(
        {
            {1, "Hardware niet gevonden"},
            {2, "Instrument verwijderd"},
            {3, "&Openen"},
            {4, "Station"},
            {5, "Computer"},
            {6, "Nieuwe map"},
            {7, "Fout in syntaxis minimum frequentie. Vul waarde in als 1234,56"},
            {8, "Fout in syntaxis maximum frequentie. Vul waarde in als 1234,56"},
            {9, "Fout in syntaxis generator amplitude. Vul waarde in als 1234,56"},
            {11, "De frequentie Fmin moet liggen tussen 0,01 Hz en 1 MHz"},
            {12, "De frequentie Fmax moet liggen tussen 0,01 Hz en 30 MHz"},
            {13, "De frequentie Fmax moet groter zijn dan de frequentie Fmin"},
            {14, "De generatoramplitude moet liggen tussen 0 and 12 V"},
            {15, "De sweep-lengte moet een geheel getal tussen 2 en 99999 zijn"},
            {21, "V"},
            {22, "Hz"},
            {23, "kHz"},
            {24, "MHz"},
            {25, "dB"},
            {26, "pi rad"},
            {27, "\u00b0"},
            {28, "punten"},
            {29, "Opslaan als"},
            {30, " bestaat al.\nWilt u het vervangen?"},
            {31, "Opslaan als bevestigen"},
            {32, "Ja"},
            {33, "Nee"},
            {34, "Zoeken in:"},
            {35, "Bestands&naam:"},
            {36, "Bestandstype:"},
            {37, "&Opslaan"},
            {38, "Terug"},
            {39, "Vooruit"},
            {40, "Bovenliggende map"},
            {41, "Nieuwe map maken"},
            {42, "Lijstweergave"},
            {43, "Detailweergave"},
            {44, "&Hernoemen"},
            {45, "&Verwijderen"},
            {46, "&Verborgen bestanden tonen"},
            {47, "&Nieuwe map"},
            {48, "Naam"},
            {49, "Grootte"},
            {50, "Type"},
            {51, "Gewijzigd op"},
            {52, "Map"},
            {53, "Fmin"},
            {54, "Fmax"},
            {55, "Sweep-lengte"},
            {56, "Kommagescheiden waarden"},
            {59, "Amplitude"},
            {63, "Gain logarithmisch"},
            {64, "Fase in rad"},
            {65, "Time out..."},
            {66, "Sweep klaar"},
            {67, "Generatorfrequentie: "},
            {68, "Samplefrequentie: "},
            {69, "Uin: "},
            {70, "Uuit: "},
            {71, "Gain: "},
            {72, "Fase: "},
            {78, "Automatische Bodediagram-generator"},
            {79, "versie "},
            {80, kNotice},
            {81, "website: "},
            {82, kWebsite},
            {83, "Freq Links Gain"},
            {84, "Freq Rechts Gain"},
            {85, "Gain bij Freq Links"},
            {86, "Gain bij Freq Rechts"},
            {87, "Freq Rechts-Links Gain"},
            {88, "Gain Top"},
            {89, "Gain Bodem"},
            {90, "Gain Top - Bodem"},
            {91, "Freq Links Fase"},
            {92, "Freq Rechts Fase"},
            {93, "Fase bij Freq Links"},
            {94, "Fase bij Freq Rechts"},
            {95, "Freq Rechts-Links Fase"},
            {96, "Fase Top"},
            {97, "Fase Bodem"},
            {98, "Fase Top - Bodem"},
            {99, "Freq Links"},
            {100, "Freq Rechts"},
            {101, "Freq Rechts-Links"},
            {102, "Kies instrument"},
            {103, "Beschikbare instrumenten"},
            {104, "OK"},
            {105, "Annuleren"},
            {106, "%1 van %2 punten opgeslagen"},
            {107, "Sweep gestopt: %1 punten niet gemeten, meer dan de %2 die een sweep mag verliezen"},
        },
        {
            {0, "Minimum frequentie|Stel de minimum frequentie van de sweep in"},
            {1, "Maximum frequentie|Stel de maximum frequentie van de sweep in"},
            {2, "Amplitude|Stel de generator amplitude in in volt"},
            {3, "Sweeplengte|Stel de sweeplengte in aantal meetpunten in"},
            {4, "Frequentie-as-type|Stel de frequentie-as lineair of logaritmisch in"},
            {5, "Interpolatie|Zet interpolatie aan of uit"},
            {6, "Start|Start de sweep"},
            {7, "Pause|Pauzeer de sweep"},
            {8, "Stop|Stop de sweep"},
            {10, "Toon cursors|Toon cursors en cursorwaarden"},
            {11, "Koppel cursors|Koppel de vertikale cursoren voor Gain en Fase"},
            {12, "Set windows|Stel de zichtbare grafieken en de stijl in"},
            {13, "Save|Sla de huidige bodegrafiek in een CSV-bestand op"},
        });
}

// English until the main form chooses the language.
const bool englishAtStart = (LangDefEnglish(), true);

// A pure test on the number that leaves the tables alone, so it can be checked without loading a
// language.
bool IsDutchCountry(int countryCode)
{
    // Bits above the low 16 are dropped before comparing: 65567 is 0x1001F, which leaves 0x1F, or
    // 31, and counts as Dutch.
    const int low = countryCode & 0xFFFF;
    return low == 31 || low == 32;
}

// Pairs each English source text with the current text of its entry. The keys must match Qt's
// wording exactly, ampersands and colons included, which is why "New Folder" and "&New Folder" are
// separate keys.
std::map<std::string, std::string> DialogTexts()
{
    // Qt's English text and the entry that says it in the tables' language.
    static constexpr std::pair<const char*, int> kEntries[] {
        {"&Open", 3},
        {"Drive", 4},
        {"Computer", 5},
        {"New Folder", 6},
        {"Save As", msgSaveTitle},
        {"Yes", 32},
        {"No", 33},
        {"Look in:", 34},
        {"File &name:", 35},
        {"Files of type:", 36},
        {"&Save", 37},
        {"Back", 38},
        {"Forward", 39},
        {"Parent Directory", 40},
        {"Create New Folder", 41},
        {"List View", 42},
        {"Detail View", 43},
        {"&Rename", 44},
        {"&Delete", 45},
        {"Show &hidden files", 46},
        {"&New Folder", 47},
        {"Name", 48},
        {"Size", 49},
        {"Type", 50},
        {"Date Modified", 51},
        {"Folder", 52},
        {"OK", msgOk},
        {"Cancel", msgCancel},
    };
    // With English loaded each key maps to itself; with Dutch loaded "Save As" maps to "Opslaan
    // als".
    std::map<std::string, std::string> texts;
    // emplace keeps the first value for a key, so a second row with the same English text would
    // have no effect.
    for (const auto& [english, entry] : kEntries)
        texts.emplace(english, MessageStrings.at(static_cast<std::size_t>(entry)));
    // The map holds copies and does not change when the tables are refilled.
    return texts;
}

// Fills the tables in either case, so whatever was loaded before is replaced.
void LangDefForRegion()
{
    // The last argument is the value used when the setting is absent; 1 is neither 31 nor 32, so a
    // system without it gets English.
    if (IsDutchCountry(vcl::GetProfileInt("intl", "iCountry", 1)))
        LangDefDutch();
    else
        LangDefEnglish();
}

} // namespace quibrel
