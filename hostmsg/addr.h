// The address record every addressing routine works on (one host address,
// plus the state of the outbound walk and the inbound collector that use it
// as their cursor), the host 16-bit string and element-list routines, the
// conversion of directory values between text forms, and the accessors of
// the envelope recipient list of the current message.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;
struct CxeCollectDest;

// Attribute slots filled from the directory; slot 6 is the forward address.
constexpr size_t CXE_ADDR_ATTR_SLOTS = 39;
constexpr size_t CXE_ADDR_ATTR_FORWARD = 6;
constexpr size_t CXE_ADDR_ATTR_NATIVE = 7;

// The recipient list field of a taken message's envelope record.
constexpr uint16_t CXE_FLD_RECIPIENTS = 42019;

// Text form of a value, as QmdsFieldType gives it for a directory field.
enum : unsigned {
  CXE_TEXT_HOST8 = 2,
  CXE_TEXT_HOST16 = 5,
  CXE_TEXT_NATIVE = 7,
};

// addrFlags bits.
enum : uint16_t {
  CXE_ADDR_GROUP_EXPANDED = 0x01,
  CXE_ADDR_ROUTED = 0x02,
  CXE_ADDR_ROUTE_NOT_TAKEN = 0x04,
  CXE_ADDR_DOMAIN_FROM_KIND = 0x08,
};

// One host address. Owned by its caller; text fields are allocator blocks
// the record owns (freed by CxeAddrFree) unless marked borrowed.
struct CxeAddr {
  CxeCtx* owner;
  QmdlList* destList;  // borrowed: field 42019 of the current message
  QmdlList* userList;  // borrowed: field 42020 of the current destination
  uint8_t kindFilter;  // 1 deliver, 2 listed only, 255 all
  uint8_t destDeliver;
  uint8_t typeMask;  // 1 To, 2 Cc, 4 Bc
  uint32_t attrFlags;
  uint16_t* aliasType;
  CxeCollectDest* destTable;  // inbound collector (not freed here)
  uint16_t destCapacity;
  uint16_t destCount;
  uint16_t* namePool;
  uint16_t namePoolCapacity;
  uint16_t namePoolUsed;
  uint16_t addrFlags;
  uint8_t deliver;
  uint8_t recipType;
  uint16_t destNumber;
  uint16_t userNumber;
  uint32_t userExtra;
  uint16_t* domain;
  uint16_t* postOffice;
  uint16_t* userId;
  uint16_t* foreignParts;  // element list
  uint16_t* linkForeignId;
  uint16_t* poForeignName;
  uint16_t* userForeignName;
  // Host 16-bit text, but slot 6 is a CxeAddr* and slot 7 native text.
  void* attributes[CXE_ADDR_ATTR_SLOTS];
};

// The nested forward address of slot 6 (null when none).
inline CxeAddr* cxe_addr_forward(const CxeAddr* a) {
  return static_cast<CxeAddr*>(a->attributes[CXE_ADDR_ATTR_FORWARD]);
}

// Clears every field; allocates nothing.
void CxeAddrInit(CxeAddr* addr);
// Frees every owned text and attribute (the forward chain with it) and
// clears them; the borrowed lists and the collector fields stay.
void CxeAddrFree(CxeAddr* addr);

// ---- characters and host 16-bit strings
uint16_t ws6_to_native_char(uint16_t ch);  // 0 when it has none
uint16_t native_to_ws6_char(uint16_t ch);  // 0 when it has none
// A new host 16-bit copy converted character by character; null for null
// input or no memory. The caller frees it with _QmmmFree.
uint16_t* native_to_ws6_dup(const char* text);
int ws6_cmp(const uint16_t* a, const uint16_t* b);            // 0 when equal
int ws6_cmp_null_safe(const uint16_t* a, const uint16_t* b);  // 1 when either is null
// Copies with the terminator; the characters copied.
uint16_t ws6_copy(uint16_t* target, const uint16_t* source);
uint16_t ws6_len(const uint16_t* text);  // characters
uint16_t ws6_len_null_safe(const uint16_t* text);
size_t native_len(const char* text);  // bytes

// ---- element lists (strings each ended by 0, the list by one more 0)
int ws6_list_cmp(const uint16_t* a, const uint16_t* b);  // 0 same elements, else 1
// Copies the list with its final empty element; its length in units.
uint16_t ws6_list_copy(uint16_t* target, const uint16_t* source);
// Units up to and including the last element's terminator (0 for an empty list).
uint16_t ws6_list_len(const uint16_t* list);
const uint16_t* ws6_list_skip(const uint16_t* list, int n);
const uint16_t* ws6_list_next(const uint16_t* element);

// ---- value conversions between text forms (2, 5, 7)
// A new converted value (caller frees), or null. With keep 0 the caller's
// value is consumed and *value cleared, also when the result is null; equal
// types with keep 0 hand back the very block.
void* convert_string_type(void** value, int keep, unsigned from, unsigned to);
// The same from native text (type 7) into 7, 5 or 2.
void* convert_string_native(void** value, int keep, unsigned from, unsigned to);

// ---- directory field values (a field's type from QmdsFieldType of its id)
[[nodiscard]] QmRc field_copy_value(QmfField* target, const QmfField* source);  // 0 or 0x5828
[[nodiscard]] QmRc field_set_ws6_copy(QmfField* field, const uint16_t* text);
[[nodiscard]] QmRc field_set_ws6(QmfField* field, const uint16_t* text);
[[nodiscard]] QmRc field_set_native(QmfField* field, const char* text);
uint16_t* field_get_ws6(const QmfField* field);  // new copy or null
char* field_get_native(const QmfField* field);   // new copy for a native field, else null
// 0 when equal, also when either side is missing or cannot be converted.
int field_cmp_ws6(const QmfField* field, const uint16_t* text);
int field_cmp_field(const QmfField* a, const QmfField* b);

// ---- the envelope recipient list (field 42019 of the envelope record)
// The list's compare routine: every new element goes after the listed ones.
QmRc recip_list_cmp(void* context, const void* a, const void* b);
// A new copy of the first (QMDL_FIRST) or next (QMDL_NEXT) element, or null.
void* recip_list_get(QmdlList* list, uint16_t which);
// Stores the current message's recipient list in *list_r and returns a copy
// of its first element; null when there is no envelope of its own or no list.
void* recip_list_first(CxeCtx* ctx, QmdlList** list_r);
void* recip_list_next(QmdlList* list);
