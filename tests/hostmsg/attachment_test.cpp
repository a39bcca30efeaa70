// Attachment writer and reader in-process on a started gateway: a round-trip
// table over sizes, forks, kinds and ways of writing and reading; the spill
// at 4097 bytes; withdrawal; conversion through a plugged-in converter; and
// files written out under display names that must not leave their folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"
#include "hostmsg/attread.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"

namespace {

using Bytes = std::vector<unsigned char>;
using hostfix::files_in;
using hostfix::GatewaySuite;
using hostfix::read_bytes;

// The generator's sequence is fixed by the standard, so the same size and seed give the same
// bytes. Tests rely on that when they call it a second time to get the expected content instead of
// keeping a copy.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 gen(seed);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

// A stage sink that collects what reaches record 0.
QmRc collect_sink(const unsigned char* src, uint16_t* length, unsigned char*, uint16_t*, CxeStage* stage) {
  // The stage's data pointer is the Bytes object passed to CxeStageAdd in read_pipeline. The sink
  // takes the whole block at each call and hands the length back as 0.
  auto* out = static_cast<Bytes*>(stage->data);
  out->insert(out->end(), src, src + *length);
  *length = 0;
  return 0;
}

// The three block modes differ in the bytes given to one CxePutAttachmentBlock call; Pipeline
// writes the same fork through the stage chain instead.
enum class WriteMode { Block1, Block7, Block4096, Pipeline };

// A named array is needed here because a string literal cannot be a template argument.
constexpr char kAttachmentsSuite[] = "attach";

class Attachments : public GatewaySuite<kAttachmentsSuite> {
 protected:
  void SetUp() override {
    GatewaySuite::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // code below would go on with a gateway that is not ready.
    if (HasFatalFailure()) return;
    char work[QMIO_PATH_MAX];
    ASSERT_EQ(CxeGetWorkDir(ctx_, work), 0);
    work_ = work;
    std::filesystem::create_directories(work_);
    // The tests count the files in the work folder, so anything left by an earlier test has to go
    // first.
    for (const auto& f : files_in(work_)) std::filesystem::remove(f);
  }
  // The conversion test ends with a converter plugged in, and it begins by expecting none; the
  // reset keeps the tests independent of their order.
  void TearDown() override { cxe_set_converter(ctx_, nullptr); }

