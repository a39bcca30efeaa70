// A transport message file ("CXTM") as another gateway or the host left it:
// opened, every section read, and the body decoded back into a message
// record with its forks written out as work files.
#include <initializer_list>

#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "fuzz_util.h"

namespace {

// Each block a getter hands over is freed only when that getter returned 0, so a section that
// fails to read is skipped and the later ones are still tried.
void read_sections(MtMsg m) {
  MtDestInfo dest{};
  if (mt_MsgGetDestInfo(m, &dest) == 0) _QmmmFree(dest.block);
  MtOriginInfo origin{};
  if (mt_MsgGetOriginInfo(m, &origin) == 0) _QmmmFree(origin.block);
  MtAttributes attr{};
  (void)mt_MsgGetAttributes(m, &attr);
  void* ext = nullptr;
  if (mt_MsgGetExtFields(m, &ext) == 0) _QmmmFree(ext);
  uint16_t word = 0;
  (void)mt_MsgGetStatusXTD(m, &word, 0, 0, 0);
  (void)mt_MsgGetLifeCount(m, &word);
  QmfField* recipient = nullptr;
  // The cap ends the walk even if a damaged file keeps yielding recipients. The pointer is reset
  // after each free so that a released record is never handed back in.
  for (int i = 0; i < 1000 && mt_MsgGetRecipientQMF(m, &recipient) == 0; ++i) {
    mt_FreeRecipientQMF(recipient);
    recipient = nullptr;
  }
  (void)mt_MsgRewindBody(m);
  unsigned char buf[MT_BODY_PKT_MAX];
  uint16_t length = 0, kind = 0;
  for (int i = 0; i < 100000 && mt_MsgGetBodyPkt(m, buf, sizeof buf, &length, &kind) == 0; ++i) {
  }
  (void)mt_MsgRewindBody(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The directory is made once per process, and every later input reuses it.
  static const std::string work = [] {
    std::string w = fuzz::path("work");
    std::filesystem::create_directory(w);
    return w;
  }();
  std::string path = fuzz::put("m.tm", std::string_view(reinterpret_cast<const char*>(data), size));
  MtMsg m = nullptr;
  if (mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0) != 0) return 0;
  read_sections(m);
  QmcomMessage* enc = nullptr;
  if (QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m) == 0) {
    // The same configured message is decoded twice, without and then with QME_READ_FORKS, so the
    // second pass starts from whatever state the first one left.
    for (unsigned flags : {0u, unsigned{QME_READ_FORKS}}) {
      QmfField* record = nullptr;
      uint16_t item_kind = 0;
      if (QmeTransReadTransEcl(0, enc, work.c_str(), flags, &record, &item_kind, 0) == 0) QmfFreeField(record);
    }
    (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);
  }
  (void)mt_MsgCloseDelete(&m, 0, 0);
  // Emptied last, after the message is closed, so that fork files from one input can't affect the
  // next.
  fuzz::empty_dir(work);
  return 0;
}
