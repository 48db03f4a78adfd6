#pragma once

#include <string>
#include <vector>

namespace oxtest {

// A heap copy of exactly the given bytes, so that the sanitizer reports any read past its
// end.
struct ExactBuffer {
    explicit ExactBuffer(const std::string& bytes) : data(bytes.begin(), bytes.end()) {}
    char* ptr() { return data.empty() ? nullptr : data.data(); }
    unsigned size() const { return static_cast<unsigned>(data.size()); }
    std::vector<char> data;
};

} // namespace oxtest
