// The host user an Internet address names, for the logins of the POP3 and
// IMAP4 servers.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// 0 with domain, post office and user in the record (initialised by the
// caller) as host 16-bit texts; 0x586E with *reason_r (when given) the
// strings text of the refusal; or the mapping's or the directory's error.
[[nodiscard]] QmRc LookupInternetUser(CxeCtx* ctx, CxeAddr* addr, const char* address, const char** reason_r);
