// Destination and user packets as they come from a message's distribution:
// decoded as each packet kind, then inserted into a distribution list the
// way the reader rebuilds one (a destination, then its users).
#include <cstring>
#include <initializer_list>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > QME_PKT_MAX) return 0;
  // Packets are allocator blocks whose size is the packet's length.
  void* packet = _QmmmAlloc(size);
  if (!packet) return 0;
  std::memcpy(packet, data, size);
  for (uint16_t kind : {uint16_t{QME_PKT_DEST}, uint16_t{QME_PKT_USER}, uint16_t{QME_PKT_DEST_OTHER}}) {
    QmfField* record = nullptr;
    if (QmeGetStructFields(packet, kind, &record) == 0) QmfFreeField(record);
  }
  QmdlList* dist = nullptr;
  QmdlList* current = nullptr;
  if (QmeInsertHostPkt(packet, &dist, 5, &current) == 0) {
    (void)QmeInsertItemPkt(packet, dist, current);
    void* element = QmdlGet(dist, QMDL_FIRST);
    QmfField* record = nullptr;
    if (element && QmeGetStructFields(element, QME_PKT_DEST, &record) == 0) QmfFreeField(record);
    _QmmmFree(element);
  }
  QmdlDestroy(&dist);
  _QmmmFree(packet);
  return 0;
}
