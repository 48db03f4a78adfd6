#pragma once

// Tags that open the text header of every file of the binary file families. In a file
// they stand without terminator.
inline constexpr const char* FILE_TAG_PREFIX = "OXVALDE";
inline constexpr const char* FILE_TAG_FIRMWARE = "OXVALDE_FIRMWAREFILE";
inline constexpr const char* FILE_TAG_MULTIPLE_FIRMWARE = "OXVALDE_MULTIPLE_FIRMWAREFILE";
inline constexpr const char* FILE_TAG_DAT = "OXVALDE_DAT_FILE";
inline constexpr const char* FILE_TAG_K5D = "OXVALDE_K5D_FILE";
inline constexpr const char* FILE_TAG_TEXTFO = "OXVALDE_TEXTFO_FILE";

// Values of getFileType.
inline constexpr int FILE_TAG_TYPE_NONE = 0;
inline constexpr int FILE_TAG_TYPE_FIRMWARE = 1;
inline constexpr int FILE_TAG_TYPE_MULTIPLE_FIRMWARE = 2;
inline constexpr int FILE_TAG_TYPE_DAT = 3;
inline constexpr int FILE_TAG_TYPE_K5D = 4;
inline constexpr int FILE_TAG_TYPE_TEXTFO = 5;

// Type of the file in buf by its tag: at offset 0 for files without a pre-header, at
// offset 12 for files with one. A buffer carrying the tag prefix at both offsets or at
// neither is no file of the families (0). Only bytes within len are compared, so a
// buffer too short for a tag does not match it.
int getFileType(char* buf, unsigned len);
