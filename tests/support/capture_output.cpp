/*
 * Redirects a standard stream into a temporary file by duplicating the file's descriptor over the
 * stream's, after saving a duplicate of the stream to restore later. text() reads the file from
 * offset zero with pread, and finish() puts the stream back and keeps the last text for repeated
 * calls.
 */
#include "support/capture_output.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace oxtest {

CaptureOutput::CaptureOutput(int streamFd) : m_streamFd(streamFd)
{
    // Flushing first keeps output buffered before the redirect from landing in the capture file.
    fflush(stdout);
    fflush(stderr);
    char name[] = "/tmp/oxtest-capture-XXXXXX";
    m_fileFd = mkstemp(name);
    // Unlinking at once leaves the file reachable only through m_fileFd, so it disappears when
    // closed.
    unlink(name);
    m_savedFd = dup(m_streamFd);
    dup2(m_fileFd, m_streamFd);
}

CaptureOutput::~CaptureOutput()
{
    finish();
}

std::string CaptureOutput::text(bool flush)
{
    if (flush) {
        fflush(stdout);
        fflush(stderr);
    }
    std::string result;
    if (m_fileFd < 0) {
        return result;
    }
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = pread(m_fileFd, buf, sizeof(buf), offset)) > 0) {
        result.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return result;
}

std::string CaptureOutput::finish()
{
    if (m_savedFd < 0) {
        return m_lastText;
    }
    std::string result = text();
    dup2(m_savedFd, m_streamFd);
    close(m_savedFd);
    close(m_fileFd);
    m_savedFd = -1;
    m_fileFd = -1;
    m_lastText = result;
    return result;
}

} // namespace oxtest
