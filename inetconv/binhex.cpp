// BinHex 4.0: placeholder until the codec is built.
#include "inetconv/binhex.h"

#include "engine/placeholder.h"
#include "engine/result.h"

QmRc CxeAttachMacToBinHex(CxeCtx*, CxeAttachment*, char*) {
  CXE_PLACEHOLDER_ANSWER("CxeAttachMacToBinHex", QmRc{CXE_ATTACHMENT_CONVERT_ERROR});
}
