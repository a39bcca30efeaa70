// The host environment library stand-in: one include for every family.
// Each family has its own header under cxenv1a/; include those directly
// where only one family is needed.
#pragma once
#include "cxenv1a/clock.h"
#include "cxenv1a/codes.h"
#include "cxenv1a/diag.h"

// Families, each in its own header (present as they are built).
#if __has_include("cxenv1a/qmmem.h")
#include "cxenv1a/qmmem.h"  // memory Qmmm, Qmmem
#endif
#if __has_include("cxenv1a/qmio.h")
#include "cxenv1a/qmio.h"  // files Qmio, stored-file reader QmBio
#endif
#if __has_include("cxenv1a/kcx.h")
#include "cxenv1a/kcx.h"  // threads and semaphores
#endif
#if __has_include("cxenv1a/qmdate.h")
#include "cxenv1a/qmdate.h"  // dates Qmd, Qmdate, time zones
#endif
#if __has_include("cxenv1a/qmlist.h")
#include "cxenv1a/qmlist.h"  // lists and arrays Qmlst, Qmarr, Qmdl
#endif
#if __has_include("cxenv1a/qmf.h")
#include "cxenv1a/qmf.h"  // host records Qmf
#endif
#if __has_include("cxenv1a/hosttext.h")
#include "cxenv1a/hosttext.h"  // host text QmS6, QmWS6, QmCh6, QmChU, Qmxlt, Qmstr
#endif
#if __has_include("cxenv1a/qmds.h")
#include "cxenv1a/qmds.h"  // directory Qmds
#endif
#if __has_include("cxenv1a/qmdst.h")
#include "cxenv1a/qmdst.h"  // deferred-delivery queue Qmdst
#endif
#if __has_include("cxenv1a/exports.h")
#include "cxenv1a/exports.h"  // MailServerName, ADServerName, DomainHostName
#endif
#if __has_include("cxenv1a/mt.h")
#include "cxenv1a/mt.h"  // transport mt_
#endif
#if __has_include("cxenv1a/qmcom.h")
#include "cxenv1a/qmcom.h"  // message encoding Qmcom
#endif
#if __has_include("cxenv1a/qme.h")
#include "cxenv1a/qme.h"  // message store Qme
#endif
#if __has_include("cxenv1a/qmas.h")
#include "cxenv1a/qmas.h"  // administration Qmas
#endif
#if __has_include("cxenv1a/ged.h")
#include "cxenv1a/ged.h"  // record trees Ged
#endif
#if __has_include("cxenv1a/tmb.h")
#include "cxenv1a/tmb.h"  // record database Tmb
#endif
#if __has_include("cxenv1a/svtcp.h")
#include "cxenv1a/svtcp.h"  // TCP service layer svTcp
#endif
#if __has_include("cxenv1a/svripc.h")
#include "cxenv1a/svripc.h"  // IPC channel Svr*Ipc
#endif
