// Shared by the class and membership files only.
#pragma once
#include "access/classes.h"

// key: a precedence or member type of 0 is left out, so that a find fills it in.
[[nodiscard]] QmRc cxac_membership_tree(GedPool* pool, const AccessMembership* m, bool key, GedNode** tree_r);
[[nodiscard]] QmRc cxac_member_tree(GedPool* pool, const AccessMember* m, bool key, GedNode** tree_r);

// Field lists of the walks and reads by record number.
extern const uint16_t CXAC_MEMBERSHIP_FIELDS[];
extern const uint16_t CXAC_MEMBER_MEMBERSHIP_FIELDS[];
extern const uint16_t CXAC_CLASS_FIELDS[];
extern const uint16_t CXAC_MEMBER_FIELDS[];
