#include "support/log_recorder.h"

#include "liboxio/runtime/log.h"

#include <cstdarg>
#include <cstdio>

namespace oxtest {

namespace {

std::mutex g_mutex;
std::vector<LogRecorder::Line> g_lines;
oxio::Log::PrintFunction g_previous = nullptr;

void record(int priority, int facility, const char* format, va_list* args)
{
    va_list copy;
    va_copy(copy, *args);
    char buffer[2048];
    vsnprintf(buffer, sizeof(buffer), format, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(LogRecorder::Line{priority, buffer});
    }
    if (g_previous != nullptr) {
        g_previous(priority, facility, format, args);
    }
}

} // namespace

LogRecorder::LogRecorder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_previous = oxio::Log::m_printFunction;
    oxio::Log::m_printFunction = &record;
}

LogRecorder::~LogRecorder()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    oxio::Log::m_printFunction = g_previous;
    g_previous = nullptr;
}

std::vector<LogRecorder::Line> LogRecorder::lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

size_t LogRecorder::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const Line& line : g_lines) {
        if (line.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

size_t LogRecorder::countExact(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const Line& line : g_lines) {
        if (line.text == text) {
            ++n;
        }
    }
    return n;
}

std::string LogRecorder::all() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    for (const Line& line : g_lines) {
        text += line.text;
    }
    return text;
}

void LogRecorder::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

} // namespace oxtest
