// The one-line edit field of the log search: insert and overwrite, a view
// that scrolls over a longer text, and the Home prefix (Home then Left or
// Right jumps to the view's edge, Home twice to the text's ends).
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/console.h"
#include "engine/keys.h"
#include "engine/result.h"

namespace {

// How far the view jumps when the cursor leaves it.
constexpr int32_t SCROLL_STEP = 10;

// Keeps the cursor inside the view and the visible end after it.
void keep_in_view(CxeEditField* f) {
  const int32_t width = std::max<int32_t>(1, f->width);
  while (f->cursor < f->offset) f->offset = std::max(0, f->offset - SCROLL_STEP);
  while (f->cursor >= f->offset + width) f->offset = std::min(f->offset + SCROLL_STEP, f->cursor);
  f->visibleEnd = std::min(f->length, f->offset + width);
}

void place_cursor(const CxeEditField* f) { CxeConGotoXY(f->column + f->cursor - f->offset, f->row); }

void remove_at(CxeEditField* f, int32_t at) {
  std::memmove(f->text + at, f->text + at + 1, static_cast<size_t>(f->length - at));  // with the NUL
  --f->length;
}

void insert_char(CxeEditField* f, char c) {
  if (f->fresh) {
    f->length = f->cursor = f->offset = 0;
    f->text[0] = 0;
  }
  if (f->cursor >= f->maxLength) return;
  if (f->insertMode) {
    if (f->length >= f->maxLength) return;
    std::memmove(f->text + f->cursor + 1, f->text + f->cursor, static_cast<size_t>(f->length - f->cursor + 1));
    ++f->length;
  } else if (f->cursor == f->length) {
    ++f->length;
    f->text[f->length] = 0;
  }
  f->text[f->cursor++] = c;
  // Typing at the edge moves the view by one character, not by a jump.
  const int32_t width = std::max<int32_t>(1, f->width);
  if (f->cursor >= f->offset + width) f->offset = f->cursor - width + 1;
}

bool is_text_key(uint16_t key) { return key >= 32 && key < 256 && key != 127; }

}  // namespace

QmRc CxeEditFieldInit(CxeEditField* field, char* text, uint16_t max_length, uint16_t column, uint16_t row,
                      uint16_t width, int32_t blank_allowed) {
  field->insertMode = 1;
  field->fresh = 1;
  field->blankAllowed = blank_allowed;
  field->cursor = 0;
  field->offset = 0;
  field->homeCount = 0;
  field->column = column;
  field->row = row;
  field->maxLength = max_length;
  field->width = std::max<uint16_t>(1, std::min(width, max_length));
  field->text = text;
  field->length = static_cast<int32_t>(strnlen(text, max_length));
  text[field->length] = 0;
  field->visibleEnd = std::min<int32_t>(field->length, field->width);
  return 0;
}

void CxeEditFieldDraw(CxeEditField* field) {
  std::string out = "\x1d";
  for (int32_t i = field->offset; i < field->offset + field->width; ++i) {
    const char c = cxe_con_shown(i < field->visibleEnd ? field->text[i] : ' ');  // shown, never obeyed
    // The cursor is hidden on the console, so its place shows inverse.
    if (i == field->cursor) {
      out += '\x12';
      out += c;
      out += '\x1d';
    } else {
      out += c;
    }
  }
  out += '\x1c';
  CxeConGotoXY(field->column, field->row);
  CxeConPutStr(out.c_str());
  place_cursor(field);
}

void CxeEditFieldEnd(CxeEditField* field, int32_t position) {
  field->cursor = std::clamp(position, 0, field->length);
  keep_in_view(field);
  CxeEditFieldDraw(field);
}

QmRc CxeEditFieldKey(CxeEditField* field, uint16_t key) {
  CxeEditField* f = field;
  place_cursor(f);
  if (f->fresh) CxeEditFieldDraw(f);
  const uint16_t home = f->homeCount;
  f->homeCount = 0;
  QmRc rc = 0;
  switch (key) {
    case CXE_KEY_BACKSPACE:
      if (f->cursor > 0) remove_at(f, --f->cursor);
      break;
    case 11:
    case 12:
      if (f->fresh) {
        f->length = f->cursor = f->offset = 0;
        f->text[0] = 0;
      }
      break;
    case CXE_KEY_ESC:
    case CXE_KEY_F1:
      rc = CXE_EDIT_ESCAPE;
      break;
    case 10:
    case CXE_KEY_ENTER:
    case CXE_KEY_F7:
      rc = CXE_EDIT_ENTER;
      break;
    case CXE_KEY_HOME:
      f->homeCount = static_cast<uint16_t>(std::min(home + 1, 2));
      break;
    case CXE_KEY_LEFT:
      if (home == 1)
        f->cursor = f->offset;
      else if (home >= 2)
        f->cursor = f->offset = 0;
      else if (f->cursor > 0)
        --f->cursor;
      break;
    case CXE_KEY_RIGHT:
      if (home == 1) {
        f->cursor = std::max(f->offset, f->visibleEnd - 1);
      } else if (home >= 2) {
        f->cursor = f->length;
      } else if (f->cursor < f->length) {
        ++f->cursor;  // past the view's edge, the view moves on by a step
      }
      break;
    case CXE_KEY_END:
      f->cursor = f->length;
      break;
    case CXE_KEY_INSERT:
      f->insertMode = !f->insertMode;
      break;
    case CXE_KEY_DELETE:
      if (f->cursor < f->length) remove_at(f, f->cursor);
      break;
    case CXE_KEY_CTRL_END:
      f->length = f->cursor;
      f->text[f->length] = 0;
      break;
    default:
      if (key == ' ' && !f->blankAllowed) {
        rc = CXE_EDIT_ENTER;
        break;
      }
      // Control characters would be taken as layout when drawn: not text.
      if (is_text_key(key)) insert_char(f, static_cast<char>(key));
      break;
  }
  f->fresh = 0;
  keep_in_view(f);
  if (rc == 0) CxeEditFieldDraw(f);
  return rc;
}
