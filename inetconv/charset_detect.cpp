// Charset detection over host text, and full-width katakana.
#include "inetconv/charset_detect.h"

#include <cstring>

#include "cxenv1a/hosttext.h"
#include "engine/stages.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_single.h"
#include "inetconv/charset_single_private.h"

namespace {

// The single-byte mask of a tabled host character, and whether its
// ISO-8859 byte is below 128.
uint16_t detect_mask(uint16_t h, bool* low_r) {
  const unsigned set = h >> 8;
  const unsigned c = h & 0xFF;
  *low_r = false;
  // A character that is not listed gives mask 0, which count_char takes as a miss for all nine
  // charsets.
  auto listed = [&](const SbOutListed* list, size_t n) -> uint16_t {
    for (size_t i = 0; i < n; ++i) {
      if (list[i].character == c) {
        *low_r = list[i].byte < 0x80;
        return list[i].mask;
      }
    }
    return 0;
  };
  switch (set) {
    case 1:
      if (c >= 242) return 0;
      *low_r = sb_out_set1[c].byte < 0x80;
      return sb_out_set1[c].mask;
    case 4:
      return listed(sb_out_set4, std::size(sb_out_set4));
    case 6:
      return listed(sb_out_set6, std::size(sb_out_set6));
    case 8:
      // Bit k of a mask stands for ISO-8859-(k+1), so 0x040 is bit 6: only ISO-8859-7 holds this
      // set. The fixed masks below work the same way.
      return 0x040;
    case 9:
      return 0x080;
    case 10:
      return 0x010;
    case 13:
      return 0x020;
    default:
      return 0;
  }
}

void count_char(DetectState* ds, uint16_t h) {
  ++ds->characters;
  const unsigned set = h >> 8;
  if (set == 0) {
    if ((h & 0xFF) >= 1 && (h & 0xFF) <= 127) ++ds->sevenBit;
    return;
  }
  uint16_t mask = 0;
  bool low = false;
  if (set == 1 || set == 4 || set == 6 || set == 8 || set == 9 || set == 10 || set == 13) {
    mask = detect_mask(h, &low);
  } else {
    // With the katakana flag at 0, set 11 comes back as HOST_CLASS_KATAKANA and falls to the
    // default: it raises the misses but does not make the text double-byte.
    switch (HostCharClass(h, ds->katakanaFlag)) {
      case HOST_CLASS_JAPANESE:
        ++ds->japanese;
        ds->doubleByteSeen = 1;
        break;
      case HOST_CLASS_KOREAN:
        ++ds->korean;
        ds->doubleByteSeen = 1;
        break;
      case HOST_CLASS_CHINESE:
        ++ds->chinese;
        ds->doubleByteSeen = 1;
        break;
      default:
        break;
    }
  }
  // Bit 9 lies outside the nine charsets counted below; a character carrying it is no miss for any
  // of them.
  if (mask & 0x200) {
    if (low) ++ds->sevenBit;
    return;
  }
  for (int bit = 0; bit < 9; ++bit) {
    if (!(mask & (1u << bit))) ++ds->misses[bit];
  }
  if (low) ++ds->sevenBit;
}

// Eight bytes, each from 1 to 127.
inline bool plain_seven_bit(const unsigned char* p) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Subtracting 1 turns a zero byte into 0xFF, while 1 to 127 become 0 to 126 and borrow nothing
  // from their neighbour. Bytes from 0x80 up are caught by w itself, so a clear result proves all
  // eight bytes are plain, in either byte order.
  return ((w | (w - ONES)) & HIGH) == 0;
}

}  // namespace

void CharsetDetectReset(DetectState* ds) {
  // The caller sets the flag before the first pass, and the memset would lose it.
  const int32_t flag = ds->katakanaFlag;
  std::memset(ds, 0, sizeof *ds);
  ds->katakanaFlag = flag;
  ds->percentage = 100;
}

void CharsetDetectCount(DetectState* ds, const unsigned char* text, uint16_t* count) {
  const uint16_t n = *count;
  uint16_t i = 0;
  while (i < n) {
    // Runs of 7-bit characters are the bulk of most text: eight bytes at a
    // time while none of them is a NUL or has bit 7 set.
    const uint16_t run_start = i;
    while (n - i >= 8 && plain_seven_bit(text + i)) i = static_cast<uint16_t>(i + 8);
    while (i < n && text[i] != 0 && text[i] < 0x80) ++i;
    ds->characters += i - run_start;
    ds->sevenBit += i - run_start;
    if (i >= n) break;
    const unsigned char b = text[i];
    // The NUL is left unconsumed, which is how CharsetDetectSink recognises the end of the text.
    if (b == 0) break;
    if (b < 0xD0) {
      ++i;  // one-byte functions are no characters
      continue;
    }
    const size_t len = HostUnitLen(text + i, n - i);
    if (len == 0) break;
    // The sequence holds the character byte before the set byte, hence the swapped arguments.
    // Other functions are stepped over uncounted.
    if (b == HOST_CHAR_SEQ && len == HOST_CHAR_SEQ_LEN) count_char(ds, host_char(text[i + 2], text[i + 1]));
    i = static_cast<uint16_t>(i + len);
  }
  *count = i;
}

