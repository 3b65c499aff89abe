// The application's texts in English and Dutch, addressed by entry number.
#pragma once

#include <array>
#include <map>
#include <string>

namespace quibrel {

inline constexpr int kMessageCount = 108;
inline constexpr int kHintCount = 15;

// Entries the application reads (the others stay empty).
enum MessageEntry : int {
    msgHardwareNotFound = 1,
    msgInstrumentRemoved = 2,
    msgSyntaxFmin = 7,
    msgSyntaxFmax = 8,
    msgSyntaxAmplitude = 9,
    msgRangeFmin = 11,
    msgRangeFmax = 12,
    msgFminAboveFmax = 13,
    msgRangeAmplitude = 14,
    msgRangeSweepSize = 15,
    msgUnitV = 21,
    msgUnitHz = 22,
    msgUnitKHz = 23,
    msgUnitMHz = 24,
    msgUnitDB = 25,
    msgUnitPiRad = 26,
    msgUnitDegree = 27,
    msgUnitPoints = 28,
    // The save dialog, its overwrite question and the texts of Qt's file dialog.
    msgSaveTitle = 29,
    msgAlreadyExists = 30,
    msgConfirmSaveAs = 31,
    msgCaptionFmin = 53,
    msgCaptionFmax = 54,
    msgCaptionSweepSize = 55,
    msgCsvFilterName = 56,
    msgCaptionAmplitude = 59,
    msgGainLogarithmic = 63,
    msgPhaseInRad = 64,
    msgTimedOut = 65,
    msgSweepReady = 66,
    msgReadoutGenerator = 67,
    msgReadoutSampling = 68,
    msgReadoutUin = 69,
    msgReadoutUout = 70,
    msgReadoutGain = 71,
    msgReadoutPhase = 72,
    msgTitle = 78,
    msgVersion = 79,
    msgNotice = 80,
    msgWebsiteLabel = 81,
    msgWebsite = 82,
    msgSelectCaption = 102,
    msgAvailableInstruments = 103,
    msgOk = 104,
    msgCancel = 105,
    // What a sweep that lost points says at its end ("%1", "%2": the numbers).
    msgPointsStored = 106,
    msgTooManyPointsLost = 107,
};

// Texts are UTF-8.
extern std::array<std::string, kMessageCount> MessageStrings;
// "caption|long hint"
extern std::array<std::string, kHintCount> HintStrings;

void LangDefEnglish();
void LangDefDutch();

// Dutch for the two Dutch-speaking countries (31, 32), judged on the low 16
// bits of the regional country code; English otherwise.
bool IsDutchCountry(int countryCode);
// Fills the tables for the country the regional settings name.
void LangDefForRegion();

// The texts of Qt's save dialog and of the message boxes' buttons in the
// language of the tables, keyed by Qt's English text (vcl::SetDialogTexts).
std::map<std::string, std::string> DialogTexts();

} // namespace quibrel