  // Writes nothing at all for empty data, so a fork of size 0 is one without any put call. An
  // ASSERT that fails here leaves only this helper, and the calling test goes on.
  static void write_fork(CxeAttachmentIo* io, int fork, const Bytes& data, WriteMode mode) {
    if (mode == WriteMode::Pipeline) {
      CxeStage chain[2];
      CxeStage* c = chain;
      CxeStageAdd(&c, fork == CXE_FORK_DATA ? att_put_stream1 : att_put_stream2, io, 4096);
      CxeStageAdd(&c, nullptr, nullptr, 0);
      // Pieces of 3000 bytes do not line up with 4096. A fork of 4097 bytes arrives as 3000 and
      // 1097, so the second piece crosses the point where the fork leaves memory.
      for (size_t at = 0; at < data.size(); at += 3000) {
        const auto n = static_cast<uint16_t>(std::min<size_t>(3000, data.size() - at));
        ASSERT_EQ(CxeStagesFeed(chain, data.data() + at, n), 0);
      }
      return;
    }
    const size_t step = mode == WriteMode::Block1 ? 1 : mode == WriteMode::Block7 ? 7 : 4096;
    for (size_t at = 0; at < data.size(); at += step) {
      // The last block is cut to what remains: 4097 bytes in steps of 4096 go out as 4096 and 1.
      const auto n = static_cast<uint16_t>(std::min(step, data.size() - at));
      ASSERT_EQ(CxePutAttachmentBlock(data.data() + at, n, io, fork), 0);
    }
  }
  static Bytes read_blocks(CxeAttachment* att, int fork, uint16_t room) {
    CxeAttachmentIo io;
    Bytes out;
    EXPECT_EQ(CxeGetAttachmentOpen(g_->ctx, att, &io, nullptr), 0);
    Bytes buf(room);
    for (;;) {
      // The length is the room on the way in and the bytes delivered on the way out, so it has to
      // be set again before each call. Length 0 with result 0 marks the end of the fork.
      uint16_t len = room;
      EXPECT_EQ(CxeGetAttachmentBlock(buf.data(), &len, &io, fork), 0);
      if (len == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + len);
    }
    EXPECT_EQ(CxeGetAttachmentClose(g_->ctx, &io), 0);
    return out;
  }
  static Bytes read_pipeline(CxeAttachment* att, int fork) {
    CxeAttachmentIo io;
    Bytes out;
    EXPECT_EQ(CxeGetAttachmentOpen(g_->ctx, att, &io, nullptr), 0);
    // The chain is listed from its end: the sink is record 0 and the attachment, as the source,
    // comes after it. The stages point at io and out, so they are freed before the attachment is
    // closed.
    CxeStage chain[2];
    CxeStage* c = chain;
    CxeStageAdd(&c, collect_sink, &out, 1000);
    CxeStageAdd(&c, fork == CXE_FORK_DATA ? att_get_stream1 : att_get_stream2, &io, 0);
    CxeStage* cursor = nullptr;
    EXPECT_EQ(CxeStagesAlloc(chain, &cursor), 0);
    EXPECT_EQ(CxeStagesPump(chain, &cursor), 0);
    EXPECT_EQ(CxeStagesFree(chain), 0);
    EXPECT_EQ(CxeGetAttachmentClose(g_->ctx, &io), 0);
    return out;
  }
  // A descriptor the caller fills before the close.
  static CxeAttachment* caller_descriptor(uint16_t kind, const char* display = nullptr) {
    // The descriptor goes to CxePutAttachmentClose, which takes it over; no test frees it
    // afterwards, and the live block count in the round-trip test holds it to that.
    CxeAttachment* d = CxeAttachmentNew();
    d->kind = kind;
    if (display) {
      d->display_name = _QmmmAlloc(std::strlen(display) + 1);
      std::memcpy(d->display_name, display, std::strlen(display) + 1);
    }
    return d;
  }
  // An attachment of `data` in the data fork, closed with keep.
  static CxeAttachment* make(const Bytes& data, uint16_t kind = CXE_ATT_KIND_FILE, const char* display = nullptr) {
    CxeAttachmentIo io;
    CxeAttachment* att = nullptr;
    EXPECT_EQ(CxePutAttachmentOpen(g_->ctx, &io, nullptr, &att), 0);
    write_fork(&io, CXE_FORK_DATA, data, WriteMode::Block4096);
    EXPECT_EQ(CxePutAttachmentClose(g_->ctx, &io, caller_descriptor(kind, display), 1), 0);
    return att;
  }
  // Zap comes first because it needs the descriptor to find the work files; destroy then releases
  // the descriptor and its memory. The other way round the file names would be gone.
  static void zap(CxeAttachment* att) {
    EXPECT_EQ(CxeAttachmentZap(g_->ctx, att, nullptr), 0);
    att->head.destroy(att);
  }

