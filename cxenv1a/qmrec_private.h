// Byte form of host records inside the stand-in's own files (transport
// messages, packets): each field {u16 id; u16 length; u8 type; u8 flags;
// u8 form; u32 payload length; payload}, little-endian, order kept.
// Objects (attachment descriptors) are written by a hook of the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

// Limits on what a reader accepts from a file.
inline constexpr unsigned QMREC_MAX_DEPTH = 8;       // nested records
inline constexpr size_t QMREC_MAX_FIELDS = 65535;    // fields in one record
inline constexpr uint32_t QMREC_NULL = 0xFFFFFFFFu;  // payload length of a null block

enum QmrecForm : uint8_t {
  QMREC_FORM_NUM = 0,
  QMREC_FORM_BYTES = 1,   // a block (or borrowed bytes), read back as an owned block
  QMREC_FORM_RECORD = 3,  // nested record
  QMREC_FORM_OBJECT = 4,  // written/read by the hooks
  QMREC_FORM_REF = 5,     // in memory only: a borrowed reference the hooks claim
};

using QmrecBuf = std::vector<unsigned char>;

// Little-endian appenders and a bounded reader shared by every stand-in format.
void qmrec_put8(QmrecBuf& b, uint8_t v);
void qmrec_put16(QmrecBuf& b, uint16_t v);
void qmrec_put32(QmrecBuf& b, uint32_t v);
void qmrec_put_bytes(QmrecBuf& b, const void* p, size_t n);
void qmrec_set16(unsigned char* at, uint16_t v);
void qmrec_set32(unsigned char* at, uint32_t v);
uint16_t qmrec_get16(const unsigned char* at);
uint32_t qmrec_get32(const unsigned char* at);

struct QmrecReader {
  std::span<const unsigned char> in;
  size_t pos = 0;
  bool ok = true;  // false once any read ran past the end
  bool u8(uint8_t* v);
  bool u16(uint16_t* v);
  bool u32(uint32_t* v);
  // The next n bytes, or null (and ok = false) when fewer are left.
  const unsigned char* take(size_t n);
  size_t left() const { return in.size() - pos; }
};

// Object hooks; null hooks make objects an error (0x8200 on write, 0xD909 on read).
struct QmrecHooks {
  void* ctx = nullptr;
  // Appends the object's bytes; may answer 0 with skip = true to leave the field out.
  QmRc (*write_object)(void* ctx, const QmfField& f, unsigned depth, QmrecBuf& out, bool* skip) = nullptr;
  // Rebuilds the object from its bytes into *object_r.
  QmRc (*read_object)(void* ctx, uint16_t id, std::span<const unsigned char> bytes, unsigned depth,
                      QmfObjectHead** object_r) = nullptr;
  // In-memory packets: a borrowed value (QMF_REF) the hook claims (answers
  // true) is written as a reference with the hook's bytes; others stay bytes.
  bool (*write_ref)(void* ctx, const QmfField& f, QmrecBuf& out) = nullptr;
  // Rebuilds a reference; without this hook a reference is malformed, so no
  // file reader ever turns bytes into a pointer.
  QmRc (*read_ref)(void* ctx, uint16_t id, std::span<const unsigned char> bytes, const void** ref_r) = nullptr;
};

// Appends the record (null = no fields). 0, 0x8200 for a value that cannot
// be written (unknown object, depth over the limit) or the hook's code.
[[nodiscard]] QmRc qmrec_write(const QmfField* rec, const QmrecHooks* hooks, unsigned depth, QmrecBuf& out);
// Reads a whole record from `bytes` into a new record (*rec_r, caller frees).
// 0, 0x8101, or `bad` for anything malformed.
[[nodiscard]] QmRc qmrec_read(std::span<const unsigned char> bytes, const QmrecHooks* hooks, unsigned depth,
                              QmRc bad, QmfField** rec_r);
// Deep copy of a record with number, block and nested-record values
// (borrowed bytes become owned blocks); 0 or 0x8101.
[[nodiscard]] QmRc qmrec_copy(const QmfField* rec, QmfField** copy_r);
