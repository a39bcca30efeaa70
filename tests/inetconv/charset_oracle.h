// The system's iconv as an independent oracle for the charset tests: text
// between a charset and UTF-32 or UTF-8, whole or failing.
#pragma once
#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

namespace oracle {

// The bytes of `in` converted from `from` to `to`; nullopt when iconv
// refuses any part of it.
inline std::optional<std::string> iconv_convert(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 8 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return std::nullopt;
  out.resize(out.size() - ol);
  return out;
}

// The code point of one byte of a single-byte charset; 0 when undefined.
inline uint32_t byte_to_unicode(const char* charset, unsigned char b) {
  auto r = iconv_convert(charset, "UTF-32LE", std::string(1, static_cast<char>(b)));
  if (!r || r->size() != 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(r->data());
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The one byte of a code point in a single-byte charset; -1 when none.
inline int unicode_to_byte(const char* charset, uint32_t cp) {
  std::string in(4, '\0');
  for (int i = 0; i < 4; ++i) in[i] = static_cast<char>((cp >> (8 * i)) & 0xFF);
  auto r = iconv_convert("UTF-32LE", charset, in);
  if (!r || r->size() != 1) return -1;
  return static_cast<unsigned char>((*r)[0]);
}

}  // namespace oracle
