#include "support/log_recorder.h"

#include <cstdio>

namespace oxtest {

namespace {
std::vector<LogRecorder::Line> g_lines;

void recordingSink(int priority, int facility, const char* format, va_list* args)
{
    va_list copy;
    va_copy(copy, *args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        vsnprintf(text.data(), text.size() + 1, format, *args);
    }
    g_lines.push_back({priority, facility, std::move(text)});
}
} // namespace

LogRecorder::LogRecorder() : m_saved(oxio::Log::m_printFunction)
{
    g_lines.clear();
    oxio::Log::m_printFunction = &recordingSink;
}

LogRecorder::~LogRecorder()
{
    oxio::Log::m_printFunction = m_saved;
    g_lines.clear();
}

const std::vector<LogRecorder::Line>& LogRecorder::lines() const
{
    return g_lines;
}

std::vector<std::string> LogRecorder::texts() const
{
    std::vector<std::string> result;
    for (const Line& l : g_lines) {
        result.push_back(l.text);
    }
    return result;
}

bool LogRecorder::contains(const std::string& text) const
{
    for (const Line& l : g_lines) {
        if (l.text == text) {
            return true;
        }
    }
    return false;
}

void LogRecorder::clear()
{
    g_lines.clear();
}

} // namespace oxtest
