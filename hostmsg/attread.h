// Reading the attachments of host messages: both forks block by block or as
// stage-pipeline sources, converting an attachment in place through the
// document conversion engine, writing one out as a file named after its
// display name, and finding the nested message of an attachment.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"

struct CxeCtx;
struct CxeStage;

// The descriptor is the host library's CxeAttachment; its stored offsets map
// to these members:
//   8 source_path   12 display_name   16 kind   18 state
//  20 fork2_size    24 fork2_stream   28 fork2_mem   32 fork2_file
//  36 data_size     40 data_stream    44 data_mem    48 data_file
//  52 nested_part   56 nested_part_len   96 nested   104 extra

// Forks of an attachment.
enum : int { CXE_FORK_DATA = 1, CXE_FORK_SECOND = 2 };

// Attachment kinds the readers and writers treat apart.
enum : uint16_t {
  CXE_ATT_KIND_FILE = 1,
  CXE_ATT_KIND_TEXT = 4,  // data ends with one NUL that belongs to no reader
  CXE_ATT_KIND_VIEW = 16,
  CXE_ATT_KIND_ENCAPSULATED = 0x2000,
  CXE_ATT_KIND_NESTED_BITS = 0x9E0,
};

// Most a writer's fork keeps in memory, and the step its block grows by.
constexpr uint32_t CXE_ATT_MEMORY_MAX = 4096;
constexpr uint32_t CXE_ATT_MEMORY_STEP = 1024;
// Read-ahead of a stored-file reader.
constexpr uint32_t CXE_ATT_READ_BUFFER = 4096;

// One fork as a reader or a writer sees it (each uses its own members).
struct CxeAttachmentFork {
  // reader
  unsigned char* memory;  // the descriptor's block; null when the content is a file
  uint32_t left;          // bytes left to read
  uint32_t leftInMemory;
  uint32_t position;  // read position in the memory block
  uint32_t bioOpen;
  QmBio bio;
  unsigned char* bioBuffer;
  const char* fileName;  // cleared once the file was opened or the opening failed
  // writer
  unsigned char* block;  // held bytes; null once the fork moved to a work file
  uint32_t total;
  uint32_t capacity;
  uint32_t held;
  QmioFile file;    // the spill file, open while writing
  char* pathBlock;  // directory of the spill file; then its full path
};

// A reader or a writer; owned by the caller, cleared by each open.
struct CxeAttachmentIo {
  CxeCtx* owner;
  CxeAttachmentFork data;
  CxeAttachmentFork second;
  CxeAttachment* att;
};

// Prepares reading both forks, first converting in place when `target` (a
// format code such as "ASCI") is given. 0, CXE_OUT_OF_MEMORY for a null
// descriptor, or the conversion's failure (nothing prepared).
[[nodiscard]] QmRc CxeGetAttachmentOpen(CxeCtx* ctx, CxeAttachment* att, CxeAttachmentIo* io, const char* target);
// The next piece of one fork into buffer; *length is the room in and the bytes
// delivered out (0 at the end). 0 or CXE_FILE_ERROR / CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeGetAttachmentBlock(unsigned char* buffer, uint16_t* length, CxeAttachmentIo* io, int fork);
// Closes the stored-file readers that were opened. 0.
QmRc CxeGetAttachmentClose(CxeCtx* ctx, CxeAttachmentIo* io);
// Stage sources (the chain's terminator) over an opened reader in the
// stage's data: the data fork and the second fork.
[[nodiscard]] QmRc att_get_stream1(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                   uint16_t* room, CxeStage* stage);
[[nodiscard]] QmRc att_get_stream2(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                   uint16_t* room, CxeStage* stage);

// Converts the data fork into `target`; the converted work file becomes the
// data fork (memory block dropped, former file deleted). 0, CXE_OUT_OF_MEMORY,
// CXE_FILE_ERROR, CXE_ATTACHMENT_CONVERT_ERROR or the converter's own code.
[[nodiscard]] QmRc ConvertAttachment(CxeCtx* ctx, CxeAttachment* att, const char* target);
// Writes the data fork out as a file (converted when `target` is given) in
// the directory held by path_io (the work directory when null), named after
// the display name when that is a plain file name and free, else a unique
// name; the written path goes back into path_io. src_dir holds a file fork
// (the work directory when null). 0, 0x8101, CXE_FILE_ERROR or
// CXE_ATTACHMENT_CONVERT_ERROR.
[[nodiscard]] QmRc CxeGetAttachment(CxeCtx* ctx, CxeAttachment* att, const char* src_dir, char* path_io,
                                    const char* target);
// The nested message record of the first attachment holding one, or null. 0.
QmRc CxeOstel(CxeCtx* ctx, QmfField* record, QmfField** nested_r);

// True when a display name can name a file as it is: not empty, not "." or
// "..", and without "/", "\", NUL or control characters.
bool att_plain_file_name(const char* name);

// The document conversion engine's one operation, serialised by the state's
// conversion semaphore: converts the file at source into the (existing,
// empty) file at target. Until the conversion engine sets its routine
// (cxe_set_converter) it answers CXE_FILE_ERROR with its level-0 line.
[[nodiscard]] QmRc CxeConvertAttachment(CxeCtx* ctx, const char* source, const char* target, const char* code);
using CxeConverterFn = QmRc (*)(CxeCtx* ctx, const char* source, const char* target, const char* code);
// Sets (or with null clears) the converter of the context's state.
void cxe_set_converter(CxeCtx* ctx, CxeConverterFn converter);
