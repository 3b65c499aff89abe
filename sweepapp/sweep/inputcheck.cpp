#include "inputcheck.h"

#include "langdef.h"
#include "sweepplan.h"

#include "vcl/sysutils.h"

namespace quibrel {

namespace {

// Numbers are written with the point, whatever the system's settings say.
vcl::TFormatSettings pointSettings()
{
    vcl::TFormatSettings fs = vcl::FormatSettings;
    fs.DecimalSeparator = '.';
    return fs;
}

bool parseSweepSize(const std::string& text, uint32_t& value)
{
    int v = 0;
    if (!vcl::TryStrToInt(text, v) || v < static_cast<int>(kMinSweepSize)
        || v > static_cast<int>(kMaxSweepSize))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

std::vector<int> CheckInputs(const InputTexts& texts, TGenerator& generator, uint32_t& sweepSize)
{
    // The checks work on a copy: a refused Start leaves the request and the size of the sweep on
    // screen as they were, or its redraws would draw the old data on a new size (and a resumed
    // sweep would play an amplitude nobody accepted).
    TGenerator request = generator;
    std::vector<int> failed;
    const vcl::TFormatSettings fs = pointSettings();
    double v = 0;
    if (vcl::TryStrToFloat(texts.fmin, v, fs))
        request.dFmin = v;
    else
        failed.push_back(msgSyntaxFmin);
    if (vcl::TryStrToFloat(texts.fmax, v, fs))
        request.dFmax = v;
    else
        failed.push_back(msgSyntaxFmax);
    if (vcl::TryStrToFloat(texts.amplitude, v, fs))
        request.dAmplitude = v;
    else
        failed.push_back(msgSyntaxAmplitude);

    if (request.dFmin < 0.01 || request.dFmin > 1000000)
        failed.push_back(msgRangeFmin);
    if (request.dFmax < 0.01 || request.dFmax > 30000000)
        failed.push_back(msgRangeFmax);
    if (request.dFmin > request.dFmax)
        failed.push_back(msgFminAboveFmax);
    if (request.dAmplitude < 0 || request.dAmplitude > 12)
        failed.push_back(msgRangeAmplitude);

    uint32_t size = 0;
    if (!parseSweepSize(texts.sweepSize, size))
        failed.push_back(msgRangeSweepSize);

    if (failed.empty()) {
        generator = request;
        sweepSize = size;
    }
    return failed;
}

} // namespace quibrel
