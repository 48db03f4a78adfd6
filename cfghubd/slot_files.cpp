/*
 * Slot file helpers built on POSIX calls, so that each failure keeps its errno: recreating a slot
 * directory, copying a file and forcing it to disk, reading a link's full target, fsyncing a
 * directory, reading a whole file and taking a path's last component. None of them keeps state
 * between calls.
 */
#include "cfghubd/slot_files.h"

#include "cfghubd/dat_file.h"
#include "liboxio/runtime/final_action.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

void SlotFiles::recreateDirectory(const std::string& path)
{
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing; its error and the result of mkdir
    // are both dropped.
    std::filesystem::remove_all(path, ignored);
    mkdir(path.c_str(), 0755);
}

bool SlotFiles::copyFile(const std::string& from, const std::string& to, bool& copied, int& error)
{
    copied = false;
    error = 0;
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // A missing source is success with `copied` false; any other open error is reported with
        // its errno.
        if (errno == ENOENT) {
            return true;
        }
        error = errno;
        return false;
    }
    // The source is closed on every return by the final action; the destination is closed by hand
    // on each path, because its close result counts below.
    oxio::final::FinalAction closeIn([in]() { close(in); });
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        error = errno;
        return false;
    }
    char buffer[16384];
    while (true) {
        ssize_t got = read(in, buffer, sizeof(buffer));
        // A read interrupted by a signal is simply repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            close(out);
            return false;
        }
        if (got == 0) {
            break;
        }
        ssize_t done = 0;
        // write may take fewer bytes than asked, so each chunk is written until done; a write of
        // zero bytes sets no errno and is reported as ENOSPC.
        while (done < got) {
            ssize_t rc = write(out, buffer + done, static_cast<size_t>(got - done));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc <= 0) {
                error = rc < 0 ? errno : ENOSPC;
                close(out);
                return false;
            }
            done += rc;
        }
    }
    // EINVAL means the destination does not support syncing; the copy is then accepted as written.
    if (fsync(out) != 0 && errno != EINVAL) {
        error = errno;
        close(out);
        return false;
    }
    // close can report a write error held back until then, so its failure fails the copy.
    if (close(out) != 0) {
        error = errno;
        return false;
    }
    copied = true;
    return true;
}

std::string SlotFiles::readLink(const std::string& path)
{
    // A configuration directory may sit deep below its mount point: a target cut short
    // would name neither slot, and the "inactive" slot would then be the active one.
    std::string target(256, '\0');
    // readlink adds no terminating NUL. A 300-byte target fills the first 256-byte buffer; the
    // buffer grows to 512, the second read returns 300 and the string is cut to that length. Once
    // the buffer reaches 16 × PATH_MAX, the result is empty.
    while (true) {
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<size_t>(length) < target.size()) {
            target.resize(static_cast<size_t>(length));
            return target;
        }
        // A full buffer may hold a target cut short: read again into a larger one.
        if (target.size() >= static_cast<size_t>(PATH_MAX) * 16) {
            return {};
        }
        target.resize(target.size() * 2);
    }
}

bool SlotFiles::fsyncDirectory(const std::string& path)
{
    // O_DIRECTORY makes the open fail for anything but a directory, so a plain file gives false.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    oxio::final::FinalAction closeFd([fd]() { close(fd); });
    return fsync(fd) == 0;
}

std::string SlotFiles::readText(const std::string& path)
{
    // Binary mode so that no line endings are translated.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string SlotFiles::lastComponent(std::string path)
{
    // "/cfg/slot_a/" gives "slot_a" and "slot_b" gives itself; "/" keeps its one slash, and the
    // substring after it is empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
