// `bode_csv_check [--gain-db <dB>] [--phase-deg <deg>] <file.csv> <network> [<points> <from Hz>
// <to Hz>]`: checks a Quibrel CSV file against the network it measured (bode_check.h), within
// 0.1 dB and 1 degree unless the options say otherwise; prints every fault and exits 1 when
// there is one, else exits 0.
#include "bode_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    bode_check::Limits limits;
    while (argc >= 3 && (std::string(argv[1]) == "--gain-db" || std::string(argv[1]) == "--phase-deg")) {
        (std::string(argv[1]) == "--gain-db" ? limits.gainDb : limits.phaseDeg)
            = std::strtod(argv[2], nullptr);
        argc -= 2;
        argv += 2;
    }
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr,
                     "usage: bode_csv_check [--gain-db <dB>] [--phase-deg <deg>] <file.csv> "
                     "lowpass:<Hz>|highpass:<Hz>|through [<points> <from Hz> <to Hz>]\n");
        return 2;
    }
    const auto network = bode_check::ParseNetwork(argv[2]);
    if (!network) {
        std::fprintf(stderr, "bode_csv_check: not a network: %s\n", argv[2]);
        return 2;
    }
    bode_check::SweepShape shape;
    if (argc == 6) {
        shape.points = std::strtoul(argv[3], nullptr, 10);
        shape.fromHz = std::strtod(argv[4], nullptr);
        shape.toHz = std::strtod(argv[5], nullptr);
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bode_csv_check: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> faults = bode_check::CheckBodeCsv(text.str(), *network, shape, limits);
    for (const std::string& fault : faults)
        std::fprintf(stderr, "bode_csv_check: %s\n", fault.c_str());
    if (!faults.empty())
        return 1;
    std::printf("%s: every point within %g dB and %g degree of %s\n", argv[1], limits.gainDb, limits.phaseDeg,
                argv[2]);
    return 0;
}
