// Item text rendering. Each entry of the class's render list is rendered
// whole into the pending block and handed out as far as the caller's room
// allows, so no text is ever cut, whatever the room.
#include "hostmsg/stdmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/dbcs.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/att_private.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

constexpr unsigned char HARD_RETURN = 0xCC;
constexpr unsigned char WIDE_LEAD = 0xF0;  // a four-byte host character
constexpr int CHECK_BOX_INDENT = 13;
constexpr int32_t LANG_JAPANESE = 26;
constexpr uint32_t F103_PRIVATE = 0x80000;
constexpr uint32_t F103_REPLY_WHEN_CONVENIENT = 0x200;
constexpr uint32_t REPLY_ANY_TIME = 0xFFFFFFFF;

// The order here is the order of the output. A list has to end with CXE_STD_END, the one value at
// which CxeStandardMsgBlock stops, and each other id needs a bit in entry_bit, or rendering fails
// at that entry.
const uint16_t kMailList[] = {43003, 45,  31,    61, 97,    39,    116,   43001, 43005,
                              102,   112, 43006, 98, 43001, 43004, 43001, 30,    43002};
const uint16_t kNoteList[] = {43003, 31,  61,    97, 39,    34,    42056, 116, 43001, 43005,
                              102,   112, 43006, 98, 43001, 43004, 43001, 30,  43002};
const uint16_t kTaskList[] = {43003, 31,  61,  97,    39, 34,    53,    42056, 122, 116,  43001,
                              43005, 102, 112, 43006, 98, 43001, 43004, 43001, 30,  43002};
// 34 has to stay ahead of 53: the duration printed for 53 is counted from the start that entry 34
// left in the message's remembered value.
const uint16_t kAppointmentList[] = {43003, 31,    61,  97,  39, 116,   34,    53,    42056, 95,
                                     43001, 43005, 102, 112, 98, 43001, 43004, 43001, 30,    43002};
const uint16_t kPhoneList[] = {43003, 61,    97,  45,  37, 36,    38,    43001, 94,
                               43001, 43005, 102, 112, 98, 43001, 43004, 43002};

// Mail and unknown classes share the mail list. The header entry, when asked for, still refuses a
// class it does not know.
const uint16_t* render_list(uint16_t item_class) {
  switch (item_class) {
    case CXE_CLASS_NOTE:
      return kNoteList;
    case CXE_CLASS_TASK:
      return kTaskList;
    case CXE_CLASS_APPOINTMENT:
      return kAppointmentList;
    case CXE_CLASS_PHONE:
      return kPhoneList;
    default:
      return kMailList;
  }
}

// Wrapped-text fields and their labels.
struct WrappedEntry {
  uint16_t id;
  uint32_t bit;
  uint16_t label;
};
const WrappedEntry kWrapped[] = {
    {30, CXE_STD_F30, 35}, {31, CXE_STD_F31, 36},   {36, CXE_STD_F36, 37}, {37, CXE_STD_F37, 38},
    {38, CXE_STD_F38, 41}, {39, CXE_STD_F39, 39},   {61, CXE_STD_F61, 40}, {95, CXE_STD_F95, 42},
    {97, CXE_STD_F97, 43}, {116, CXE_STD_F116, 44},
};

// Also serves as the test whether an entry is wrapped text at all; render_entry treats the ids not
// found here one by one.
const WrappedEntry* wrapped_entry(uint16_t id) {
  for (const auto& w : kWrapped)
    if (w.id == id) return &w;
  return nullptr;
}

// The mask bit of an entry; 0 for one the lists may not hold.
uint32_t entry_bit(uint16_t id) {
  if (const WrappedEntry* w = wrapped_entry(id)) return w->bit;
  switch (id) {
    case 34:
      return CXE_STD_F34;
    case 45:
      return CXE_STD_F45;
    case 53:
      return CXE_STD_F53;
    case 42056:
      return CXE_STD_OCCURRENCES;
    case 94:
      return CXE_STD_CHECK_BOXES;
    case 122:
      return CXE_STD_PRIORITY;
    case 112:
      return CXE_STD_F112;
    case 102:
      return CXE_STD_F102;
    case 98:
      return CXE_STD_F98;
    case CXE_STD_STATUS_PRIVATE:
      return CXE_STD_PRIVATE;
    case CXE_STD_STATUS_NOTIFY:
      return CXE_STD_NOTIFY;
    case CXE_STD_HEADER:
      return CXE_STD_HEADER_LINE;
    case CXE_STD_TEXT_PART:
      return CXE_STD_TEXT;
    case CXE_STD_SEPARATOR:
      return CXE_STD_SEPARATORS;
    default:
      return 0;
  }
}

