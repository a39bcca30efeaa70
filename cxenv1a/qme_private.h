// The encoding objects behind qmcom.h, shared by the item encoder and the
// administration service.
#pragma once
#include <string>
#include <vector>

#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "qmrec_private.h"

struct QmcomEnv {
  unsigned mode;
};

struct QmcomSession {
  QmcomEnv* env;
  bool begun = false;
};

struct QmcomMessage {
  MtMsg msg = nullptr;
  bool item_read = false;
  unsigned last_flags = 0;  // recorded, otherwise unused
  const void* auth = nullptr;
};

// Appends `bytes` to the message as packets of `kind`, each at most the
// body packet limit; a stream of 0 bytes gives one empty packet.
[[nodiscard]] QmRc qme_add_split(MtMsg msg, uint16_t kind, const unsigned char* bytes, size_t length);

// A destination element's packet as files hold it: its bytes without the
// in-memory user-list reference. 0, 0x8101, 0xD043.
[[nodiscard]] QmRc qme_plain_packet(const void* element, QmrecBuf& out);

// The byte streams of an item record, as the transport message and the
// mailbox store keep them: the record (attachment descriptors without their
// bytes), one stream per fork ({u16 index; u8 fork; u32 length; bytes}), and
// the distribution packets when the record has one.
struct QmeItemBytes {
  QmrecBuf item;
  std::vector<QmrecBuf> forks;
  bool has_dist = false;
  QmrecBuf dist;
};

// Encodes a record, reading fork bytes from memory blocks or work files in
// att_dir. 0, 0x8209 a work file missing, 0x8200 a value that cannot be kept.
[[nodiscard]] QmRc qme_item_encode(const QmfField* record, const char* att_dir, QmeItemBytes& e);

// One fork's bytes while decoding, the length word first.
struct QmeForkData {
  uint16_t index;
  uint8_t fork;
  QmrecBuf bytes;
};

struct QmeDecodeMode {
  const char* work_dir = nullptr;
  bool materialise = false;  // forks handed over (else left out)
  size_t memory_bound = 0;   // forks up to this size as memory blocks (stream kind 1)
  bool short_names = false;  // work files of at most 12 characters
};

// Rebuilds the record (*rec_r, caller frees); forks larger than the memory
// bound become new work files named by stream references of kind 3. Work
// files made by a failing call are removed. 0, 0xD909 unreadable, 0x8101.
[[nodiscard]] QmRc qme_item_decode(const QmrecBuf& item, std::vector<QmeForkData>& forks, const QmrecBuf* dist,
                                   const QmeDecodeMode& mode, QmfField** rec_r);
