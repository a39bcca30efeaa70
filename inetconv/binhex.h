// BinHex 4.0 text of Mac file attachments.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAttachment;

// Turns a Mac file attachment into one that holds its BinHex text (the
// descriptor then describes the text; path_buffer is handed to the
// attachment layer's zap). 0, CXE_ATTACHMENT_CONVERT_ERROR, 0x8101 or an
// error of the attachment layer. Answers CXE_ATTACHMENT_CONVERT_ERROR until
// the encoder is built, so callers send the file in another encoding.
[[nodiscard]] QmRc CxeAttachMacToBinHex(CxeCtx* ctx, CxeAttachment* att, char* path_buffer);
