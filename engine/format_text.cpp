// The positional formatter. Output is always bounded by the caller's span:
// a text that does not fit is cut and still NUL-ended, never overflowed.
#include <cstring>

#include "cxenv1a/qmdate.h"
#include "engine/format.h"
#include "engine/result.h"

namespace {

// A width above any output buffer of the engine; larger digits are capped so
// the parser cannot overflow.
constexpr uint32_t FORMAT_WIDTH_CAP = 0xFFFF;
// Each letter here has its case in format_write; any other letter leaves the '%' and what follows
// it as ordinary text.
constexpr const char* FORMAT_LETTERS = "zjcbxkwymrdtspnq";
constexpr const char* HEX_DIGITS = "0123456789ABCDEF";

// Collects output in the caller's span. at is the index of the ending NUL, so the text is ended
// after each put; the caller writes the first NUL itself and must not pass an empty span.
struct format_out {
  std::span<char> buf;
  size_t at = 0;

  // One byte stays reserved for the NUL: a span of 4 takes 3 characters, a span of 1 takes none.
  bool full() const { return at + 1 >= buf.size(); }
  void put(char c) {
    if (full()) return;
    buf[at++] = c;
    buf[at] = '\0';
  }
  void put_n(const char* p, size_t n) {
    for (size_t i = 0; i < n && !full(); ++i) put(p[i]);
  }
  // Stopping at a full buffer keeps a width of 65535 from looping on with nothing left to write.
  void fill(char c, size_t n) {
    for (size_t i = 0; i < n && !full(); ++i) put(c);
  }
};

// One parsed directive. start and end point into the format itself, so the text between two
// directives can be copied straight from it.
struct format_directive {
  const char* start;  // its '%'
  const char* end;    // just after its index digit
  // Set by '+', clear for '-' or no sign. It pads on the left, and for a text that is too long it
  // keeps the end instead of the beginning.
  bool right;
  bool hasWidth;
  uint32_t width;
  char letter;
  int index;
};

// Reads a directive at p (a '%'); false when what follows is not complete.
bool format_parse_directive(const char* p, format_directive* d) {
  // "%+5d3" gives right, width 5, letter d, index 3. On false the directive is only partly filled
  // and must not be used.
  const char* q = p + 1;
  d->start = p;
  d->right = false;
  d->hasWidth = false;
  d->width = 0;
  if (*q == '+' || *q == '-') {
    d->right = (*q == '+');
    ++q;
  }
  while (*q >= '0' && *q <= '9') {
    d->hasWidth = true;
    uint32_t next = d->width * 10 + static_cast<uint32_t>(*q - '0');
    d->width = next > FORMAT_WIDTH_CAP ? FORMAT_WIDTH_CAP : next;
    ++q;
  }
  // strchr also finds the ending NUL of the letter list, so the end of the format has to be tested
  // first, or the parser would step past it.
  if (*q == '\0' || !std::strchr(FORMAT_LETTERS, *q)) return false;
  d->letter = *q++;
  // The index is a single digit: "%d12" is argument 1 followed by the text "2".
  if (*q < '0' || *q > '9') return false;
  d->index = *q - '0';
  d->end = q + 1;
  return true;
}

// Digits of a magnitude, most significant first, into digits_r (>= 21 bytes).
size_t format_digits(uint64_t value, unsigned radix, char* digits_r) {
  char rev[24];
  size_t n = 0;
  // The body runs at least once, so 0 gives the digit "0". The largest 64-bit value has 20 decimal
  // digits and fits rev.
  do {
    rev[n++] = HEX_DIGITS[value % radix];
    value /= radix;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) digits_r[i] = rev[n - 1 - i];
  return n;
}

// A width is only a minimum here, digits are never cut. With width 4, hexadecimal 2F becomes
// "002F" when right-aligned and "2F" plus two spaces otherwise.
void format_number(format_out& out, const format_directive& d, bool negative, uint64_t magnitude, unsigned radix) {
  char digits[24];
  size_t n = format_digits(magnitude, radix, digits);
  // The sign counts towards the width: -42 right-aligned in 5 is two spaces and "-42".
  size_t len = n + (negative ? 1 : 0);
  size_t pad = (d.hasWidth && d.width > len) ? d.width - len : 0;
  if (d.right && radix == 16) {
    out.fill('0', pad);
    out.put_n(digits, n);
    return;
  }
  if (d.right) out.fill(' ', pad);
  if (negative) out.put('-');
  out.put_n(digits, n);
  if (!d.right) out.fill(' ', pad);
}

// Characters of a text argument: native text, or the low byte of each unit of
// a 16-bit text. A null text prints as empty.
struct format_text_view {
  const char* text8 = nullptr;
  const uint16_t* text16 = nullptr;
  size_t length = 0;
  char at(size_t i) const { return text8 ? text8[i] : static_cast<char>(text16[i] & 0xFF); }
};

format_text_view format_text_of(const CxeArg* a) {
  format_text_view v;
  if (!a) return v;
  if (a->kind == CxeArgKind::Text && a->text) {
    v.text8 = a->text;
    v.length = std::strlen(a->text);
  } else if (a->kind == CxeArgKind::Text16 && a->text16) {
    v.text16 = a->text16;
    while (v.text16[v.length] != 0) ++v.length;
  }
  return v;
}

void format_text(format_out& out, const format_directive& d, const format_text_view& v) {
  size_t first = 0;
  size_t count = v.length;
  size_t pad = 0;
  // For text the width cuts as well as pads: "ABCDEF" in width 4 gives "CDEF" with '+' and "ABCD"
  // without. Without a width the whole text is printed.
  if (d.hasWidth) {
    if (d.right) {
      if (count > d.width) {
        first = count - d.width;
        count = d.width;
      } else {
        pad = d.width - count;
      }
    } else {
      if (count > d.width) count = d.width;
      pad = d.width - count;
    }
  }
  if (d.right) out.fill(' ', pad);
  for (size_t i = 0; i < count && !out.full(); ++i) {
    char c = v.at(first + i);
    // A 16-bit unit such as 0x0100 has a zero low byte; written out, it would end the text early.
    if (c != '\0') out.put(c);
  }
  if (!d.right) out.fill(' ', pad);
}

void format_time(format_out& out, const format_directive& d, uint32_t seconds) {
  QmdDate date{};
  if (QmdateSecs2Date(seconds, &date, nullptr) != 0) {
    // Without a zone the conversion cannot fail; keep the day's time anyway.
    uint32_t s = seconds % 86400;
    date.hour = static_cast<uint8_t>(s / 3600);
    date.minute = static_cast<uint8_t>(s / 60 % 60);
    date.second = static_cast<uint8_t>(s % 60);
  }
  // Eight characters without a NUL, so the length is passed to put_n: 3661 seconds is 01:01:01.
  char t[9];
  const uint8_t parts[3] = {date.hour, date.minute, date.second};
  for (int i = 0; i < 3; ++i) {
    t[i * 3] = static_cast<char>('0' + parts[i] % 100 / 10);
    t[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    if (i < 2) t[i * 3 + 2] = ':';
  }
  size_t pad = (d.hasWidth && d.width > 8) ? d.width - 8 : 0;
  if (d.right) out.fill(' ', pad);
  out.put_n(t, 8);
  if (!d.right) out.fill(' ', pad);
}

void format_write(format_out& out, const format_directive& d, const CxeArg* a) {
  // A directive without a numeric argument prints as a zero of its kind, so a
  // mismatched entry shows up in the text instead of reading a wrong size.
  int64_t raw = (a && a->kind == CxeArgKind::Number) ? a->num : 0;
  // The letter fixes how many low bits of the number count: -1 prints as FF with z, 255 with j and
  // -1 with b.
  switch (d.letter) {
    case 'z':
      format_number(out, d, false, static_cast<uint8_t>(raw), 16);
      break;
    case 'j':
      format_number(out, d, false, static_cast<uint8_t>(raw), 10);
      break;
    case 'c': {
      char c = static_cast<char>(raw & 0xFF);
      if (c != '\0') out.put(c);
      break;
    }
    case 'b': {
      int8_t v = static_cast<int8_t>(raw);
      format_number(out, d, v < 0,
                    v < 0 ? static_cast<uint64_t>(-static_cast<int32_t>(v)) : static_cast<uint64_t>(v), 10);
      break;
    }
    case 'x':
      format_number(out, d, false, static_cast<uint16_t>(raw), 16);
      break;
    case 'k':
      format_number(out, d, false, static_cast<uint16_t>(raw), 10);
      break;
    case 'w': {
      int16_t v = static_cast<int16_t>(raw);
      format_number(out, d, v < 0,
                    v < 0 ? static_cast<uint64_t>(-static_cast<int32_t>(v)) : static_cast<uint64_t>(v), 10);
      break;
    }
    case 'y':
      format_number(out, d, false, static_cast<uint32_t>(raw), 16);
      break;
    case 'm':
    case 'r':
      format_number(out, d, false, static_cast<uint32_t>(raw), 10);
      break;
    case 'd': {
      int32_t v = static_cast<int32_t>(raw);
      // Widened to 64 bits before the negation, because -2147483648 has no positive counterpart in
      // 32 bits.
      uint64_t mag = v < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
      format_number(out, d, v < 0, mag, 10);
      break;
    }
    case 't':
      format_time(out, d, static_cast<uint32_t>(raw));
      break;
    case 's':
    case 'p':
      format_text(out, d, format_text_of(a));
      break;
    // These print nothing, yet still count towards the ten directives.
    case 'n':
    case 'q':
      break;
    default:
      break;
  }
}

}  // namespace

QmRc CxeVFormat(std::span<char> out_span, const char* format, CxeArgs args) {
  if (out_span.empty()) return 0;
  format_out out{out_span};
  out.buf[0] = '\0';
  if (!format) return 0;

  format_directive dirs[CXE_FORMAT_MAX_DIRECTIVES];
  int count = 0;
  for (const char* p = std::strchr(format, '%'); p;) {
    // Tested before parsing, so after ten directives even a lone '%' is refused. Nothing has been
    // written by then, which lets the format go out unchanged.
    if (count == CXE_FORMAT_MAX_DIRECTIVES) {
      out.put_n(format, std::strlen(format));
      return CXE_FORMAT_TOO_MANY;
    }
    format_directive d;
    if (format_parse_directive(p, &d)) {
      dirs[count++] = d;
      p = std::strchr(d.end, '%');
    } else {
      // The search resumes right after this '%', so "%%d1" prints a '%' followed by argument 1.
      p = std::strchr(p + 1, '%');
    }
  }

  const char* seg = format;
  for (int i = 0; i < count; ++i) {
    out.put_n(seg, static_cast<size_t>(dirs[i].start - seg));
    size_t k = static_cast<size_t>(dirs[i].index);
    // An index past the arguments passes null, which prints as zero or as an empty text.
    format_write(out, dirs[i], k < args.size() ? &args[k] : nullptr);
    seg = dirs[i].end;
  }
  out.put_n(seg, std::strlen(seg));
  return 0;
}

// A cut text still answers 0, and a null text leaves the buffer empty.
QmRc CxeCopyText(const char* text, std::span<char> buffer) {
  if (buffer.empty()) return QM_NO_MEMORY;
  format_out out{buffer};
  out.buf[0] = '\0';
  if (text) out.put_n(text, std::strlen(text));
  return 0;
}