// One entry's rendering under way.
struct Render {
  CxeStandardMsg* m;
  CxeCtx* ctx;
  // Collects the whole entry before anything is handed out. If it stays empty, the entry had
  // nothing to say and CxeStandardMsgBlock goes on to the next one.
  std::string out;

  // Null without a context or state; rendering then goes on as single-byte US text.
  const CxeStringTable* table() const { return ctx && ctx->state ? ctx->state->strings : nullptr; }
  bool dbcs() const { return table() && table()->dbcs; }
  int32_t language() const { return table() ? table()->language : CXE_LANG_US; }

  const QmfField* field(uint16_t id) const { return m->record ? QmfLocateField(id, m->record) : nullptr; }
  // Leaves the target alone on failure, so a default set by the caller survives.
  static bool number(const QmfField* f, uint32_t* value_r) {
    if (!f || f->vkind != QMF_NUM) return false;
    *value_r = f->value.u;
    return true;
  }

  void byte(unsigned char b) { out.push_back(static_cast<char>(b)); }
  // A negative count would turn into a huge size in the cast, so it is raised to 0.
  void blanks(int n) { out.append(static_cast<size_t>(std::max(n, 0)), ' '); }
  void host(const char* s, size_t n) { out.append(s, n); }
  void line_end() { byte(HARD_RETURN); }

  // A fixed text of the strings table, as host text; the bytes written.
  size_t fixed(uint16_t entry, bool skip_blanks = false, size_t limit = SIZE_MAX) {
    const char* text = cxe_string(table(), entry);
    if (skip_blanks)
      while (*text == ' ') ++text;
    size_t n = std::min(std::strlen(text), limit);
    // Outside the double-byte languages the table's text is used byte for byte as host text.
    if (!dbcs()) {
      host(text, n);
      return n;
    }
    // Conversion can lengthen the text, so four bytes are reserved for each native byte and four
    // more: 20 bytes get a buffer of 84. The lengths passed are 16 bits wide and are capped to
    // fit.
    std::vector<uint8_t> buf(4 * n + 4);
    uint16_t len = static_cast<uint16_t>(std::min<size_t>(n, 0xFFF0));
    uint16_t room = static_cast<uint16_t>(std::min<size_t>(buf.size(), 0xFFFF));
    // A failed conversion prints nothing instead of a partly filled buffer.
    if (QmxltNativeTo6(text, &len, buf.data(), &room) != 0) room = 0;
    // The limit is applied a second time because the converted text may be longer than the native
    // text it was applied to above.
    n = std::min<size_t>(room, limit);
    host(reinterpret_cast<const char*>(buf.data()), n);
    return n;
  }
  // A label when labels are printed; its width.
  int label(uint16_t entry) {
    // Width 0 lets wrapped text use the full line and start its continuation lines at the left
    // edge.
    if (!(m->style & CXE_STD_LABELS)) return 0;
    return static_cast<int>(fixed(entry, !(m->style & CXE_STD_KEEP_BLANKS)));
  }
  // Indentation that follows the label blank rule.
  void indent(int n) {
    if (m->style & CXE_STD_KEEP_BLANKS) blanks(n);
  }
  void printf_text(const char* fmt, int a, int b = 0, int c = 0) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, fmt, a, b, c);
    // snprintf answers the length it wanted to write, which can exceed the buffer; at most 63
    // bytes are really there.
    if (n > 0) host(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }

  bool date_of(uint32_t seconds, QmdDate* d) const {
    QmdateZone zone = ctx && ctx->state ? ctx->state->config.timeZone : nullptr;
    std::memset(d, 0, sizeof *d);
    return QmdateSecs2Date(seconds, d, zone) == 0;
  }
  void weekday_name(uint8_t weekday, size_t limit = SIZE_MAX) {
    if (weekday <= 6) fixed(static_cast<uint16_t>(STR_WEEKDAY_0 + weekday), false, limit);
  }
  // Date (year first in a double-byte language), time on a 12-hour clock,
  // weekday.
  void date_text(uint32_t seconds, bool with_time) {
    QmdDate d;
    // A time that cannot be converted adds nothing. The caller's label and line end are still
    // printed.
    if (!date_of(seconds, &d)) return;
    // The month counts from 0, so January, month 0, prints as 01.
    if (dbcs())
      printf_text("%04d/%02d/%02d  ", d.year, d.month + 1, d.day);
    else
      printf_text("%02d/%02d/%04d  ", d.month + 1, d.day, d.year);
    if (with_time) {
      // Hour 0 becomes 12 am, 12 stays 12 pm, 13 becomes 01 pm, and 24 is taken as midnight, 12
      // am.
      const int hour = d.hour == 0 ? 12 : d.hour > 12 ? d.hour - 12 : d.hour;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02d:%02d %cm  ", hour, d.minute, d.hour < 12 || d.hour == 24 ? 'a' : 'p');
      host(buf, std::strlen(buf));
    }
    if (d.weekday <= 6) {
      host("(", 1);
      weekday_name(d.weekday);
      host(")  ", 3);
    }
  }
  // Days, hours and minutes; nothing below one minute.
  void duration_text(uint32_t seconds) {
    // 97200 seconds split into 1 day, 3 hours and 0 minutes; the zero part is skipped, and the
    // comma appears only between parts that are printed.
    const uint32_t parts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60};
    const uint16_t words[] = {STR_DURATION_DAY, STR_DURATION_HOUR, STR_DURATION_MINUTE};
    bool first = true;
    for (int i = 0; i < 3; ++i) {
      if (!parts[i]) continue;
      if (!first) host(", ", 2);
      first = false;
      printf_text("%d ", static_cast<int>(parts[i]));
      // The plural has to follow its singular directly in the strings table, since it is reached
      // by adding 1.
      fixed(static_cast<uint16_t>(words[i] + (parts[i] == 1 ? 0 : 1)));
    }
  }
};

