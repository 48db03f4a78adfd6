#pragma once

#include "support/temp_dir.h"

#include <map>
#include <string>

namespace oxtest {

// A boot loader environment in a plain file with its fw_env.config, written and read back
// with the fw_setenv / fw_printenv tools.
class UBootEnvFile {
public:
    // The environment holds `variables` (and "bootdelay", so that it is never empty).
    explicit UBootEnvFile(const std::map<std::string, std::string>& variables = {});

    const std::string& configPath() const { return m_config; }
    // The value as fw_printenv shows it; "<unset>" for a missing variable.
    std::string read(const std::string& name) const;
    bool ok() const { return m_ok; }

private:
    TempDir m_dir;
    std::string m_config;
    bool m_ok = false;
};

} // namespace oxtest
