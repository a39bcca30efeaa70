// Message encoding objects: an environment, a session and an encoded
// message bound to one open transport message. The QmeTrans* calls of
// qme.h read and write through the encoded message. Callers run
// Init, Open, Configure(bind), Begin, ..., Configure(unbind), Abort, Close, Exit.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/mt.h"

enum : unsigned {
  QMCOM_WRITE = 6,
  QMCOM_READ = 7,
  QMCOM_CONFIG_MESSAGE = 200,  // QmcomConfigureMessage: bind / unbind a transport message
};

struct QmcomEnv;
struct QmcomSession;
struct QmcomMessage;

// A new environment for reading (7) or writing (6); other modes 0x82FF.
[[nodiscard]] QmRc QmcomInit(unsigned mode, QmcomEnv** env_r);
[[nodiscard]] QmRc QmcomOpen(QmcomEnv* env, unsigned, QmcomSession** session_r);
// what 200: msg binds the transport message (a new encoded message when
// *encoded is null); msg null unbinds and frees the encoded message (*encoded cleared).
[[nodiscard]] QmRc QmcomConfigureMessage(QmcomMessage** encoded, unsigned what, MtMsg msg);
[[nodiscard]] QmRc QmcomBegin(QmcomSession* session);
// Writes reach the transport message whole or not at all, so nothing is
// pending here; kept because callers abort after every write.
[[nodiscard]] QmRc QmcomAbort(QmcomSession* session);
[[nodiscard]] QmRc QmcomClose(QmcomSession* session);
[[nodiscard]] QmRc QmcomExit(QmcomEnv* env);
