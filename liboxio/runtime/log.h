#pragma once

#include <atomic>
#include <cstdarg>

namespace oxio {

// Process-wide logging front end. All members are static; the sink is chosen once at
// start-up by the program. Formats are printf formats that carry their own "\n".
class Log {
public:
    using PrintFunction = void (*)(int priority, int facility, const char* format, va_list* args);

    // syslog facilities in their shifted form (LOG_DAEMON, LOG_LOCAL0)
    static constexpr int FACILITY_SYSTEM = 24;
    static constexpr int FACILITY_USER = 128;

    Log() = delete;

    static void print(int priority, int facility, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void printOxSystemLog(int priority, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static void printOxUserLog(int priority, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // Prints only when `format` (by pointer identity) differs from the one last printed
    // through `slot`; a slot groups alternative messages so each is reported once per change.
    static void printOnce(int priority, int facility, const char** slot, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    static void _print(int priority, int facility, const char* format, va_list* args);

    static void printStdout(int priority, int facility, const char* format, va_list* args);
    static void printSyslog(int priority, int facility, const char* format, va_list* args);

    static void setLogStdout();
    static void setLogSyslog();
    static void setLogNone();

    // Atomic: the sink may be changed (a program switching to syslog, a test capturing
    // the output) while threads of the process log.
    static std::atomic<PrintFunction> m_printFunction;
};

} // namespace oxio
