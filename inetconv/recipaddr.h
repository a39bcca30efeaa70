// Recipient addresses: the Internet address that goes into the RCPT TO line
// and the To and Cc headers for one recipient of a host message. Host users
// get their own Internet address (the address forms); recipients that the
// host routes through this gateway carry theirs inside the host address: in
// the user id, in the foreign parts, or in a gateway alias from the directory.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// The recipient's Internet address into out (256 bytes: at most 255
// characters and the NUL). 0; CX_UNDELIVERABLE when a part does not fit (an
// address without it would be none); 0x8101 when a needed part is missing or
// cannot be converted; a directory failure's code. The record's texts are
// rewritten in place (the caller frees them with the record).
[[nodiscard]] QmRc TransformRecpAddrToSmtp(CxeCtx* ctx, CxeAddr* addr, char* out);

// For a record whose domain and post office are a MIME-list entry or the
// gateway's own: the first foreign part becomes the domain and post office
// (split at its last "." outside double quotes; without one it is the post
// office alone) and leaves the list, an emptied list is freed. While parts
// remain it repeats on the new domain and post office. Answers 1 for each
// split after which parts remained, 0 when nothing or only the last was
// split; -1 when no memory was left (the record keeps what was done).
int SplitForeignParts(CxeCtx* ctx, CxeAddr* addr);
// Replaces *text by the n-th foreign part (from 1), "." and the old text;
// nothing happens when the text or that part is missing. 0 or 0x8101 (the
// text unchanged).
[[nodiscard]] QmRc PrependForeignPart(uint16_t** text, const uint16_t* parts, int n);
// The texts in a foreign-part list; 0 for none.
int CountForeignParts(const uint16_t* parts);

// 0 when the record's host domain and post office are an "fdmime" entry
// (*mime_r = 1) or an "fd822" entry (*mime_r = 0; mime_r may be null); the
// "fdmime" entries are tried first, an empty entry ends a list. 1 when
// neither, or when the record lacks either part.
int FindMimeDomain(CxeCtx* ctx, const CxeAddr* addr, uint16_t* mime_r);
