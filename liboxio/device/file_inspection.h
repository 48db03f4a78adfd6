#pragma once

#include "liboxio/device/file_info.h"

#include <string>

namespace oxio {

// Inspection of files offered to the device: what they are, for which device and node,
// which version. Stateless; never throws and never logs.

// A getFileType result as a FileType value: 1 and 2 give 3, 3 gives 2, 4 gives 4, 5 gives
// 5, anything else 1.
int convertK5FileType(int tagType);

// Any kind of file: the binary families first, then JSON files and bundles. False (with
// fileType Unknown) when nothing recognises the file.
bool getFileInfoOx(std::string& path, FileInfo& info);

// Firmware files and containers, binary function data, K5D and text files, by their first
// 268 bytes.
bool getFileInfoK5(std::string& path, FileInfo& info);

// Function data in JSON form, and system-update bundles (directly or through a remote
// firmware description), which RAUC inspects over the system bus.
bool getFileInfoGalvori(std::string& path, FileInfo& info);

} // namespace oxio