  std::string work_;
};

TEST_F(Attachments, RoundTripOverSizesForksKindsAndWriteModes) {
  const long live = cxenv_mem_live_blocks();
  // The sizes sit on both sides of the memory limit of 4096 bytes, with 70000 added because it
  // does not fit a 16-bit length.
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 70000u}) {
    for (int fork : {CXE_FORK_DATA, CXE_FORK_SECOND}) {
      for (uint16_t kind : {CXE_ATT_KIND_FILE, CXE_ATT_KIND_TEXT}) {
        for (WriteMode mode : {WriteMode::Block1, WriteMode::Block7, WriteMode::Block4096, WriteMode::Pipeline}) {
          SCOPED_TRACE(testing::Message() << "size " << size << " fork " << fork << " kind " << kind << " mode "
                                          << static_cast<int>(mode));
          const Bytes data = pattern(size, static_cast<unsigned>(size + fork));
          CxeAttachmentIo io;
          CxeAttachment* att = nullptr;
          ASSERT_EQ(CxePutAttachmentOpen(ctx_, &io, nullptr, &att), 0);
          write_fork(&io, fork, data, mode);
          ASSERT_EQ(CxePutAttachmentClose(ctx_, &io, caller_descriptor(kind), 1), 0);
          const bool text_nul = kind == CXE_ATT_KIND_TEXT && fork == CXE_FORK_DATA;
          // The closing NUL of a text item counts towards the stored size. 4096 bytes of kind file
          // stay in memory, while the same 4096 bytes as text are stored as 4097 and so move to a
          // work file.
          const uint32_t stored = static_cast<uint32_t>(size) + (text_nul ? 1 : 0);
          const bool data_fork = fork == CXE_FORK_DATA;
          EXPECT_EQ(data_fork ? att->data_size : att->fork2_size, stored);
          // The other fork holds nothing but a text item's closing NUL.
          const uint32_t other = !data_fork && kind == CXE_ATT_KIND_TEXT ? 1 : 0;
          EXPECT_EQ(data_fork ? att->fork2_size : att->data_size, other);
          void* mem = data_fork ? att->data_mem : att->fork2_mem;
          const char* file = data_fork ? att->data_file : att->fork2_file;
          EXPECT_EQ(file != nullptr, stored > CXE_ATT_MEMORY_MAX) << "a fork moves to a work file past 4096 bytes";
          // A fork with nothing stored has neither a block nor a file; otherwise it has exactly
          // one of the two.
          EXPECT_EQ(mem != nullptr, stored > 0 && stored <= CXE_ATT_MEMORY_MAX);
          // The descriptor keeps the bare file name, so the work folder has to be put in front of
          // it.
          if (file) EXPECT_EQ(read_bytes(work_ + "/" + file).size(), stored);
          for (uint16_t room : {uint16_t{1}, uint16_t{4096}, uint16_t{65535}}) {
            if (room == 1 && size > 5000) continue;  // a byte a call proves nothing more on big forks
            // The reader leaves the closing NUL out, so a text item reads back as the bytes
            // written although its stored size is one more.
            EXPECT_EQ(read_blocks(att, fork, room), data) << "room " << room;
          }
          EXPECT_EQ(read_pipeline(att, fork), data);
          zap(att);
        }
      }
    }
  }
  EXPECT_TRUE(files_in(work_).empty());
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST_F(Attachments, WithdrawnAttachmentLeavesNoFieldAndNoSpillFile) {
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.message, CXE_FLD_116_SUBJECT, 0, 0, 7), 0);
  CxeAttachmentIo io;
  // A null handle address makes the open register the attachment in the message record; with an
  // address, as further down, the caller gets the descriptor and the message stays untouched.
  ASSERT_EQ(CxePutAttachmentOpen(ctx_, &io, nullptr, nullptr), 0);
  const QmfField* f = QmfLocateField(CXE_FLD_ATT_FIRST, ctx_->msg.message);
  ASSERT_NE(f, nullptr) << "registered at once as field 42001";
  const Bytes big = pattern(9000, 1);
  write_fork(&io, CXE_FORK_DATA, big, WriteMode::Block4096);
  write_fork(&io, CXE_FORK_SECOND, pattern(5000, 2), WriteMode::Block7);
  EXPECT_EQ(files_in(work_).size(), 2u) << "both forks spilled";
  EXPECT_EQ(CxePutAttachmentClose(ctx_, &io, caller_descriptor(CXE_ATT_KIND_FILE), 0), 0);
  EXPECT_EQ(QmfLocateField(CXE_FLD_ATT_FIRST, ctx_->msg.message), nullptr);
  bool dropped = false;
  // A dropped field keeps its place under a changed id, so the lookup by the old id fails while a
  // walk to QMF_END still meets it.
  for (const QmfField* r = ctx_->msg.message; r->id != QMF_END; ++r) dropped |= r->id == QMF_DROPPED;
  EXPECT_TRUE(dropped) << "the field became 42024 in place";
  EXPECT_TRUE(files_in(work_).empty());

  // A writer opened with a handle address registers nothing and drops nothing.
  CxeAttachment* att = nullptr;
  ASSERT_EQ(CxePutAttachmentOpen(ctx_, &io, nullptr, &att), 0);
  EXPECT_NE(att, nullptr);
  const size_t fields = QmfFieldCount(ctx_->msg.message);
  write_fork(&io, CXE_FORK_DATA, big, WriteMode::Block4096);
  EXPECT_EQ(CxePutAttachmentClose(ctx_, &io, caller_descriptor(CXE_ATT_KIND_FILE), 0), 0);
  EXPECT_EQ(QmfFieldCount(ctx_->msg.message), fields);
  EXPECT_TRUE(files_in(work_).empty());

  // Kept: the field's descriptor receives the forks and the caller's name.
  ASSERT_EQ(CxePutAttachmentOpen(ctx_, &io, nullptr, nullptr), 0);
  write_fork(&io, CXE_FORK_DATA, big, WriteMode::Block1);
  ASSERT_EQ(CxePutAttachmentClose(ctx_, &io, caller_descriptor(CXE_ATT_KIND_FILE, "a.bin"), 1), 0);
  f = QmfLocateField(CXE_FLD_ATT_FIRST, ctx_->msg.message);
  ASSERT_NE(f, nullptr);
  // This descriptor belongs to the message's field and is released with the record, so it must not
  // be zapped here.
  auto* kept = static_cast<CxeAttachment*>(f->value.p);
  EXPECT_STREQ(static_cast<const char*>(kept->display_name), "a.bin");
  EXPECT_EQ(read_blocks(kept, CXE_FORK_DATA, 4096), big);
  char scratch[QMIO_PATH_MAX];
  // The files are deleted while the record still holds their names; freeing the record first would
  // leave them in the work folder.
  att_delete_files(ctx_, ctx_->msg.message, scratch);
  QmfFreeField(ctx_->msg.message);
  ctx_->msg.message = nullptr;
  EXPECT_TRUE(files_in(work_).empty());
}

