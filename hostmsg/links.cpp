// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/links.h"

#include <initializer_list>

#include "engine/placeholder.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc g_ident_dest(CxeCtx* ctx, void* element, uint8_t* kind, uint16_t** first, uint16_t** second,
                  uint16_t** third) {
  *kind = 0;
  for (uint16_t** out : {first, second, third})
    if (out) *out = nullptr;
  CXE_PLACEHOLDER_ANSWER("g_ident_dest", 0);
}
