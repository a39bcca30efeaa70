// The one way the host message code reads the directory: a key record of
// type-28 fields built from host 16-bit texts (converted to each field's
// directory type) and numbers, one read through the context's address book,
// judged by its result list alone, and freed with the holder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// One key field: a host 16-bit text, or a number when text is null.
struct CxeDirKey {
  uint16_t id;
  const uint16_t* text;
  uint32_t number;
};

// The result list of one read; freed when the holder goes.
class CxeDirList {
 public:
  CxeDirList() = default;
  ~CxeDirList() { reset(); }
  CxeDirList(const CxeDirList&) = delete;
  CxeDirList& operator=(const CxeDirList&) = delete;
  void reset();
  // Entry i's record, or null past the end or for an entry without one.
  const QmfField* record(uint32_t i) const;
  uint32_t count() const { return list_ ? count_ : 0; }
  bool empty() const { return count() == 0; }
  QmfRecordList* release();
  QmfRecordList** list_r() { return &list_; }
  uint32_t* count_r() { return &count_; }

 private:
  QmfRecordList* list_ = nullptr;
  uint32_t count_ = 0;
};

// Reads the entries of `type` under `index` that match the key. 0 with the
// list (which may be empty: no entry); CXE_OUT_OF_MEMORY when the key cannot
// be built; the address book's or the read's own code when it fails, so a
// directory that cannot be read is never taken for one without the entry.
[[nodiscard]] QmRc cxe_dir_read(CxeCtx* ctx, uint16_t type, uint16_t index, std::initializer_list<CxeDirKey> key,
                                CxeDirList* out);
// A text field of a result record as a new host 16-bit copy (null when the
// field is absent); *rc_r = CXE_OUT_OF_MEMORY when it is present but yields
// nothing.
uint16_t* cxe_dir_text(const QmfField* record, uint16_t id, QmRc* rc_r);
// A number field: true with *value_r when present as a number.
bool cxe_dir_number(const QmfField* record, uint16_t id, uint32_t* value_r);

// Answers derived from directory reads, kept with the context's address book
// while its directory stays the same. The generation is taken before the
// reads an answer comes from (0: nothing is kept, as before the book's
// first read); the key is the caller's own text, begun with a letter of its
// kind, host texts added by cxe_dir_key_text.
uint64_t cxe_dir_generation(CxeCtx* ctx);
bool cxe_dir_kept(CxeCtx* ctx, uint64_t generation, std::string_view key, std::string* value_r);
void cxe_dir_keep(CxeCtx* ctx, uint64_t generation, std::string_view key, std::string_view value);
// Appends a host 16-bit text (or its absence) to a key, unambiguously.
void cxe_dir_key_text(std::string* key, const uint16_t* text);
