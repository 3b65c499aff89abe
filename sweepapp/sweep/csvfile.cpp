/*
 * Formats the Bode results as CSV text and saves text so that a failure leaves the old file in
 * place. BodeCsvText passes each value through CsvNumber and drops a point when one of its five
 * values is not finite, so the index column can have holes. WriteFileReplacing knows nothing of
 * the format: it fills a temporary file, forces it to disk and renames it over the target.
 */
#include "csvfile.h"

#include "vcl/sysutils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quibrel {

std::string CsvNumber(double value)
{
    // A copy, so the program-wide settings stay as they are; the point is fixed because a comma
    // separates the fields.
    vcl::TFormatSettings fs = vcl::FormatSettings;
    fs.DecimalSeparator = '.';
    fs.ThousandSeparator = '\0';
    return vcl::FloatToStrF(value, vcl::ffFixed, 18, 14, fs);
}

std::string BodeCsvText(const TSweep& sweep, const TBode& bode, int lastIndex)
{
    std::string text
        = "Bode\r\nn,f,G,G,phi,phi\r\n ,Hz,dB, ,rad,\xB0\r\nindex,frequency,gain,gain,phase,phase\r\n";
    if (lastIndex < 0)
        return text;
    const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(lastIndex), kPlanLength - 1);
    for (std::size_t i = 0; i <= last; ++i) {
        const double values[] {sweep.dFrequency[i], bode.dLogGain[i], bode.dLinGain[i], bode.dRadPhase[i],
                               bode.dDegPhase[i]};
        // A point without a measurement has no numbers to give: leaving it out keeps every
        // line an index and five numbers for the programs that read the file.
        if (!std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); }))
            continue;
        text += std::to_string(i);
        for (double v : values) {
            text += ',';
            text += CsvNumber(v);
        }
        text += "\r\n";
    }
    return text;
}

std::string CsvFileName(const std::string& chosen)
{
    // Only the last extension is replaced: "run.v2" becomes "run.csv", and so does a bare "run".
    std::filesystem::path p(chosen);
    p.replace_extension(".csv");
    return p.string();
}

bool WriteFileReplacing(const std::string& path, const std::string& text, std::string& error)
{
    const std::filesystem::path target(path);
    // rename() replaces a file in one step only within one file system, hence the target's own
    // folder.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    if (target.parent_path().empty())
        pattern = "." + target.filename().string() + ".XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const std::string temp(name.data());
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        error = path + ": " + std::strerror(err);
        return false;
    };
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked; the loop goes on from done.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close can overwrite errno, so the reason is kept first.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // A new file gets the permissions a plainly created one would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    return true;
}

} // namespace quibrel