// The value of a text field (its bytes up to a NUL or its length).
bool text_of(const QmfField* f, const unsigned char** text_r, size_t* length_r) {
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return false;
  const auto* t = static_cast<const unsigned char*>(f->value.p);
  size_t n = f->length;
  // For a block the stated length is also held to the size really allocated, so a length that is
  // too large cannot lead the search past its end. A reference has only its stated length. An
  // empty text still counts as present.
  if (f->vkind == QMF_BLOCK) n = std::min(n, _QmmmSize(f->value.p));
  *text_r = t;
  *length_r = static_cast<size_t>(std::find(t, t + n, 0) - t);
  return true;
}

// Wrapped text: lines of at most (width - label) characters, broken after a
// blank where there is one; continuation lines indented by the label.
void render_wrapped(Render& r, const WrappedEntry& w, const unsigned char* text, size_t n) {
  // Field 30 is set off from what precedes it by a line end of its own, ahead of the label.
  if (w.id == 30) r.line_end();
  const int label = r.label(w.label);
  // At least one character a line, so the loop moves forward even when the label is as wide as the
  // line: width 10 with a label of 13 gives 1, not -3.
  const int step = std::max(1, static_cast<int>(r.m->width) - label);
  size_t pos = 0;
  std::vector<size_t> starts;
  while (pos < n) {
    starts.clear();
    size_t fwd = pos;
    // Counts characters, not bytes, and notes where each one starts. The search for a blank then
    // looks only at character starts and cannot mistake an inner byte of a four-byte character for
    // a blank.
    for (int i = 0; i < step && fwd < n; ++i) {
      starts.push_back(fwd);
      fwd += text[fwd] == WIDE_LEAD ? 4 : 1;
    }
    fwd = std::min(fwd, n);  // a four-byte character cut by the text's end
    size_t end = fwd;
    // If the text ends here or the next character is a blank, the line already stops at a word's
    // end and needs no search.
    if (fwd < n && text[fwd] != ' ') {
      // Back over whole characters to a blank; none before the line start
      // is a hard break at the forward point.
      for (size_t k = starts.size(); k-- > 1;) {
        // With 8 characters a line, "hello world" first reaches "hello wo". The blank at offset 5
        // moves the end back to 6, so the line is "hello " and the next one starts with "world".
        if (text[starts[k]] == ' ') {
          end = starts[k] + 1;
          break;
        }
      }
    }
    r.host(reinterpret_cast<const char*>(text + pos), end - pos);
    r.line_end();
    // Blanks at the break are dropped so that the next line starts with a word. Text that ends in
    // blanks gets no further line and no indentation.
    pos = end;
    while (pos < n && text[pos] == ' ') ++pos;
    if (pos < n) r.blanks(label);
  }
  // Reached without a line end when the text was empty and only a label was written; otherwise the
  // loop has already ended the line.
  if (r.out.empty() || static_cast<unsigned char>(r.out.back()) != HARD_RETURN) r.line_end();
  // Tells the next separator entry that there is something to separate.
  r.m->linePending = 1;
}

