// Between the log window's writing half and its browsing half.
#pragma once
#include <cstdint>

#include "engine/logwin.h"

// Paints every row of screenCopy.
void logwin_paint_rows(CxeLogWindow* w);
// Bytes of text in time order (the marker excluded).
uint32_t logwin_text_length(const CxeLogWindow* w);
// Time-order offset -> file offset, and back.
uint32_t logwin_phys(const CxeLogWindow* w, uint32_t logical);
uint32_t logwin_logical(const CxeLogWindow* w, uint32_t phys);
// Puts the view's top at the line holding file offset `phys` (after the
// text moved under it) and reads the copy there.
void logwin_reposition(CxeLogWindow* w, uint32_t phys);
