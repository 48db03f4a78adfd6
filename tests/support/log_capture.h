/*
 * Sends oxio::Log output into a process-wide list while a LogCapture exists. The constructor saves
 * the current print function, clears the list and installs sink, and the destructor puts the saved
 * function back. Every message is formatted and stored under one static mutex, so threads that log
 * and the accessors do not race. all() copies the list, and matching and count filter that copy.
 */
#pragma once

#include "liboxio/runtime/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace oxtest {

// Collects everything logged through oxio::Log while it exists (from any thread) and
// restores the previous sink afterwards. One capture at a time.
class LogCapture {
public:
    struct Entry {
        int priority;
        int facility;
        std::string text;
    };

    LogCapture() : m_previous(oxio::Log::m_printFunction)
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries().clear();
        // The sink is installed after clearing under the lock, so nothing logged before this
        // capture is kept.
        oxio::Log::m_printFunction = &LogCapture::sink;
    }
    // Entries stay in the list after destruction until the next capture clears them.
    ~LogCapture() { oxio::Log::m_printFunction = m_previous; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> all() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return entries();
    }
    // Entries whose text contains `part`.
    std::vector<Entry> matching(const std::string& part) const
    {
        std::vector<Entry> found;
        for (const Entry& e : all()) {
            if (e.text.find(part) != std::string::npos) {
                found.push_back(e);
            }
        }
        return found;
    }
    size_t count(const std::string& part) const { return matching(part).size(); }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        entries().clear();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Entry>& entries()
    {
        static std::vector<Entry> e;
        return e;
    }
    static void sink(int priority, int facility, const char* format, va_list* args)
    {
        va_list copy;
        // Formats from a copy so the caller's va_list is left unconsumed.
        va_copy(copy, *args);
        char buffer[4096];
        // Text beyond 4095 characters is cut off by the fixed buffer.
        vsnprintf(buffer, sizeof(buffer), format, copy);
        va_end(copy);
        std::lock_guard<std::mutex> lock(mutex());
        entries().push_back({priority, facility, buffer});
    }

    oxio::Log::PrintFunction m_previous;
};

} // namespace oxtest