// Occurrences: one call a start date; after the last one, but for notes,
// the duration.
QmRc render_occurrence(Render& r, const QmfField* f, bool* done_r) {
  *done_r = true;
  QmfField* decoded = nullptr;
  const QmfField* s = nullptr;
  if (f->vkind == QMF_RECORD) {
    s = static_cast<const QmfField*>(f->value.p);
  } else if ((f->vkind == QMF_BLOCK || f->vkind == QMF_REF) && f->value.p) {
    // A value that cannot be decoded skips the entry without failing the whole item.
    if (QmeGetStructFields(f->value.p, CXE_FLD_42056, &decoded) != 0) return 0;
    s = decoded;
  }
  if (!s) return 0;
  std::vector<uint32_t> starts;
  uint32_t duration = 0;
  bool has_duration = false;
  // Field 34 repeats, once for each start; of field 7 the first numeric one counts as the
  // duration.
  for (const QmfField* g = s; g->id != QMF_END; ++g) {
    uint32_t v = 0;
    if (g->id == 34 && Render::number(g, &v)) starts.push_back(v);
    if (g->id == 7 && !has_duration) has_duration = Render::number(g, &duration);
  }
  // The starts were copied out as plain numbers, so the decoded record is no longer needed. A
  // record found in place is not owned here and is not freed.
  QmfFreeField(decoded);
  CxeStandardMsg* m = r.m;
  // With no starts at all, index 0 is already past the end: the entry finishes without a line, and
  // the duration is left out too.
  if (m->subIndex >= starts.size()) {
    m->subIndex = 0;
    return 0;
  }
  const bool note = m->itemClass == CXE_CLASS_NOTE;
  if (m->subIndex == 0)
    r.label(r.language() == LANG_JAPANESE ? STR_ITEM_LABEL_START
            : note                        ? STR_ITEM_LABEL_POSTED
                                          : STR_ITEM_LABEL_START);
  else
    r.indent(CHECK_BOX_INDENT);
  // Only a note in a double-byte language goes without the time of day.
  r.date_text(starts[m->subIndex], !r.dbcs() || !note);
  r.line_end();
  ++m->subIndex;
  m->linePending = 1;
  // More starts follow, so the list position stays on this entry. The next call decodes the field
  // again and finds its place by subIndex alone.
  if (m->subIndex < starts.size()) {
    *done_r = false;
    return 0;
  }
  if (!note) {
    r.label(r.language() == LANG_JAPANESE && m->itemClass == CXE_CLASS_TASK ? STR_ITEM_LABEL_DUE
                                                                            : STR_ITEM_LABEL_DURATION);
    r.duration_text(duration);
    r.line_end();
  }
  // Check boxes count with the same index, so it has to be 0 again when the entry is done.
  m->subIndex = 0;
  return 0;
}

// One check-box line of the phone message's field 94.
bool render_check_boxes(Render& r) {
  CxeStandardMsg* m = r.m;
  // The field is read for the first line only; its bits wait in remembered for the other three
  // calls.
  if (m->subIndex == 0) {
    uint32_t v = 0;
    if (!Render::number(r.field(94), &v)) {
      // The marker does not outlast this call: render_entry sets it back to 0, and the entry ends
      // without a line.
      m->subIndex = 99;  // nothing to render
      return true;
    }
    m->remembered = v;
  }
  // Even bits belong to the left column and odd bits to the right. A value of 0x9, which is 0x1
  // plus 0x8, marks the left box of the first line and the right box of the second.
  static const uint32_t left_bits[] = {0x1, 0x4, 0x10, 0x40};
  static const uint32_t right_bits[] = {0x2, 0x8, 0x20};
  const uint16_t i = m->subIndex;
  r.indent(CHECK_BOX_INDENT);
  char box[8];
  std::snprintf(box, sizeof box, "[%c] ", m->remembered & left_bits[i] ? 'X' : ' ');
  r.host(box, 4);
  r.fixed(static_cast<uint16_t>(STR_ITEM_BOX_TELEPHONED + i));
  // The fourth line has a left box only, and right_bits has no entry for it.
  if (i < 3) {
    std::snprintf(box, sizeof box, "[%c] ", m->remembered & right_bits[i] ? 'X' : ' ');
    r.host(box, 4);
    r.fixed(static_cast<uint16_t>(STR_ITEM_BOX_CAME_TO_SEE + i));
  }
  r.line_end();
  // False keeps the list position on this entry, so the four lines come out over four calls.
  if (++m->subIndex < 4) return false;
  m->subIndex = 0;
  m->linePending = 1;
  return true;
}

