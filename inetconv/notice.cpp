// Status notices (placeholders until they are built).
#include "inetconv/notice.h"

#include "engine/placeholder.h"

QmRc StatusMessageStart(CxeCtx*, StatusNotice*, const char*, uint32_t) { CXE_PLACEHOLDER("StatusMessageStart"); }
QmRc NoticeAddRecipient(StatusNotice*, const char*, const char*) { CXE_PLACEHOLDER("NoticeAddRecipient"); }
QmRc NoticeAddReturnedMessage(StatusNotice*, LineReader*) { CXE_PLACEHOLDER("NoticeAddReturnedMessage"); }
QmRc StatusMessageFinish(StatusNotice*, const char*, const char*) { CXE_PLACEHOLDER("StatusMessageFinish"); }
