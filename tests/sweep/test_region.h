// A regional setting for the GUI layer's region seam: the country code the language is chosen by.
#pragma once

#include "vcl/winapi.h"

namespace sweeptest {

class Region : public vcl::RegionSeam {
public:
    explicit Region(int code) : code_(code) { }
    int CountryCode() const override { return code_; }

private:
    int code_;
};

} // namespace sweeptest