void CharsetDetectDecide(DetectState* ds) {
  ds->result = CHARSET_US_ASCII;
  ds->percentage = 100;
  if (ds->characters == 0 || ds->sevenBit >= ds->characters) return;
  // Widened to 64 bits because the product can pass 32 bits. The division rounds down: 999 of 1000
  // gives 99, so 100 is left to text that is wholly 7-bit or empty.
  ds->percentage = static_cast<uint16_t>(static_cast<uint64_t>(ds->sevenBit) * 100 / ds->characters);
  if (ds->doubleByteSeen) {
    ds->result = CHARSET_ISO_2022_JP;
    uint32_t top = ds->japanese;
    // Ties favour the earlier choice: Korean must outnumber Japanese, and the Chinese total must
    // exceed the larger of the two. Japanese 3, Korean 4 and Chinese 4 give ISO-2022-KR.
    if (ds->korean > ds->japanese) {
      ds->result = CHARSET_ISO_2022_KR;
      top = ds->korean;
    }
    if (top < ds->chinese + ds->chineseExtended) {
      ds->result = ds->chineseExtended ? CHARSET_ISO_2022_CN_EXT : CHARSET_ISO_2022_CN;
    }
    return;
  }
  int best = 0;
  for (int i = 0; i < 9; ++i) {
    if (ds->misses[0] == 0) break;  // ISO-8859-1 wins at once when it holds all
    // The strict comparison keeps the lowest number on a tie: with 4 misses for ISO-8859-1 and 2
    // each for -2 and -5, best is 1 and the result is 2.
    if (ds->misses[i] < ds->misses[best]) best = i;
  }
  ds->result = static_cast<CharsetId>(best + 1);
}

QmRc CharsetDetectSink(const unsigned char* src, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  auto* ds = static_cast<DetectState*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) CharsetDetectReset(ds);
  const uint16_t n = *count;
  uint16_t used = n;
  // CharsetDetectCount reports the bytes consumed, but a stage must report the bytes left over, so
  // the count is turned round at the end.
  CharsetDetectCount(ds, src, &used);
  // A NUL ends the host text: the rest is taken.
  if (used < n && src[used] == 0) used = n;
  if (stage->state == CXE_STAGE_INPUT_ENDED) {
    used = n;  // a function cut off by the end is not counted
    CharsetDetectDecide(ds);
  }
  *count = static_cast<uint16_t>(n - used);
  return 0;
}

QmRc HanToZenkakuText(const unsigned char* text, uint16_t* count, unsigned char* out, uint16_t* room,
                      bool input_ended) {
  const uint16_t n = *count;
  const uint16_t cap = static_cast<uint16_t>(*room ? *room - 1 : 0);
  uint16_t i = 0, o = 0;
  while (i < n) {
    const unsigned char b = text[i];
    size_t len = 1;
    if (b >= 0xD0) {
      len = HostUnitLen(text + i, n - i);
      if (len == 0) break;
    }
    if (b == HOST_CHAR_SEQ && len == HOST_CHAR_SEQ_LEN && text[i + 2] == 11) {
      const uint16_t ch = host_char(11, text[i + 1]);
      uint16_t next = 0;
      const size_t after = i + len;
      // The decision waits for the next call, because a mark arriving there would change the
      // character written here.
      if (after >= n && !input_ended) break;  // a voicing mark may follow
      if (after < n && text[after] >= 0xD0) {
        const size_t nlen = HostUnitLen(text + after, n - after);
        // A cut-off function after the katakana could still prove to be a mark. Once the input has
        // ended, the katakana is converted alone.
        if (nlen == 0 && !input_ended) break;
        if (nlen == HOST_CHAR_SEQ_LEN && text[after] == HOST_CHAR_SEQ) {
          next = host_char(text[after + 2], text[after + 1]);
        }
      }
      uint16_t full = 0;
      const int used = HanToZenkaku(ch, next, &full);
      unsigned char s[4] = {HOST_CHAR_SEQ, static_cast<unsigned char>(full & 0xFF),
                            static_cast<unsigned char>(full >> 8), HOST_CHAR_SEQ};
      const uint16_t slen = full ? 4 : 1;
      if (!full) s[0] = '?';
      // Checked before anything is written or i moves, so a katakana that does not fit is read
      // again whole by the next call.
      if (o + slen > cap) break;
      std::memcpy(out + o, s, slen);
      o = static_cast<uint16_t>(o + slen);
      // When HanToZenkaku has used both characters, the mark's sequence is skipped too: two
      // sequences in, one out.
      i = static_cast<uint16_t>(i + len + (used == 2 ? HOST_CHAR_SEQ_LEN : 0));
      continue;
    }
    // A function is copied whole or not at all, so the output never ends inside one.
    if (o + len > cap) break;
    std::memcpy(out + o, text + i, len);
    o = static_cast<uint16_t>(o + len);
    i = static_cast<uint16_t>(i + len);
  }
  if (*room) out[o] = 0;
  *count = i;
  *room = o;
  return 0;
}

QmRc HanToZenkakuStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  uint16_t count = *available;
  const QmRc rc = HanToZenkakuText(src, &count, dst, room, stage->state == CXE_STAGE_INPUT_ENDED);
  *available = static_cast<uint16_t>(*available - count);
  return rc;
}
