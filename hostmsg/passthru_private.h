// Shared by the pass-through sending and receiving halves: text helpers over
// host 16-bit texts and the copy of a transport message's content.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/mt.h"
#include "hostmsg/text16.h"

struct CxeCtx;

namespace passthru {

// The module's tag in trace lines.
inline constexpr const char* PASS_TRACE_TAG = "CXEADPAS";

using text16::dup_text;
using text16::Text;
using text16::text_of;

bool same(const Text& a, const uint16_t* b);
// The elements of an element list (null gives none).
std::vector<Text> list_of(const uint16_t* list);
// A new element list block (each ended by 0, the list by one more), or null.
uint16_t* dup_list(const std::vector<Text>& parts);
// The text in double quotes, a backslash before each quote and backslash.
Text quoted(const uint16_t* text);
// Native text of a host text for log lines.
std::string native(const Text& t);

// Body packets, extended status, attributes and extended fields from one
// transport message to another. 0, CXE_FILE_ERROR or CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc copy_content(MtMsg from, MtMsg to);

}  // namespace passthru
