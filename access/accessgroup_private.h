// Shared by the access-group file's reader and its user checks.
#pragma once
#include <cstdint>

#include "access/accessgroup.h"

struct CxeCtx;

// The loaded strings' text of an entry ("" when missing).
const char* ac_text(CxeCtx* ctx, uint32_t entry);
// The code-page type of the loaded strings (0 for single-byte languages).
int32_t ac_cp(CxeCtx* ctx);
// 1 when `text` begins with the whole of `keyword` (case-insensitive; an
// empty keyword never matches).
bool ac_begins(const char* text, const char* keyword);
bool ac_begins_any(CxeCtx* ctx, const char* text, std::initializer_list<uint32_t> entries);
bool ac_blank(char c);
// The group's values and pattern lists, empty.
void ac_group_reset(AccessGroup* g);
// Frees a pattern list and its stored patterns.
void ac_patterns_free(QmlstList** list);
// The rule-generated flag a value gives: 0 for a negative word.
uint32_t ac_rule_value(CxeCtx* ctx, const char* line);
// The decimal number of a keyword line's value.
int32_t ac_size_value(CxeCtx* ctx, const char* line);
