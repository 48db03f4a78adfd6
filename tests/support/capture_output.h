#pragma once

#include <string>

namespace oxtest {

// Redirects a standard stream (1 = stdout, 2 = stderr) into a temporary file for the
// lifetime of the object; text() returns what was written so far.
class CaptureOutput {
public:
    explicit CaptureOutput(int streamFd = 1);
    ~CaptureOutput();
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // With flush=false the stdio buffers are left alone, to see what the code under test
    // flushed itself.
    std::string text(bool flush = true);
    // Stops capturing and returns everything written (also on later calls).
    std::string finish();

private:
    int m_streamFd;
    int m_savedFd = -1;
    int m_fileFd = -1;
    std::string m_lastText;
};

} // namespace oxtest
