#pragma once

#include <string>

// Files the CAN service leaves for the other daemons below a directory that other local
// users can write to as well ("/tmp"): a planted link must not redirect what the gateway
// writes, so the directory is checked to be this user's own, and a file is replaced by
// unlinking the old one and creating a fresh one without following links.
namespace oxcan::tmpfile {

// Creates `dir` (mode 0755: the other daemons read what is left there) when missing; false when it exists but is no directory of
// this user (a link included).
bool ensurePrivateDir(const std::string& dir);
// Replaces `path` by a new file holding `data`; false on any failure (nothing half
// written is left behind).
bool writeReplacing(const std::string& path, const char* data, size_t len);
// `dir` with exactly one trailing '/'.
std::string withSlash(std::string dir);
// The value of environment variable `name`, or `fallback` when unset or empty.
std::string fromEnv(const char* name, const char* fallback);

} // namespace oxcan::tmpfile
