// The sweep's comma-separated file: four header lines (line 3 ends in the
// degree sign as the single byte 0xB0), then one line per measured point with
// index, frequency, gain in dB, linear gain, phase in radians and in degrees,
// 14 decimals, lines ended by CR LF. A point without a valid measurement
// carries NAN in its result fields.
#pragma once

#include "sweeprecords.h"

#include <string>

namespace quibrel {

// One number as the file writes it: fixed point, 14 decimals, at most 18
// significant digits, a point as decimal separator; NAN / INF when not finite.
std::string CsvNumber(double value);

// The whole file for points 0 .. lastIndex (no point lines when lastIndex < 0;
// lastIndex is clamped to the arrays).
std::string BodeCsvText(const TSweep& sweep, const TBode& bode, int lastIndex);

// The chosen name with its extension replaced by (or given) ".csv".
std::string CsvFileName(const std::string& chosen);

// Writes text to path through a temporary file in the same folder and a
// rename, so that the final name holds either the old file or the whole new
// one. False with a reason in error when anything fails (no file is left).
bool WriteFileReplacing(const std::string& path, const std::string& text, std::string& error);

} // namespace quibrel
