// Tagged arguments of the log, the formatter and the trace. A call site
// writes its arguments as usual; a variadic template turns each into a tagged
// value, so a directive and its argument can never disagree in size. Texts of
// the strings table keep their positional directives (%s0, %d1 ...).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

enum class CxeArgKind : uint8_t {
  Number,  // signed or unsigned integer, widened to 64 bits
  Text,    // NUL-ended native text (null allowed)
  Text16,  // host 16-bit text: units up to a 0 unit
  Pointer,
  Block,  // address and length
};

// Trace kinds of the typed trace lines; Number, Text, ... carry the value.
enum : uint16_t {
  CXE_TRC_TEXT = 0,
  CXE_TRC_BUFFER = 1,
  CXE_TRC_HANDLE = 2,
  CXE_TRC_TEXT_OR_NULL = 3,
  CXE_TRC_HANDLE_BUFFER = 4,
  CXE_TRC_U16 = 5,
  CXE_TRC_S16 = 6,
  CXE_TRC_U32 = 7,
  CXE_TRC_S32 = 8,
  CXE_TRC_HEX16 = 9,
  CXE_TRC_HEX32 = 10,
  CXE_TRC_BOOL = 11,
  CXE_TRC_RESULT = 12,
  CXE_TRC_INT = 13,
  CXE_TRC_TEXT16 = 14,
  CXE_TRC_POINTER = 15,
  CXE_TRC_END = 16,
  CXE_TRC_NONE = 0xFFFF,  // a log or format argument: no trace kind
};

struct CxeArg {
  CxeArgKind kind = CxeArgKind::Number;
  bool isSigned = false;
  uint16_t traceKind = CXE_TRC_NONE;
  union {
    int64_t num;
    const char* text;
    const uint16_t* text16;
    const void* ptr;
  };
  size_t length = 0;  // Block only

  constexpr CxeArg() : num(0) {}
};

using CxeArgs = std::span<const CxeArg>;

// Explicit forms for what a plain C++ value cannot say by itself.
struct CxeText16 {
  const uint16_t* units;
};
struct CxePtr {
  const void* ptr;
};
struct CxeBlock {
  const void* ptr;
  size_t length;
};

constexpr CxeArg cxe_arg(const CxeArg& a) { return a; }
constexpr CxeArg cxe_arg(const char* t) {
  CxeArg a;
  a.kind = CxeArgKind::Text;
  a.text = t;
  return a;
}
constexpr CxeArg cxe_arg(CxeText16 t) {
  CxeArg a;
  a.kind = CxeArgKind::Text16;
  a.text16 = t.units;
  return a;
}
constexpr CxeArg cxe_arg(CxePtr p) {
  CxeArg a;
  a.kind = CxeArgKind::Pointer;
  a.ptr = p.ptr;
  return a;
}
constexpr CxeArg cxe_arg(CxeBlock b) {
  CxeArg a;
  a.kind = CxeArgKind::Block;
  a.ptr = b.ptr;
  a.length = b.length;
  return a;
}
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) constexpr CxeArg cxe_arg(T v) {
  CxeArg a;
  a.kind = CxeArgKind::Number;
  a.isSigned = std::is_signed_v<T>;
  a.num = static_cast<int64_t>(v);
  return a;
}

// The span's backing store, built at the call site.
template <class... T>
constexpr std::array<CxeArg, sizeof...(T)> cxe_args(const T&... v) {
  return {cxe_arg(v)...};
}

// A typed trace argument: the trace kind decides how the line shows the value.
template <class T>
constexpr CxeArg cxe_trc(uint16_t trace_kind, const T& v) {
  CxeArg a = cxe_arg(v);
  a.traceKind = trace_kind;
  return a;
}
constexpr CxeArg cxe_trc_buffer(const void* p, size_t len) {
  CxeArg a = cxe_arg(CxeBlock{p, len});
  a.traceKind = CXE_TRC_BUFFER;
  return a;
}