void render_priority(Render& r) {
  uint32_t priority = 0;
  // Priority 0 counts as none, like a missing field, and prints no label either.
  if (!Render::number(r.field(122), &priority) || priority == 0) return;
  r.label(STR_ITEM_LABEL_PRIORITY);
  uint32_t ch = 0;
  // Field 120 holds an optional character that goes before the number: 0x41 with priority 1 prints
  // "A 1" in a single-byte language; without it the line holds just "1".
  if (Render::number(r.field(120), &ch) && ch != 0) {
    uint16_t c = static_cast<uint16_t>(ch);
    if (r.dbcs()) {
      c = CxeDbcsHostToNative(c, r.language());
      // A converted character that fits one byte has no high byte to write; writing it anyway
      // would put a zero byte into the text.
      if (c >> 8) r.byte(static_cast<unsigned char>(c >> 8));
    }
    r.byte(static_cast<unsigned char>(c & 0xFF));
    r.printf_text(" %d", static_cast<int>(priority));
  } else {
    r.printf_text("%d", static_cast<int>(priority));
  }
  r.line_end();
  r.m->linePending = 1;
}

// The status lines; nothing when the item says nothing of the kind.
void render_status(Render& r, uint16_t id) {
  // The private and notify lines have no field of their own and depend on the flags alone.
  const QmfField* f = id == CXE_STD_STATUS_PRIVATE || id == CXE_STD_STATUS_NOTIFY ? nullptr : r.field(id);
  uint32_t v = 0;
  bool have = Render::number(f, &v);
  uint32_t flags = 0;
  const bool have_flags = Render::number(r.field(CXE_FLD_103_FLAGS), &flags);
  // Fields 102 and 112 speak only through their own value. The other entries can still draw on the
  // flags: a missing field 98 becomes "any time" when the reply flag is set, and without flags
  // there is nothing to print.
  if (!have && id != 102 && id != 112) {
    if (!have_flags) return;
    if (id == 98) {
      if (!(flags & F103_REPLY_WHEN_CONVENIENT)) return;
      v = REPLY_ANY_TIME;
      have = true;
    }
  }
  // The text is gathered apart from r so that the opening and closing strings are written only
  // around something.
  Render text{r.m, r.ctx, {}};
  switch (id) {
    case CXE_STD_STATUS_PRIVATE:
      if (flags & F103_PRIVATE) text.fixed(STR_ITEM_PRIVATE);
      break;
    case 102:
      // Accepts the full hundreds from 200 to 600, which have to stand in a row in the strings
      // table: 300 picks the second text, while 250 prints nothing.
      if (have && v >= 200 && v <= 600 && v % 100 == 0)
        text.fixed(static_cast<uint16_t>(STR_ITEM_STATUS_200 + (v / 100 - 2)));
      break;
    // Only 1 and 4 have a text; other values leave the line out.
    case 112:
      if (have && v == 1) text.fixed(STR_ITEM_PRIORITY_HIGH);
      if (have && v == 4) text.fixed(STR_ITEM_PRIORITY_LOW);
      break;
    case CXE_STD_STATUS_NOTIFY:
      // Needs both the setting in the state's description and the item's own flag; the class then
      // chooses the wording.
      if (r.ctx && r.ctx->state && r.ctx->state->desc.notifyOnClose == 1 && (flags & CXE_F103_NOTIFY))
        text.fixed(r.m->itemClass == CXE_CLASS_NOTE   ? STR_ITEM_NOTIFY_NOTE
                   : r.m->itemClass == CXE_CLASS_TASK ? STR_ITEM_NOTIFY_TASK
                                                      : STR_ITEM_NOTIFY_OPENED);
      break;
    case 98: {
      if (!have || v == 0) break;
      if (v == REPLY_ANY_TIME) {
        text.fixed(STR_ITEM_REPLY_REQUESTED);
        break;
      }
      QmdDate d;
      if (!r.date_of(v, &d)) break;
      if (r.language() == LANG_JAPANESE) {
        text.fixed(STR_ITEM_REPLY_BY);
        text.printf_text("%2d/%d/%d (", d.year, d.month + 1, d.day);
        text.weekday_name(d.weekday);
        text.host(")", 1);
        text.fixed(STR_ITEM_REPLY_BY_END);
      } else {
        text.fixed(STR_ITEM_REPLY_BY, false, 160);
        text.printf_text("%d/%d/%d (", d.month + 1, d.day, d.year);
        text.weekday_name(d.weekday, 30);
        text.host(")", 1);
      }
      break;
    }
    default:
      break;
  }
  if (text.out.empty()) return;
  r.fixed(STR_ITEM_STATUS_OPEN);
  r.out += text.out;
  r.fixed(STR_ITEM_STATUS_CLOSE);
  r.line_end();
  r.m->linePending = 1;
}