// The bytes delivered are the recorded size, but no more than the block has, and a recorded size
// of 0 means the whole block. Block 10 gives 10 for a recorded 20 or 0, and 4 for a recorded 4.
// Text then loses its closing NUL, so 10 gives 9, while an empty text stays at 0 and does not wrap
// below it.
TEST_F(Attachments, ReaderMeasuresForksByTheirBlocks) {
  struct Case {
    size_t block;
    uint32_t recorded;
    uint16_t kind;
    size_t delivered;
  } cases[] = {
      {10, 10, CXE_ATT_KIND_TEXT, 9},  {10, 0, CXE_ATT_KIND_TEXT, 9},        {0, 0, CXE_ATT_KIND_TEXT, 0},
      {10, 20, CXE_ATT_KIND_FILE, 10}, {10, 0, CXE_ATT_KIND_FILE, 10},       {10, 4, CXE_ATT_KIND_FILE, 4},
      {70000, 70000, 1, 70000},        {70000, 0, CXE_ATT_KIND_FILE, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " recorded " << c.recorded << " kind " << c.kind);
    CxeAttachment* att = CxeAttachmentNew();
    att->kind = c.kind;
    const Bytes data = pattern(c.block, 3);
    if (c.block) {
      att->data_mem = _QmmmAlloc(c.block);
      std::memcpy(att->data_mem, data.data(), c.block);
    }
    att->data_size = c.recorded;
    const Bytes got = read_blocks(att, CXE_FORK_DATA, 65535);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + c.delivered));
    att->head.destroy(att);
  }
  // Length 0 touches nothing; a null descriptor is refused.
  CxeAttachmentIo io;
  EXPECT_EQ(CxeGetAttachmentOpen(ctx_, nullptr, &io, nullptr), CXE_OUT_OF_MEMORY);
  // 5000 bytes are past the memory limit, so this attachment lives in a work file, which the
  // following steps need.
  CxeAttachment* att = make(pattern(5000, 4));
  ASSERT_EQ(CxeGetAttachmentOpen(ctx_, att, &io, nullptr), 0);
  unsigned char b[8];
  uint16_t len = 0;
  EXPECT_EQ(CxeGetAttachmentBlock(b, &len, &io, CXE_FORK_DATA), 0);
  EXPECT_EQ(io.data.bioOpen, 0u) << "a file fork is opened on the first nonzero read only";
  EXPECT_EQ(CxeGetAttachmentClose(ctx_, &io), 0);
  // A stored file that is gone fails once to open and is not tried again.
  std::filesystem::remove(work_ + "/" + att->data_file);
  // The open succeeds although the file is gone, because the file is not touched before the first
  // read. The error shows up there, and the second read must give the same error.
  ASSERT_EQ(CxeGetAttachmentOpen(ctx_, att, &io, nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    len = sizeof b;
    EXPECT_EQ(CxeGetAttachmentBlock(b, &len, &io, CXE_FORK_DATA), CXE_FILE_ERROR);
    EXPECT_EQ(len, 0);
  }
  EXPECT_EQ(io.data.left, 5000u) << "a failed read leaves the count";
  EXPECT_EQ(CxeGetAttachmentClose(ctx_, &io), 0);
  // The file was removed by hand above. Clearing its name keeps zap, whose result must be 0, from
  // looking for it.
  _QmmmFree(att->data_file);
  att->data_file = nullptr;
  zap(att);
}

