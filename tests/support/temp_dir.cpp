/*
 * Creates a uniquely named directory under the system temp path with mkdtemp and removes it
 * recursively on destruction; file and write build paths inside it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace oxtest {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // kept as the path.
    std::string base = std::filesystem::temp_directory_path().string() + "/oxtest-XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = base;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string& name) const
{
    return m_path + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::string full = file(name);
    // Missing parents are created so a name like "a/b.txt" works; trunc replaces earlier content.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
}

std::string TempDir::read(const std::string& fullPath)
{
    std::ifstream in(fullPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace oxtest
