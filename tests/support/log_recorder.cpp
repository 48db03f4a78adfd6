/*
 * Implements LogRecorder by swapping oxio::Log's print function for recordingSink, which formats
 * each message into g_lines under g_mutex. The constructor clears the lines and installs the sink,
 * and the destructor restores the saved function and clears again. contains relies on countExact,
 * which needs whole-line equality, while count matches substrings.
 */
#include "support/log_recorder.h"

#include <cstdio>
#include <mutex>

namespace oxtest {

namespace {
std::mutex g_mutex;
std::vector<LogRecorder::Line> g_lines;

void recordingSink(int priority, int facility, const char* format, va_list* args)
{
    va_list copy;
    va_copy(copy, *args);
    // This first pass has no buffer and only measures the formatted length, so a message of any
    // length fits.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error or empty output gives an empty line, which is still recorded.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        // The size plus one leaves room for the terminator that vsnprintf writes into
        // std::string's extra slot.
        vsnprintf(text.data(), text.size() + 1, format, *args);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({priority, facility, std::move(text)});
}
} // namespace

LogRecorder::LogRecorder() : m_saved(oxio::Log::m_printFunction)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    oxio::Log::m_printFunction = &recordingSink;
}

LogRecorder::~LogRecorder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The sink is restored and the list cleared under the recording lock, so clearing never
    // overlaps a push_back.
    oxio::Log::m_printFunction = m_saved;
    g_lines.clear();
}

const std::vector<LogRecorder::Line>& LogRecorder::lines() const
{
    return g_lines;
}

std::vector<std::string> LogRecorder::texts() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> result;
    for (const Line& l : g_lines) {
        result.push_back(l.text);
    }
    return result;
}

bool LogRecorder::contains(const std::string& text) const
{
    return countExact(text) != 0;
}

size_t LogRecorder::countExact(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const Line& l : g_lines) {
        if (l.text == text) {
            ++n;
        }
    }
    return n;
}

size_t LogRecorder::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const Line& l : g_lines) {
        if (l.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string LogRecorder::all() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    for (const Line& l : g_lines) {
        // Lines are joined with no separator, so messages without their own newline run together.
        text += l.text;
    }
    return text;
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

} // namespace oxtest
