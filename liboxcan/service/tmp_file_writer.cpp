/*
 * Creates and checks a directory owned by this user, replaces files in it without following links,
 * and builds directory paths from the environment.
 */
#include "liboxcan/service/tmp_file_writer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oxcan::tmpfile {

bool ensurePrivateDir(const std::string& dir)
{
    // Without its trailing '/': lstat would otherwise follow a link.
    std::string path = dir;
    // Trailing slashes are stripped but a lone "/" is kept, so "/tmp/x//" becomes "/tmp/x".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // An existing entry (EEXIST) is not an error at this point; the checks below decide whether it
    // is usable.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    // lstat reports a link as a link, so a link to a directory fails S_ISDIR.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool writeReplacing(const std::string& path, const char* data, size_t len)
{
    // The old file is removed first so that O_EXCL can create a new one; a missing file (ENOENT)
    // is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    // O_EXCL fails if anything, a link included, has reappeared at the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    while (written < len) {
        const ssize_t n = ::write(fd, data + written, len - written);
        // An interrupted write is retried; a zero or failed write ends the loop early.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Success needs both a clean close and every byte written; otherwise the partial file is
    // removed.
    const bool ok = ::close(fd) == 0 && written == len;
    if (!ok) {
        ::unlink(path.c_str());
    }
    return ok;
}

std::string withSlash(std::string dir)
{
    // An empty or all-slash dir becomes "/".
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    return dir + "/";
}

std::string fromEnv(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace oxcan::tmpfile
