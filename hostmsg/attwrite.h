// Writing attachments of new host messages: blocks of any size go to either
// fork, held in memory up to 4096 bytes and then in a work file; the close
// fills the descriptor the host library encodes. The writer is also a
// stage-pipeline sink, so decoders stream straight into it.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qme.h"
#include "hostmsg/attread.h"

struct CxeCtx;
struct CxeStage;

// Prepares a writer whose spill files go to dir (the work directory when
// null). Without handle_r the new descriptor is registered as field 42001 of
// the current message record; with it the caller gets the descriptor and
// places it. 0 or CXE_OUT_OF_MEMORY (nothing kept, io cleared).
[[nodiscard]] QmRc CxePutAttachmentOpen(CxeCtx* ctx, CxeAttachmentIo* io, const char* dir,
                                        CxeAttachment** handle_r);
// Appends length bytes to one fork. 0, CXE_OUT_OF_MEMORY or CXE_FILE_ERROR;
// a failed block leaves the fork as it was (but for a finished spill).
[[nodiscard]] QmRc CxePutAttachmentBlock(const unsigned char* data, uint16_t length, CxeAttachmentIo* io,
                                         int fork);
// Finishes the attachment. With keep, the caller's descriptor (made with
// CxeAttachmentNew; freed here in every case) gives the display name, kind
// and the rest and receives the forks; without keep, or after any failure,
// the attachment is withdrawn: its field becomes 42024, spill files are
// deleted, blocks freed. 0 or the failure.
[[nodiscard]] QmRc CxePutAttachmentClose(CxeCtx* ctx, CxeAttachmentIo* io, CxeAttachment* caller, int keep);
// Stage sinks (record 0) writing into the writer in the stage's data: the
// data fork and the second fork. Everything is consumed, also on a failure.
[[nodiscard]] QmRc att_put_stream1(const unsigned char* src, uint16_t* length, unsigned char* dst, uint16_t* room,
                                   CxeStage* stage);
[[nodiscard]] QmRc att_put_stream2(const unsigned char* src, uint16_t* length, unsigned char* dst, uint16_t* room,
                                   CxeStage* stage);
