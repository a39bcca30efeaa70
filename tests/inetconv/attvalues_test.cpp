// Typed values of an attachment descriptor: the bare forms, the list they
// turn into, the size rules of a read, and the transport round trip.
#include "inetconv/attvalues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"

namespace {

struct Att {
  CxeAttachment* a = CxeAttachmentNew();
  ~Att() {
    if (a) a->head.destroy(a);
  }
};

std::string get(const CxeAttachment* a, uint16_t type, QmRc* rc_r = nullptr) {
  char buf[256];
  uint16_t size = sizeof buf;
  QmRc rc = GetAttachmentValue(a, type, buf, &size);
  if (rc_r) *rc_r = rc;
  return rc ? std::string("<absent>") : std::string(buf, size);
}

TEST(AttValues, BareValuesTurnIntoAList) {
  Att t;
  EXPECT_EQ(get(t.a, ATT_VALUE_UNIX_MODE), "<absent>");
  uint16_t mode = 0644;
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_UNIX_MODE, &mode, 2), 0);
  EXPECT_EQ(t.a->state, ATT_VALUES_BARE_MODE);
  EXPECT_EQ(t.a->nested_part_len, 2);
  EXPECT_EQ(get(t.a, ATT_VALUE_UNIX_MODE), std::string(reinterpret_cast<char*>(&mode), 2));
  EXPECT_EQ(get(t.a, ATT_VALUE_MAC_INFO), "<absent>");  // a bare mode is no Mac information

  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_MIME_TYPE, "text/plain", 10), 0);
  EXPECT_EQ(t.a->state, ATT_VALUES_LIST);
  EXPECT_EQ(t.a->nested_part_len, 2 + 4 + 10 + 4);
  EXPECT_EQ(_QmmmSize(t.a->nested_part), t.a->nested_part_len);
  const auto* p = static_cast<const unsigned char*>(t.a->nested_part);
  uint16_t head[2];
  std::memcpy(head, p, 4);
  EXPECT_EQ(head[0], 2);
  EXPECT_EQ(head[1], 2);
  EXPECT_EQ(get(t.a, ATT_VALUE_UNIX_MODE), std::string(reinterpret_cast<char*>(&mode), 2));
  EXPECT_EQ(get(t.a, ATT_VALUE_MIME_TYPE), "text/plain");

  // A second value of a type is kept, reads answer the first.
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_MIME_TYPE, "image/gif", 9), 0);
  EXPECT_EQ(get(t.a, ATT_VALUE_MIME_TYPE), "text/plain");
  EXPECT_EQ(get(t.a, ATT_VALUE_DESCRIPTION), "<absent>");
}

TEST(AttValues, FirstValueOfOtherTypesStartsAList) {
  Att t;
  uint16_t kept = ATT_RECEIVED_HEADERS;
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_RECEIVED_KEPT, &kept, 2), 0);
  EXPECT_EQ(t.a->state, ATT_VALUES_LIST);
  uint16_t v = 0, size = 2;
  ASSERT_EQ(GetAttachmentValue(t.a, ATT_VALUE_RECEIVED_KEPT, &v, &size), 0);
  EXPECT_EQ(v, ATT_RECEIVED_HEADERS);
  // Found without a buffer; an empty value is a value.
  EXPECT_EQ(GetAttachmentValue(t.a, ATT_VALUE_RECEIVED_KEPT, nullptr, nullptr), 0);
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_DESCRIPTION, nullptr, 0), 0);
  EXPECT_EQ(get(t.a, ATT_VALUE_DESCRIPTION), "");
}

TEST(AttValues, BareMacInfoAndReadRoom) {
  Att t;
  unsigned char info[MAC_INFO_SIZE] = {1, 'A'};
  std::memcpy(info + MAC_INFO_TYPE, "TEXTttxt", 8);
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_MAC_INFO, info, sizeof info), 0);
  EXPECT_EQ(t.a->state, ATT_VALUES_BARE_MAC);
  unsigned char small[10] = {};
  uint16_t size = sizeof small;
  // Too small: still found, nothing copied, the size stays.
  EXPECT_EQ(GetAttachmentValue(t.a, ATT_VALUE_MAC_INFO, small, &size), 0);
  EXPECT_EQ(size, sizeof small);
  EXPECT_EQ(small[0], 0);
  unsigned char out[100] = {};
  size = sizeof out;
  ASSERT_EQ(GetAttachmentValue(t.a, ATT_VALUE_MAC_INFO, out, &size), 0);
  EXPECT_EQ(size, MAC_INFO_SIZE);
  EXPECT_EQ(std::memcmp(out, info, MAC_INFO_SIZE), 0);
}

TEST(AttValues, RefusalsAndForeignStates) {
  EXPECT_EQ(GetAttachmentValue(nullptr, 1, nullptr, nullptr), QM_NO_MEMORY);
  EXPECT_EQ(AddAttachmentValue(nullptr, 1, "x", 1), QM_NO_MEMORY);
  Att t;
  std::string big(0xFFF0, 'x');
  ASSERT_EQ(AddAttachmentValue(t.a, ATT_VALUE_DESCRIPTION, big.data(), static_cast<uint16_t>(big.size())), 0);
  // The whole area stays below 65536 bytes.
  EXPECT_EQ(AddAttachmentValue(t.a, ATT_VALUE_MIME_TYPE, big.data(), 20), QM_NO_MEMORY);
  EXPECT_EQ(get(t.a, ATT_VALUE_MIME_TYPE), "<absent>");
  // A state that tells no typed-value form finds nothing.
  t.a->state = 4;
  EXPECT_EQ(GetAttachmentValue(t.a, ATT_VALUE_DESCRIPTION, nullptr, nullptr), ATT_VALUE_ABSENT);
  // A list entry that claims more than the area holds is not read.
  Att c;
  ASSERT_EQ(AddAttachmentValue(c.a, ATT_VALUE_MIME_TYPE, "text/plain", 10), 0);
  c.a->nested_part_len = 8;
  EXPECT_EQ(GetAttachmentValue(c.a, ATT_VALUE_MIME_TYPE, nullptr, nullptr), ATT_VALUE_ABSENT);
}

}  // namespace