// Mail has no type line and answers 0 with nothing written.
QmRc render_header(Render& r) {
  uint16_t name = 0;
  switch (r.m->itemClass) {
    case CXE_CLASS_MAIL:
      return 0;
    case CXE_CLASS_NOTE:
      name = STR_ITEM_CLASS_NOTE;
      break;
    case CXE_CLASS_TASK:
      name = STR_ITEM_CLASS_TASK;
      break;
    case CXE_CLASS_APPOINTMENT:
      name = STR_ITEM_CLASS_APPOINTMENT;
      break;
    case CXE_CLASS_PHONE:
      name = STR_ITEM_CLASS_PHONE;
      break;
    default:
      // render_entry returns before it moves the position, so a further call meets the same entry
      // and fails again.
      return CXE_ARGUMENT_ERROR;
  }
  r.label(STR_ITEM_LABEL_TYPE);
  r.fixed(name);
  r.line_end();
  r.m->linePending = 1;
  return 0;
}

// Renders the current entry into r.out and moves the position when the
// entry is done. The text part is not handled here.
QmRc render_entry(Render& r) {
  CxeStandardMsg* m = r.m;
  const uint16_t id = *m->position;
  const uint32_t bit = entry_bit(id);
  if (!bit) return CXE_ARGUMENT_ERROR;
  bool done = true;
  QmRc rc = 0;
  // When field 42056 is present, render_occurrence prints the starts and the duration, so entries
  // 34, 45 and 53 stay silent to avoid showing them twice.
  const bool occurrences = r.field(CXE_FLD_42056) != nullptr;
  // An entry left out by the mask still counts as done, and the position moves past it.
  if (m->mask & bit) {
    if (const WrappedEntry* w = wrapped_entry(id)) {
      const unsigned char* text = nullptr;
      size_t n = 0;
      if (text_of(r.field(id), &text, &n)) render_wrapped(r, *w, text, n);
    } else {
      uint32_t v = 0;
      switch (id) {
        case 34:
        case 45:
          if (occurrences || !Render::number(r.field(id), &v)) break;
          r.label(m->itemClass == CXE_CLASS_TASK || m->itemClass == CXE_CLASS_APPOINTMENT ||
                          (m->itemClass == CXE_CLASS_NOTE && r.dbcs())
                      ? STR_ITEM_LABEL_START
                      : STR_ITEM_LABEL_DATE);
          r.date_text(v, m->itemClass != CXE_CLASS_NOTE && m->itemClass != CXE_CLASS_TASK);
          r.line_end();
          // Entry 53 needs this start to work out a duration.
          m->remembered = v;
          m->linePending = 1;
          break;
        case 53:
          if (occurrences || !Render::number(r.field(53), &v)) break;
          // Except for tasks, an end equal to the remembered start carries no information and is
          // skipped.
          if (m->itemClass != CXE_CLASS_TASK && v == m->remembered) break;
          r.label(m->itemClass == CXE_CLASS_APPOINTMENT ? STR_ITEM_LABEL_DURATION : STR_ITEM_LABEL_DUE);
          // A task shows its due date, the other classes the time between: a start of 1000000 and
          // an end of 1005400 leave 5400 seconds, 1 hour and 30 minutes. An end before the start
          // counts as 0, since the unsigned difference would wrap around.
          if (m->itemClass == CXE_CLASS_TASK)
            r.date_text(v, false);
          else
            r.duration_text(v > m->remembered ? v - m->remembered : 0);
          r.line_end();
          m->remembered = 0;
          m->linePending = 1;
          break;
        case 42056:
          if (const QmfField* f = r.field(CXE_FLD_42056)) rc = render_occurrence(r, f, &done);
          break;
        case 94:
          done = render_check_boxes(r);
          if (m->subIndex == 99) m->subIndex = 0;
          break;
        case 122:
          render_priority(r);
          break;
        case CXE_STD_HEADER:
          rc = render_header(r);
          if (rc) return rc;  // rendering stops here
          break;
        case CXE_STD_SEPARATOR:
          // Clearing the mark means that several separators in a row give one empty line at most,
          // and none while nothing has been printed before them.
          if (m->linePending) {
            m->linePending = 0;
            r.line_end();
          }
          break;
        default:
          render_status(r, id);
          break;
      }
    }
  }
  // An unfinished entry, with further occurrences or check-box lines to come, keeps its place and
  // is rendered again by the next call.
  if (done) ++m->position;
  return rc;
}

