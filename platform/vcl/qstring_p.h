// Internal: the layer's texts (UTF-8 in std::string) as Qt texts.
#pragma once

#include "vcl/types.h"

#include <QString>

namespace vcl {

inline QString qs(const String& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace vcl
