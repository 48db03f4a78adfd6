#pragma once

#include "liboxio/values/io_value.h"

#include <ostream>

// Lets GoogleTest show IoValues in failure messages by their log text instead of raw bytes.
inline void PrintTo(const IoValue& value, std::ostream* os)
{
    *os << value.stringify();
}