// Hands out pending bytes; true when the call produced something.
bool drain(CxeStandardMsg* m, unsigned char* buffer, uint16_t room, uint16_t* produced) {
  // Hands a long entry out in pieces: 300 pending bytes with room for 128 leave as 128, 128 and
  // 44.
  if (m->pendingOffset >= m->pendingLength) return false;
  const uint32_t n = std::min<uint32_t>(room, m->pendingLength - m->pendingOffset);
  std::memcpy(buffer, m->pending + m->pendingOffset, n);
  m->pendingOffset += n;
  *produced = static_cast<uint16_t>(n);
  return n != 0;
}

QmRc keep_pending(CxeStandardMsg* m, const std::string& bytes) {
  if (bytes.size() > UINT32_MAX) return CXE_OUT_OF_MEMORY;
  // The block is kept from entry to entry and only ever grows. The old bytes may be overwritten
  // because CxeStandardMsgBlock renders a new entry only once the pending ones have been handed
  // out.
  if (_QmmmSize(m->pending) < bytes.size()) {
    auto* grown = static_cast<unsigned char*>(_QmmmRealloc(m->pending, bytes.size()));
    // The old block still belongs to the message when growing fails, and CxeStandardMsgClose frees
    // it.
    if (!grown) {
      att_log_no_memory(m->text.owner);
      return CXE_OUT_OF_MEMORY;
    }
    m->pending = grown;
  }
  std::memcpy(m->pending, bytes.data(), bytes.size());
  m->pendingLength = static_cast<uint32_t>(bytes.size());
  m->pendingOffset = 0;
  return 0;
}

}  // namespace

QmRc CxeStandardMsgOpenBase(CxeCtx* ctx, QmfField* record, CxeStandardMsg* msg, uint32_t mask, uint16_t style,
                            uint16_t width) {
  // Wipes the structure without freeing anything, so a message in use has to be closed before it
  // is opened again.
  std::memset(msg, 0, sizeof *msg);
  msg->text.owner = ctx;
  // Only the pointer is kept; the record has to stay in place until rendering is over.
  msg->record = record;
  (void)read_field76_level(record, &msg->itemClass);
  msg->position = render_list(msg->itemClass);
  msg->mask = mask;
  msg->style = style;
  msg->width = width;
  if (mask & CXE_STD_TEXT) {
    bool opened = false;
    QmfField copy{};
    QmfField* cursor = nullptr;
    for (QmfField* f = record ? CxeFindFirstAttachmentField(ctx, record, &copy, &cursor) : nullptr; f;
         f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
      if (!f->value.p) {
        att_log_no_memory(ctx);
        return CXE_OUT_OF_MEMORY;
      }
      // A value that is no descriptor holds no text part.
      if (f->vkind != QMF_OBJECT || !CxeAttachmentIs(static_cast<QmfObjectHead*>(f->value.p))) continue;
      auto* att = reinterpret_cast<CxeAttachment*>(static_cast<QmfObjectHead*>(f->value.p));
      // Only the first text attachment is tried; when opening it fails, later ones are not looked
      // at.
      if (att->kind != CXE_ATT_KIND_TEXT) continue;
      opened = CxeGetAttachmentOpen(ctx, att, &msg->text, nullptr) == 0;
      break;
    }
    // The item is still rendered without its text. The owner has to be set again after the wipe
    // because CxeStandardMsgBlock takes its context from there.
    if (!opened) {
      std::memset(&msg->text, 0, sizeof msg->text);
      msg->text.owner = ctx;
      msg->mask &= ~CXE_STD_TEXT;
    }
  }
  // Nothing is left to render, for example when only the text was asked for and the item has none.
  return msg->mask == 0 ? CXE_NO_MORE : 0;
}

