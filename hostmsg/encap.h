// Encapsulated host items: a message carrying another host item whole (an
// attachment of kind 0x2000) holds that item's addressing as a packet stream
// of destination and user packets; this rebuilds the distribution from it so
// the message can be addressed like the item it carries.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;

// Packet ids of the stream.
enum : uint16_t {
  CXE_ENCAP_DEST = 42019,
  CXE_ENCAP_USER = 42020,
};
// Attachment kind of an encapsulated item.
constexpr uint16_t CXE_ATT_ENCAPSULATED = 0x2000;

// Adds the distribution of the record's first encapsulated item (field 42002
// of kind 0x2000) to *record as field 42019. 0 (also without an item when
// field 35 has bit 4); CXE_NOT_FOUND; 0x8101, 0xD028, 0xD043 or the host
// library's code of the reading.
[[nodiscard]] QmRc CxeGetEncapsulatedItem(CxeCtx* ctx, QmfField** record);
// Reads the packet stream a decoded descriptor (16 memory block, 17 stored
// file name, 27 size) names into *list (created by the first destination).
// 0, 0x8101, 0xD028 an unknown id in memory, 0xD043 a bad head or a user
// packet before any destination, or the host library's code.
[[nodiscard]] QmRc CxeReadItemPackets(CxeCtx* ctx, const QmfField* descriptor, QmdlList** list);
