#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace oxtest {

// Records every line logged through oxio::Log (from any thread) while it exists, and
// passes it on to the sink that was installed before.
class LogRecorder {
public:
    struct Line {
        int priority;
        std::string text;
    };

    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<Line> lines() const;
    // Lines whose text contains `part`.
    size_t count(const std::string& part) const;
    bool contains(const std::string& part) const { return count(part) != 0; }
    // Lines that equal `text` exactly.
    size_t countExact(const std::string& text) const;
    std::string all() const;
    void clear();
};

} // namespace oxtest
