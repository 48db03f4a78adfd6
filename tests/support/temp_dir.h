#pragma once

#include <string>

namespace oxtest {

// A private temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `content` to path()/name (creating parent directories); returns the full path.
    std::string write(const std::string& name, const std::string& content) const;
    static std::string read(const std::string& fullPath);

private:
    std::string m_path;
};

} // namespace oxtest