// Converters plugged in by the tests: upper-case copy, one that removes its
// target, one that fails.
QmRc upper_converter(CxeCtx*, const char* source, const char* target, const char* code) {
  // Any other code is refused with 0x5896, the value the test expects back for "NOPE".
  if (std::strcmp(code, "ASCI") != 0) return 0x5896;
  Bytes b = read_bytes(source);
  for (auto& c : b) c = static_cast<unsigned char>(std::toupper(c));
  // The stream is a temporary, closed at the end of this statement, so the target is complete on
  // disk before success is returned.
  std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  return 0;
}
// Reports success but leaves no target. The conversion has to notice that by itself, which is why
// the test expects CXE_ATTACHMENT_CONVERT_ERROR and not 0.
QmRc removing_converter(CxeCtx*, const char*, const char* target, const char*) {
  std::filesystem::remove(target);
  return 0;
}
QmRc failing_converter(CxeCtx*, const char*, const char*, const char*) { return 0x58A4; }

TEST_F(Attachments, ConversionThroughThePluggedInConverter) {
  const std::string text = "plain words\n";
  const Bytes small(text.begin(), text.end());
  const Bytes big = pattern(6000, 5);
  // No converter: the file error, the attachment as it was.
  CxeAttachment* att = make(small);
  // The address is remembered because a failed conversion must leave the very same block in place,
  // not merely an equal copy.
  void* mem = att->data_mem;
  EXPECT_EQ(ConvertAttachment(ctx_, att, "ASCI"), CXE_FILE_ERROR);
  EXPECT_EQ(att->data_mem, mem);
  EXPECT_EQ(att->data_file, nullptr);
  EXPECT_TRUE(files_in(work_).empty());

  for (CxeConverterFn fn : {failing_converter, removing_converter}) {
    cxe_set_converter(ctx_, fn);
    EXPECT_EQ(ConvertAttachment(ctx_, att, "ASCI"),
              fn == failing_converter ? 0x58A4 : CXE_ATTACHMENT_CONVERT_ERROR);
    EXPECT_EQ(att->data_mem, mem);
    EXPECT_TRUE(files_in(work_).empty()) << "no temporary file stays";
  }

  cxe_set_converter(ctx_, upper_converter);
  ASSERT_EQ(ConvertAttachment(ctx_, att, "ASCI"), 0);
  // A converted fork ends up in a work file whatever its size: these 12 bytes are far below the
  // memory limit, yet the block is gone and a file takes its place.
  EXPECT_EQ(att->data_mem, nullptr);
  ASSERT_NE(att->data_file, nullptr);
  EXPECT_EQ(att->data_size, small.size());
  // Only the result remains; the temporary copy of the source that was handed to the converter is
  // gone.
  EXPECT_EQ(files_in(work_).size(), 1u);
  const std::string upper = "PLAIN WORDS\n";
  EXPECT_EQ(read_blocks(att, CXE_FORK_DATA, 4096), Bytes(upper.begin(), upper.end()));
  zap(att);

  // A file fork: the former work file is deleted; the open converts first.
  att = make(big);
  // The path is saved now because the conversion replaces data_file.
  const std::string former = work_ + "/" + att->data_file;
  CxeAttachmentIo io;
  ASSERT_EQ(CxeGetAttachmentOpen(ctx_, att, &io, "ASCI"), 0);
  EXPECT_FALSE(std::filesystem::exists(former));
  Bytes expect = big;
  for (auto& c : expect) c = static_cast<unsigned char>(std::toupper(c));
  EXPECT_EQ(CxeGetAttachmentClose(ctx_, &io), 0);
  EXPECT_EQ(read_blocks(att, CXE_FORK_DATA, 4096), expect);
  // A converter error comes back from the open itself. The reader is not open then, so no close
  // follows.
  EXPECT_EQ(CxeGetAttachmentOpen(ctx_, att, &io, "NOPE"), 0x5896);
  zap(att);
  EXPECT_TRUE(files_in(work_).empty());
}

