// The first address of a header value, an address's first hop, and local
// parts quoted and unquoted.
#include <cstring>
#include <string>

#include "access/addrsyntax.h"

namespace {

constexpr size_t ADDR_TEXT_MAX = ADDR_TEXT_ROOM - 1;

// Where kept characters go: a bounded text that never starts with a blank.
struct AddrOut {
  std::string text;
  bool blankFirst = false;  // a comment ended here: the next word is a new one

  void keep(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (text.empty() && (c == ' ' || c == '\t')) return;
    if (blankFirst && !text.empty() && text.back() != ' ' && text.size() < ADDR_TEXT_MAX) text.push_back(' ');
    blankFirst = false;
    if (text.size() < ADDR_TEXT_MAX) text.push_back(c);
  }
  void trim_end() {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  }
  void separate() {
    if (!text.empty() && text.back() != ' ') keep(' ');
  }
};

void copy_out(const std::string& text, char* out) {
  const size_t n = std::min(text.size(), ADDR_TEXT_MAX);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// One pass over the value. Answers false when the phrase before "<" turned
// out to belong to the display text and the pass must start again.
bool extract_pass(const char* v, bool first_scan, bool want_display, AddrOut* addr, AddrOut* disp) {
  enum Target { TO_ADDRESS, TO_DISPLAY };
  Target target = first_scan ? TO_ADDRESS : TO_DISPLAY;
  Target before_comment = target;
  bool quoted = false;
  bool angle = false;
  int depth = 0;
  auto out = [&]() -> AddrOut* { return target == TO_ADDRESS ? addr : disp; };
  for (size_t i = 0; v[i]; ++i) {
    const char c = v[i];
    if (c == '\\' && v[i + 1]) {
      out()->keep(c);
      out()->keep(v[++i]);
      continue;
    }
    if (depth > 0) {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        target = before_comment;
        while (v[i + 1] == ' ' || v[i + 1] == '\t') ++i;
        // The blanks after a comment are skipped, but a phrase goes on with a new word.
        if (target == TO_DISPLAY) disp->blankFirst = true;
        continue;
      }
      disp->keep(c);
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      out()->keep(c);
      continue;
    }
    if (quoted) {
      out()->keep(c);
      continue;
    }
    switch (c) {
      case '(':
        before_comment = target;
        target = TO_DISPLAY;
        addr->trim_end();
        disp->separate();
        depth = 1;
        break;
      case ',':
      case ';':
        if (!angle) return true;
        out()->keep(c);
        break;
      case ':':
        if (angle) {
          out()->keep(c);
          break;
        }
        // A group name: neither address nor phrase.
        addr->text.clear();
        if (target == TO_DISPLAY) disp->text.clear();
        break;
      case '<':
        if (target == TO_ADDRESS && !addr->text.empty() && first_scan) return false;
        angle = true;
        target = TO_ADDRESS;
        if (want_display && disp->text.empty() && !addr->text.empty()) disp->text = addr->text;
        addr->text.clear();
        break;
      case '>':
        angle = false;
        target = TO_DISPLAY;
        break;
      default:
        out()->keep(c);
        break;
    }
  }
  return true;
}

bool is_special(unsigned char c) { return std::strchr("()<>@,;:\\\".[]", c) != nullptr || c <= 0x20 || c == 0x7F; }

}  // namespace

void ReverseSpan(char* first, char* last) {
  while (first < last) std::swap(*first++, *last--);
}

void ExtractAddress(const char* value, char* address_r, char* display_r) {
  AddrOut addr, disp;
  const bool want_display = display_r != nullptr;
  if (!extract_pass(value, true, want_display, &addr, &disp)) {
    addr.text.clear();
    disp.text.clear();
    (void)extract_pass(value, false, want_display, &addr, &disp);
  }
  addr.trim_end();
  copy_out(addr.text, address_r);
  if (!display_r) return;
  if (!addr.text.empty()) {
    disp.trim_end();
    std::string shown = disp.text;
    if (!shown.empty()) shown.push_back(' ');
    shown += "<" + addr.text + ">";
    disp.text = shown.size() <= ADDR_TEXT_MAX ? shown : addr.text;
  }
  copy_out(disp.text, display_r);
}

void RouteHost(const char* value, char* host_r) {
  char address[ADDR_TEXT_ROOM];
  ExtractAddress(value, address, nullptr);
  AddressToRoute(address);
  // The first "!" outside quoted strings and backslash pairs ends the hop.
  size_t end = 0;
  bool quoted = false;
  for (; address[end]; ++end) {
    if (address[end] == '\\' && address[end + 1]) {
      ++end;
      continue;
    }
    if (address[end] == '"') quoted = !quoted;
    if (address[end] == '!' && !quoted) break;
  }
  if (!address[end]) end = 0;  // a local part alone has no host
  end = std::min(end, ADDR_HOST_MAX);
  std::memcpy(host_r, address, end);
  host_r[end] = 0;
}

int UnquoteAddress(char* text) {
  int removed = 0;
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in == '\\' && in[1]) {
      *out++ = *++in;
      continue;
    }
    if (*in == '"') {
      removed = 1;
      continue;
    }
    *out++ = *in;
  }
  *out = 0;
  return removed;
}

int QuoteLocalPart(const char* local, char* out_r, size_t out_size) {
  std::string out;
  bool plain = local[0] == '"';
  if (!plain) {
    plain = true;
    for (const char* p = local; *p; ++p)
      if (is_special(static_cast<unsigned char>(*p))) plain = false;
  }
  if (plain) {
    out = local;
  } else {
    out.push_back('"');
    for (const char* p = local; *p; ++p) {
      // Every backslash is escaped, a last one too: a lone backslash before
      // the closing quote would escape it.
      if (*p == '"' || *p == '\\') out.push_back('\\');
      out.push_back(*p);
    }
    out.push_back('"');
  }
  if (out.size() + 1 > out_size) {
    if (out_size) out_r[0] = 0;
    return 1;
  }
  std::memcpy(out_r, out.c_str(), out.size() + 1);
  return 0;
}
