// The line reader of the program's configuration files in the gateway
// directory ("frgnames.cfg", "preamble.txt", "route.cfg", "mimetype.cfg"):
// a line ends at CR, LF, CR LF or LF CR; a line longer than the limit is
// taken up to the limit and the rest of it is passed over.
#pragma once
#include <cstdint>
#include <string_view>

#include "cxenv1a/codes.h"

// The longest line taken, in characters.
constexpr uint32_t CFG_LINE_MAX = 4095;

// Called with each line (1-based number, text without its end); a non-zero
// answer stops the reading and becomes its result.
using CfgLineFn = QmRc (*)(void* context, uint32_t number, std::string_view line);

// Reads the file line by line: 0, the callback's answer, 0x8209 when the file
// does not exist, or the file layer's error.
[[nodiscard]] QmRc cfg_read_lines(const char* path, CfgLineFn each, void* context);
// The text of a line after its leading blanks and tabs, up to a NUL byte;
// empty for a comment (nothing left, or "#" or ";" first).
std::string_view cfg_content(std::string_view line);
// The file's path in the directory into path_r (240 bytes): 0 or 0x820A.
[[nodiscard]] QmRc cfg_path(const char* directory, const char* name, char* path_r);
