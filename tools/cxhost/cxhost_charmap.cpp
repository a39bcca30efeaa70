// The host's default character maps for a gateway's "cxchars": "qmtolocl.chr"
// (host text to native text) and "locltoqm.chr" (native text to host text),
// generated from the host character table through the library's own
// translation in the native code page of one host language, so a gateway with
// maps converts exactly as one without them until an operator edits them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cxenv1a/hosttext.h"
#include "cxhost.h"

namespace {

constexpr int MAX_SET = 40;  // the highest set a map file can name

// The one-byte functions and the tab function that have native text, with
// the names the map files know them by.
struct FunctionName {
  uint16_t code;
  const char* name;
};
constexpr FunctionName FUNCTION_NAMES[] = {
    {0x8080, "[Soft space]"},
    {0x8081, "[Hard space]"},
    {0x8082, "[Soft hyphen in line]"},
    {0x8083, "[Soft hyphen at end of line]"},
    {0x8084, "[Hard hyphen in line]"},
    {0x8085, "[Auto hyphen at end of line]"},
    {0x80B4, "[Deletable hard eop]"},
    {0x80B5, "[Deletable hard eoc/eop]"},
    {0x80B6, "[Deletable hard eoc]"},
    {0x80B7, "[Deletable hard eol/eoc/eop]"},
    {0x80B8, "[Deletable hard eol/eoc]"},
    {0x80B9, "[Deletable hard eol]"},
    {0x80BA, "[Deletable soft eol/eoc/eop]"},
    {0x80BB, "[Deletable soft eol/eoc]"},
    {0x80BC, "[Deletable soft eol]"},
    {0x80C7, "[Hard eop]"},
    {0x80C8, "[Hard eoc/eop]"},
    {0x80C9, "[Hard eoc]"},
    {0x80CA, "[Hard eol/eoc/eop]"},
    {0x80CB, "[Hard eol/eoc]"},
    {0x80CC, "[Hard eol]"},
    {0x80CD, "[Soft eol/eoc/eop]"},
    {0x80CE, "[Soft eol/eoc]"},
    {0x80CF, "[Soft eol]"},
    {0xE000, "[Tab]"},
};
constexpr uint8_t TAB_FUNCTION[] = {0xE0, 0x11, 0x0C, 0, 0, 0, 0, 0, 0, 0x0C, 0x00, 0xE0};

const char* function_name(uint16_t code) {
  for (const FunctionName& f : FUNCTION_NAMES)
    if (f.code == code) return f.name;
  return nullptr;
}

std::string hex_byte(unsigned b) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%02X", b & 0xFF);
  return t;
}

std::string byte_list(const std::string& native) {
  std::string s;
  for (unsigned char c : native) s += (s.empty() ? "" : ",") + hex_byte(c);
  return s;
}

// The library's native text of one host unit (empty when it writes nothing).
std::string native_of(const uint8_t* host, uint16_t len) {
  char out[32];
  uint16_t l = len, room = sizeof out;
  if (Qmxlt6ToNative(host, &l, out, &room) != 0) return {};
  return std::string(out, room);
}

std::string to_native_file(const std::string& page) {
  std::string t;
  t += "; Host text to native text (" + page + "), written by cxhost from the host character table.\n";
  t += "; A line: a host code ([function name] or set,character), blanks, 1-20 native bytes.\n";
  t += "; Host characters without a line become the [Default] bytes.\n";
  t += "Character set name = " + page + "\n";
  t += "[Default] " + hex_byte(CX_HOST_MISSING_OUT) + "\n";
  for (const FunctionName& f : FUNCTION_NAMES) {
    const uint8_t one[1] = {static_cast<uint8_t>(f.code)};
    const std::string n = f.code == 0xE000 ? native_of(TAB_FUNCTION, sizeof TAB_FUNCTION) : native_of(one, 1);
    if (!n.empty()) t += std::string(f.name) + " " + byte_list(n) + "\n";
  }
  for (unsigned c = 1; c < 0x80; ++c) {
    const uint8_t one[1] = {static_cast<uint8_t>(c)};
    const std::string n = native_of(one, 1);
    if (!n.empty()) t += "0," + std::to_string(c) + " " + byte_list(n) + "\n";
  }
  for (unsigned set = 1; set <= MAX_SET; ++set)
    for (unsigned ch = 0; ch < 256; ++ch) {
      const uint16_t n = QmCh6Getnative(static_cast<uint16_t>((set << 8) | ch));
      if (n == 0 || n > 0xFF) continue;  // the default, or a double-byte code
      t += std::to_string(set) + "," + std::to_string(ch) + " " + hex_byte(n) + "\n";
    }
  return t;
}

// The host code of the library's host text for one native byte, as a map
// file writes it; empty when it has no such form.
std::string host_code_of(const uint8_t* host, uint16_t len) {
  if (len == 1 && host[0] < 0x80) return "0," + std::to_string(host[0]);
  if (len == 1 && host[0] <= 0xCF) {
    const char* name = function_name(static_cast<uint16_t>(0x8000 | host[0]));
    return name ? name : "";
  }
  if (len == 4 && host[0] == CX_HOST_EXT_CHAR && host[3] == CX_HOST_EXT_CHAR && host[2] <= MAX_SET)
    return std::to_string(host[2]) + "," + std::to_string(host[1]);
  return {};
}

std::string to_host_file(const std::string& page) {
  std::string t;
  t += "Character set name = " + page + "\n";
  t += "* Native text (" + page + ") to host text, written by cxhost from the host character table.\n";
  t += "* A line: a native byte, blanks, a host code ([function name] or set,character).\n";
  t += "* A byte without a line is dropped.\n";
  for (unsigned b = 1; b < 256; ++b) {
    const char native[1] = {static_cast<char>(b)};
    uint8_t host[16];
    uint16_t len = 1, room = sizeof host;
    if (QmxltNativeTo6(native, &len, host, &room) != 0) room = 0;
    const std::string code = host_code_of(host, room);
    if (code.empty()) {
      t += "* " + hex_byte(b) + " has no host code of its own";
      t += b == '\r' ? " (a CR LF pair ends a line at its LF)\n" : "\n";
      continue;
    }
    t += hex_byte(b) + " " + code + "\n";
  }
  return t;
}

}  // namespace

bool cxhost_write_charmaps(const std::string& dir, int lang, std::string* why) {
  if (CxenvDbcsTypeOf(lang)) {
    *why = "language " + std::to_string(lang) + " has a double-byte code page: no default character maps";
    return false;
  }
  // Maps are operator-edited: an existing file is never replaced, nor half a pair written.
  for (const char* name : {"/qmtolocl.chr", "/locltoqm.chr"})
    if (access((dir + name).c_str(), F_OK) == 0) {
      *why = dir + name + " exists: not replaced";
      return false;
    }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  const int before = CxenvNativeLanguage();
  CxenvSetNativeLanguage(lang);
  const std::string page = "ISO-8859-" + std::to_string(CxenvSingleBytePart(lang));
  const std::string to_native = to_native_file(page), to_host = to_host_file(page);
  CxenvSetNativeLanguage(before);
  return cxhost_create_new(dir + "/qmtolocl.chr", to_native, why) &&
         cxhost_create_new(dir + "/locltoqm.chr", to_host, why);
}

int cxhost_charmaps(CxhostCtx& /*ctx*/, CxhostArgs a) {
  if (a.size() != 1) return cxhost_fail("usage: charmaps DIR");
  std::string why;
  if (!cxhost_write_charmaps(a[0], CX_LANG_US, &why)) return cxhost_fail(why);
  return CXHOST_OK;
}
