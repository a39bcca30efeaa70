// The encoding objects behind qmcom.h, shared by the item encoder and the
// administration service.
#pragma once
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
