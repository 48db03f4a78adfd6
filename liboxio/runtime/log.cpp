/*
 * Sends log messages to one process-wide sink held in an atomic function pointer, which starts as
 * stdout. Each print entry point collects its variadic arguments and passes a pointer to the
 * va_list to _print. _print reads the sink once and calls it, and a null sink (setLogNone) drops
 * the message. printOnce suppresses repeats by comparing format pointers stored in a slot that the
 * caller owns.
 */
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <syslog.h>

namespace oxio {

std::atomic<Log::PrintFunction> Log::m_printFunction{&Log::printStdout};

void Log::print(int priority, int facility, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _print(priority, facility, format, &args);
    va_end(args);
}

void Log::printOxSystemLog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _print(priority, FACILITY_SYSTEM, format, &args);
    va_end(args);
}

void Log::printOxUserLog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _print(priority, FACILITY_USER, format, &args);
    va_end(args);
}

void Log::printOnce(int priority, int facility, const char** slot, const char* format, ...)
{
    // A null slot prints nothing. The slot keeps the format pointer, so identical text from a
    // different literal still counts as a change.
    if (slot == nullptr || *slot == format) {
        return;
    }
    va_list args;
    va_start(args, format);
    _print(priority, facility, format, &args);
    va_end(args);
    *slot = format;
}

void Log::_print(int priority, int facility, const char* format, va_list* args)
{
    PrintFunction sink = m_printFunction;
    if (args != nullptr && sink != nullptr) {
        sink(priority, facility, format, args);
    }
}

void Log::printStdout(int, int, const char* format, va_list* args)
{
    vprintf(format, *args);
    fflush(stdout);
}

void Log::printSyslog(int priority, int facility, const char* format, va_list* args)
{
    vsyslog(priority | facility, format, *args);
}

void Log::setLogStdout() { m_printFunction = &Log::printStdout; }
void Log::setLogSyslog() { m_printFunction = &Log::printSyslog; }
void Log::setLogNone() { m_printFunction = nullptr; }

} // namespace oxio
