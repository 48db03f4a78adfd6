#pragma once

#include <string>

// File operations on the configuration slots.
class SlotFiles {
public:
    SlotFiles() = delete;

    // Removes the directory with its content and creates it again (mode 0755); errors are
    // ignored, as the writes that follow report them.
    static void recreateDirectory(const std::string& path);
    // Copies `from` to `to` and fsyncs the copy. A missing source counts as success with
    // `copied` false; any other failure gives false with its errno in `error`.
    static bool copyFile(const std::string& from, const std::string& to, bool& copied, int& error);
    // The whole target of the link, however long; empty when it is no link.
    static std::string readLink(const std::string& path);
    // Opens the directory (or what a link names) and fsyncs it; false when it cannot.
    static bool fsyncDirectory(const std::string& path);
    // The whole file; empty when it cannot be read.
    static std::string readText(const std::string& path);
    // The last component of a path, trailing slashes ignored (the slot a link names).
    static std::string lastComponent(std::string path);
};
