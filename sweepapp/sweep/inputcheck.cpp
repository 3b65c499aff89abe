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
    std::vector<int> failed;
    const vcl::TFormatSettings fs = pointSettings();
    double v = 0;
    if (vcl::TryStrToFloat(texts.fmin, v, fs))
        generator.dFmin = v;
    else
        failed.push_back(msgSyntaxFmin);
    if (vcl::TryStrToFloat(texts.fmax, v, fs))
        generator.dFmax = v;
    else
        failed.push_back(msgSyntaxFmax);
    if (vcl::TryStrToFloat(texts.amplitude, v, fs))
        generator.dAmplitude = v;
    else
        failed.push_back(msgSyntaxAmplitude);

    if (generator.dFmin < 0.01 || generator.dFmin > 1000000)
        failed.push_back(msgRangeFmin);
    if (generator.dFmax < 0.01 || generator.dFmax > 30000000)
        failed.push_back(msgRangeFmax);
    if (generator.dFmin > generator.dFmax)
        failed.push_back(msgFminAboveFmax);
    if (generator.dAmplitude < 0 || generator.dAmplitude > 12)
        failed.push_back(msgRangeAmplitude);

    uint32_t size = 0;
    if (parseSweepSize(texts.sweepSize, size))
        sweepSize = size;
    else
        failed.push_back(msgRangeSweepSize);

    return failed;
}

} // namespace quibrel