TEST_F(Attachments, WrittenFilesAreNamedOnlyByPlainDisplayNames) {
  const std::string out = work_ + "/out";
  std::filesystem::create_directories(out);
  const Bytes data = pattern(300, 6);
  // A display name is used as the file name only when it is one plain component. Separators of
  // either kind, ".", "..", an empty name and control characters such as a newline all lead to a
  // generated name in the same folder.
  struct Case {
    const char* display;
    bool named;
  } cases[] = {{"report.txt", true}, {"../evil", false}, {"/abs/x", false}, {"a/b", false},       {"a\\b", false},
               {"..", false},        {".", false},       {"", false},       {"line\nfeed", false}};
  for (bool as_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "display \"" << c.display << "\" file fork " << as_file);
      // The folder is emptied for each case, so the count of one file below speaks for this case
      // alone.
      std::filesystem::remove_all(out);
      std::filesystem::create_directories(out);
      CxeAttachment* att = make(as_file ? pattern(5000, 7) : data, CXE_ATT_KIND_FILE, c.display);
      // The buffer holds the folder on the way in and the full path of the written file on the way
      // out, so it needs the full path size and not just room for the folder.
      char path[QMIO_PATH_MAX] = {};
      std::strcpy(path, out.c_str());
      ASSERT_EQ(CxeGetAttachment(ctx_, att, nullptr, path, nullptr), 0);
      const std::filesystem::path written(path);
      EXPECT_EQ(written.parent_path().string(), out);
      if (c.named)
        EXPECT_EQ(written.filename().string(), c.display);
      else
        EXPECT_NE(written.filename().string(), c.display);
      EXPECT_EQ(read_bytes(path), as_file ? pattern(5000, 7) : data);
      EXPECT_EQ(files_in(out).size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(work_ + "/../evil"));
      zap(att);
    }
  }
  // A taken name keeps its bytes; the copy gets a unique name.
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  std::ofstream(out + "/report.txt") << "mine";
  CxeAttachment* att = make(data, CXE_ATT_KIND_FILE, "report.txt");
  char path[QMIO_PATH_MAX] = {};
  std::strcpy(path, out.c_str());
  ASSERT_EQ(CxeGetAttachment(ctx_, att, nullptr, path, nullptr), 0);
  EXPECT_NE(std::string(path), out + "/report.txt");
  EXPECT_EQ(read_bytes(path), data);
  const Bytes mine = read_bytes(out + "/report.txt");
  EXPECT_EQ(std::string(mine.begin(), mine.end()), "mine");
  zap(att);
  std::filesystem::remove_all(out);
}

