#pragma once

#include "liboxio/runtime/log.h"

#include <string>
#include <vector>

namespace oxtest {

// Installs a sink that records every log message (formatted) for the lifetime of the
// object and restores the previous sink afterwards. One recorder at a time. Recording
// is thread-safe (loops on other threads may log); lines() hands out the list itself,
// so use it only while nothing else logs, and the copying accessors otherwise.
class LogRecorder {
public:
    struct Line {
        int priority;
        int facility;
        std::string text;
    };

    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    const std::vector<Line>& lines() const;
    std::vector<std::string> texts() const;
    // True when some recorded line equals `text` exactly.
    bool contains(const std::string& text) const;
    // Lines that equal `text` exactly.
    size_t countExact(const std::string& text) const;
    // Lines that contain `part`.
    size_t count(const std::string& part) const;
    // Every line, concatenated (for failure messages).
    std::string all() const;
    void clear();

private:
    oxio::Log::PrintFunction m_saved;
};

} // namespace oxtest