// On entry the length is the room in the buffer, on return the bytes written. The caller repeats
// the call until it gets 0 bytes, which with a result of 0 marks the end of the item.
QmRc CxeStandardMsgBlock(unsigned char* buffer, uint16_t* length, CxeStandardMsg* msg) {
  CxeCtx* ctx = msg->text.owner;
  (void)CxePulse(ctx);  // the stop code is the caller's to act on
  const uint16_t room = *length;
  if (room == 0) return 0;
  *length = 0;
  // What remains of the previous entry goes out first, or the output would lose its order.
  if (drain(msg, buffer, room, length)) return 0;
  QmRc result = 0;
  while (*msg->position != CXE_STD_END && *length == 0) {
    if (*msg->position == CXE_STD_TEXT_PART) {
      // The text part is read straight into the caller's buffer and bypasses the pending block.
      // The position stays on it until a read gives no bytes or fails.
      uint16_t got = room;
      QmRc rc = (msg->mask & CXE_STD_TEXT) ? CxeGetAttachmentBlock(buffer, &got, &msg->text, CXE_FORK_DATA) : 0;
      if (!(msg->mask & CXE_STD_TEXT) || rc != 0) got = 0;
      if (rc) result = rc;  // the text part ends; the rest still renders
      if (got) {
        *length = got;
        return result;
      }
      // Lets a separator after the text print its empty line.
      if (msg->mask & CXE_STD_TEXT) msg->linePending = 1;
      ++msg->position;
      continue;
    }
    Render r{msg, ctx, {}};
    if (QmRc rc = render_entry(r)) return rc;
    // This cannot loop forever: an entry that is not done has written at least a line end, so
    // empty output means that the position has moved on.
    if (r.out.empty()) continue;
    if (QmRc rc = keep_pending(msg, r.out)) return rc;
    (void)drain(msg, buffer, room, length);
  }
  return result;
}

QmRc CxeStandardMsgClose(CxeCtx* ctx, CxeStandardMsg* msg) {
  // The mask bit doubles as the mark that the text attachment is open. Clearing it, together with
  // the pending fields, makes a second close harmless.
  if (msg->mask & CXE_STD_TEXT) (void)CxeGetAttachmentClose(ctx, &msg->text);  // answers 0
  msg->mask &= ~CXE_STD_TEXT;
  _QmmmFree(msg->pending);
  msg->pending = nullptr;
  msg->pendingLength = msg->pendingOffset = 0;
  return 0;
}

// Lets an opened item act as the source of a stage chain: the input arguments are ignored, and the
// stage's data has to point to the opened message.
QmRc std_msg_stream(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  return CxeStandardMsgBlock(dst, room, static_cast<CxeStandardMsg*>(stage->data));
}

QmRc CxeGetFieldNativeText(CxeCtx*, QmfField* record, uint16_t id, char* out, uint32_t size, uint32_t* length_r) {
  *length_r = 0;
  const QmfField* f = record ? QmfLocateField(id, record) : nullptr;
  // A missing or non-text field is no error: the answer is 0 with length 0.
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p || !out || size == 0) return 0;
  uint16_t len = f->length;
  uint16_t room = static_cast<uint16_t>(std::min<uint32_t>(size, 0xFFFF));
  // The length handed back is what counts; no terminator is added here. When the conversion fails,
  // it stays 0.
  if (QmRc rc = Qmxlt6ToNative(static_cast<const uint8_t*>(f->value.p), &len, out, &room)) return rc;
  *length_r = room;
  return 0;
}
