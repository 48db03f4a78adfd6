#pragma once

#include <string>
#include <string_view>

// SHA-256 of `data` as 64 lower-case hexadecimal digits; empty when libcrypto fails.
std::string sha256Hex(std::string_view data);