TEST_F(Attachments, StoredFilePasswordIsAConstantOfValueAndName) {
  char a[QMF_PASSWORD_SIZE], b[QMF_PASSWORD_SIZE], c[QMF_PASSWORD_SIZE];
  ASSERT_EQ(QmfGetPassword(7, "AT1.TMP", a), 0);
  ASSERT_EQ(QmfGetPassword(7, "AT1.TMP", b), 0);
  ASSERT_EQ(QmfGetPassword(8, "AT1.TMP", c), 0);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  // The text is 16 characters, so the buffer needs a 17th byte for its end.
  EXPECT_EQ(std::strlen(a), 16u);
  EXPECT_EQ(QmfGetPassword(7, nullptr, a), QM_NO_MEMORY);
}

// Native names are UTF-8 on disk; a walk gives the native name back.
TEST_F(Attachments, NativeFileNamesAreUtf8OnDisk) {
  const std::vector<uint16_t> w = CxHostFromUtf8("Grüße.txt");
  char native[64];
  // The input length says to read up to the NUL. The other one is the buffer's size going in and
  // the length written coming out, which the next check uses.
  uint16_t len = CX_LEN_TO_NUL, room = sizeof native;
  ASSERT_EQ(QmxltW6ToNative(w.data(), &len, native, &room), 0);
  ASSERT_NE(std::string(native, room), "Grüße.txt") << "the native code page is not UTF-8";
  const std::string dir = work_ + "/names";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  CxeAttachment* att = make(pattern(10, 8), CXE_ATT_KIND_FILE, native);
  char path[QMIO_PATH_MAX] = {};
  std::strcpy(path, dir.c_str());
  ASSERT_EQ(CxeGetAttachment(ctx_, att, nullptr, path, nullptr), 0);
  // The caller gets the path back in native bytes, while the file on disk carries the UTF-8 form
  // of the same name. Comparing the two directly would fail for any name outside ASCII.
  EXPECT_EQ(std::string(path), dir + "/" + native);
  EXPECT_TRUE(std::filesystem::exists(dir + "/Grüße.txt"));
  QmioFind find{};
  ASSERT_EQ(QmioFileFindFirst(dir.c_str(), QMIO_FIND_FILES, &find), 0);
  EXPECT_STREQ(find.entry.name, native);
  (void)QmioFileFindClose(&find);  // a finished walk
  zap(att);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

uint16_t* host16(const std::string& s) {
  std::vector<uint16_t> v = CxHostFromUtf8(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}

// The nested message of the first attachment that holds one, in field order.
TEST_F(Attachments, NestedMessageOfTheFirstAttachmentHoldingOne) {
  QmfField* rec = nullptr;
  QmfField* nested[2] = {nullptr, nullptr};
  // The first of the three is a plain file without a nested message; the second and third each
  // hold one. The lookup therefore has to pass over the empty field and the plain file, and stop
  // at the second, which is nested[0].
  const uint16_t kinds[] = {CXE_ATT_KIND_FILE, 0x20, 0x100};
  const uint16_t ids[] = {CXE_FLD_ATT_FILE, CXE_FLD_ATT_NESTED, CXE_FLD_ATT_NESTED2};
  ASSERT_EQ(QmfAddFieldRef(&rec, CXE_FLD_ATT_FIRST, 108, 1, 0, nullptr), 0);  // no value: passed over
  for (int i = 0; i < 3; ++i) {
    CxeAttachment* a = CxeAttachmentNew();
    a->kind = kinds[i];
    if (i > 0) {
      ASSERT_EQ(QmfAddFieldNum(&a->nested, 116, 0, 0, static_cast<uint32_t>(i)), 0);
      nested[i - 1] = a->nested;
    }
    ASSERT_EQ(QmfAddFieldObject(&rec, ids[i], 1, 0, &a->head), 0);
  }
  // Starts as a junk pointer that is not null, so the check proves the call wrote it. Before the
  // second call it still holds nested[0], and that call must set it to null, not leave it.
  QmfField* found = reinterpret_cast<QmfField*>(1);
  EXPECT_EQ(CxeOstel(ctx_, rec, &found), 0);
  EXPECT_EQ(found, nested[0]);
  QmfField* plain = nullptr;
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = CXE_ATT_KIND_TEXT;
  ASSERT_EQ(QmfAddFieldObject(&plain, CXE_FLD_ATT_FIRST, 1, 0, &a->head), 0);
  EXPECT_EQ(CxeOstel(ctx_, plain, &found), 0);
  EXPECT_EQ(found, nullptr);
  QmfFreeField(rec);
  QmfFreeField(plain);
}

// Through the host: attachments written into a new host message, sent and
// taken by `cxhost drain`, come out byte-equal.
TEST_F(Attachments, ForksCrossTheHostByteEqual) {
  const uint16_t alias[] = {'I', 'N', 'T', 'E', 'R', 'N', 'E', 'T', 0};
  CxeAddr a;
  CxeAddrInit(&a);
  a.domain = host16("DEMO");
  a.postOffice = host16("PO1");
  a.userId = host16("jsmith");
  a.deliver = 1;
  a.recipType = 1;
  // The message is built in order: recipient, end of recipients, sender, start of body,
  // attachments, end of body, and then the file. The same address serves all three address calls
  // and is freed once after them, so none of them takes over its strings.
  ASSERT_EQ(CxeAddRecipient(ctx_, alias, &a, nullptr), 0);
  ASSERT_EQ(CxeEndRecipient(&ctx_->msg.message, 3, &a, nullptr), 0);
  ASSERT_EQ(CxeAddSender(ctx_, &ctx_->msg.message, alias, &a, nullptr), 0);
  CxeAddrFree(&a);
  ASSERT_EQ(CxeStartBody(ctx_), 0);
  // One byte stays in memory and the other two spill, so both ways of storing a fork cross the
  // host.
  const std::vector<Bytes> sources = {pattern(1, 11), pattern(4097, 12), pattern(70000, 13)};
  for (const Bytes& b : sources) {
    CxeAttachmentIo io;
    ASSERT_EQ(CxePutAttachmentOpen(ctx_, &io, nullptr, nullptr), 0);
    write_fork(&io, CXE_FORK_DATA, b, WriteMode::Block4096);
    ASSERT_EQ(CxePutAttachmentClose(ctx_, &io, caller_descriptor(CXE_ATT_KIND_FILE), 1), 0);
  }
  ASSERT_EQ(CxeEndBody(ctx_), 0);
  ASSERT_EQ(CxeCreateMsgFile(ctx_, nullptr, 1, 1), 0);
  std::string out;
  ASSERT_EQ(g_->host("drain", &out), 0) << out;
  std::vector<Bytes> drained;
  for (const std::string& f : files_in(g_->gateway() + "/../../drain"))
    if (f.find(".d/") != std::string::npos) drained.push_back(read_bytes(f));
  // At least as many, because the drain may also write out other parts of the message. The
  // attachments are then looked for by content, so neither their names nor their order matter.
  EXPECT_GE(drained.size(), sources.size()) << out;
  for (const Bytes& b : sources)
    EXPECT_NE(std::find(drained.begin(), drained.end(), b), drained.end()) << b.size() << " bytes\n" << out;
  EXPECT_TRUE(files_in(work_).empty()) << "the work files went with the message";
}

}  // namespace
