// The byte layout shared by the gateway's own files (set, pulse, stat,
// strings): little-endian numbers whatever the machine, and the 26-byte
// prefix that opens the set and pulse files.
#pragma once
#include <cstdint>
#include <cstring>

inline uint16_t cxe_get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t cxe_get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void cxe_put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline void cxe_put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Mark 0xFF, "QMC", the prefix's size (where the first item starts),
// product, the file's type, version 4.1; bytes 12-25 are zero.
constexpr uint32_t CXE_FILE_PREFIX_SIZE = 26;
constexpr unsigned char CXE_FILE_PRODUCT = 20;
constexpr unsigned char CXE_FILE_MAJOR = 4;
constexpr unsigned char CXE_FILE_MINOR = 1;

inline void cxe_put_file_prefix(unsigned char* b, unsigned char type) {
  std::memset(b, 0, CXE_FILE_PREFIX_SIZE);
  b[0] = 0xFF;
  std::memcpy(b + 1, "QMC", 3);
  cxe_put32(b + 4, CXE_FILE_PREFIX_SIZE);
  b[8] = CXE_FILE_PRODUCT;
  b[9] = type;
  b[10] = CXE_FILE_MAJOR;
  b[11] = CXE_FILE_MINOR;
}
