#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A child program of a load run and what it uses, from /proc.
class ProcessUsage {
public:
    // Starts `argv` with its output appended to `outputFile`; the child ends with this
    // process (parent-death signal).
    bool start(const std::vector<std::string>& argv, const std::string& outputFile);
    // SIGTERM, then the exit status (-1 when it did not end by itself within 10 s).
    int stop();
    bool running();
    pid_t pid() const { return m_pid; }

    // Resident set size in KiB (VmRSS), 0 when unknown.
    long rssKiB() const;
    // CPU time used so far (user + system), in seconds.
    double cpuSeconds() const;
    // Times its threads went to sleep and were woken again so far (voluntary context
    // switches of all threads).
    unsigned long long wakeUps() const;

private:
    pid_t m_pid = -1;
};
