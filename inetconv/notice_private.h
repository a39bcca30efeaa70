// The character-set side of status notices, shared by the notice's steps.
#pragma once
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "inetconv/charset_table.h"

struct CxeCtx;
struct StatusNotice;

// The notice charset: the charset of the strings file's language.
CharsetId notice_charset(CxeCtx* ctx);
// A text of the strings file (its native code page) in the notice charset.
std::string notice_native_text(CxeCtx* ctx, std::string_view text);
// Host 8-bit text in the notice charset; the host line break becomes CR LF.
std::string notice_host_text(CxeCtx* ctx, std::string_view host);
// The subject's header value: with MIME as RFC 1522 words from column 9
// where it needs them, else in the notice charset.
std::string notice_subject(CxeCtx* ctx, std::string_view subject);
// Writes the pending text of the current text part: with MIME its part
// header, then the text quoted-printable (90 % 7-bit or more) or base64 for
// the single-byte charsets. 0 or the stream's failure.
[[nodiscard]] QmRc notice_flush_text(StatusNotice* notice);
