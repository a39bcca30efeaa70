// Encoded words of received header values into host text.
#include <cstring>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "inetconv/b64qp.h"
#include "inetconv/charset_single.h"
#include "inetconv/headerwords.h"

namespace {

// Host bytes one received byte can become at most (a TAB: the tab function).
constexpr size_t HOST_BYTES_PER_BYTE = 12;

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

struct Word {
  CharsetId id;
  char letter;
  uint16_t textStart;
  uint16_t textLength;
  uint16_t end;  // behind the "?="
};

// A valid encoded word starting at text[at] ("=?"), or false.
bool parse_word(const WordDecodeState* ws, const unsigned char* text, uint16_t n, uint16_t at, Word* w) {
  if (at + 1 >= n || text[at] != '=' || text[at + 1] != '?') return false;
  const uint16_t inner = static_cast<uint16_t>(at + 2);
  uint16_t q1 = inner;
  while (q1 < n && text[q1] != '?' && !blank(text[q1]) && q1 - inner <= HEADER_WORD_MAX) ++q1;
  if (q1 >= n || text[q1] != '?' || q1 == inner || q1 + 2 >= n || text[q1 + 2] != '?') return false;
  const char letter = static_cast<char>(text[q1 + 1]);
  if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q') return false;
  const uint16_t start = static_cast<uint16_t>(q1 + 3);
  uint16_t e = start;
  while (e + 1 < n && !(text[e] == '?' && text[e + 1] == '=')) {
    if (blank(text[e]) || text[e] == '\r' || text[e] == '\n') return false;
    if (e - inner >= HEADER_WORD_MAX) return false;
    ++e;
  }
  if (e + 1 >= n || e - inner > HEADER_WORD_MAX) return false;
  char name[HEADER_WORD_MAX + 1];
  std::memcpy(name, text + inner, q1 - inner);
  name[q1 - inner] = 0;
  const CharsetId id = CharsetIdFromName(name, ws->iso88591Substitute);
  if (id == CHARSET_NONE) return false;
  *w = Word{id, letter, start, static_cast<uint16_t>(e - start), static_cast<uint16_t>(e + 2)};
  return true;
}

// Where the next encoded word may start at or after `from`: an "=?" that is
// not inside a double-byte run of an ISO-2022 text.
uint16_t next_word_start(const WordDecodeState* ws, const unsigned char* text, uint16_t n, uint16_t from) {
  bool dbl = (ws->charset.mode & CS_MODES_DOUBLE) != 0;
  for (uint16_t i = from; i < n; ++i) {
    const unsigned char c = text[i];
    if (c == 0x1B && i + 1 < n) {
      if (text[i + 1] == '$') dbl = true;
      if (text[i + 1] == '(') dbl = false;
    } else if (c == 0x0E) {
      dbl = true;
    } else if (c == 0x0F) {
      dbl = false;
    } else if (c == '=' && !dbl && i + 1 < n && text[i + 1] == '?') {
      return i;
    }
  }
  return n;
}

struct Output {
  unsigned char* p;
  uint16_t cap;  // without the NUL
  uint16_t n = 0;
};

// Converts text[from, to) in the current charset; false when the room ran
// short, with *stopped_r the first byte not converted.
bool convert_text(WordDecodeState* ws, const unsigned char* text, uint16_t from, uint16_t to, Output& o,
                  uint16_t* stopped_r) {
  uint16_t len = static_cast<uint16_t>(to - from);
  uint16_t room = static_cast<uint16_t>(o.cap - o.n + 1);
  (void)DecodeWordText(&ws->charset, text + from, &len, o.p + o.n, &room);  // always 0
  o.n = static_cast<uint16_t>(o.n + room);
  *stopped_r = static_cast<uint16_t>(from + len);
  return from + len == to;
}

}  // namespace

QmRc DecodeWordPayload(char letter, const unsigned char* text, uint16_t length, unsigned char* out,
                       uint16_t* room) {
  unsigned char input[HEADER_WORD_MAX + 1];
  if (length > HEADER_WORD_MAX) return CXE_STAGE_OVERFLOW;
  std::memcpy(input, text, length);
  const bool q = letter == 'Q' || letter == 'q';
  if (q) {
    for (uint16_t i = 0; i < length; ++i) {
      if (input[i] == '_') input[i] = ' ';
    }
  }
  CxeStage chain[3] = {};
  CxeStage* cur = chain;
  CxeStageAdd(&cur, nullptr, nullptr, 512);
  CxeStageAdd(&cur, q ? QpDecodeStage : Base64DecodeStage, nullptr, 512);
  uint16_t in_len = length;
  return CxeStagesWrite(chain, input, &in_len, out, room);
}

QmRc DecodeWordText(CharsetState* state, const unsigned char* text, uint16_t* length, unsigned char* out,
                    uint16_t* room) {
  const int32_t cs = state->currentCharset;
  if (cs >= CHARSET_ISO_8859_1 && cs <= CHARSET_WINDOWS_1251) {
    SingleByteMap map{static_cast<CharsetId>(cs), nullptr};
    sb_map_init(&map);
    // Keep the NUL's byte as the other converters do.
    if (*room == 0) {
      *length = 0;
      return 0;
    }
    uint16_t r = static_cast<uint16_t>(*room - 1);
    const QmRc rc = SingleByteToHost(&map, text, length, out, &r);
    out[r] = 0;
    *room = r;
    return rc;
  }
  if (cs >= CHARSET_EUC_CN && cs <= CHARSET_EUC_TW) {
    state->language = CharsetLanguage(static_cast<CharsetId>(cs));
    return EucToHost(state, text, length, out, room, true);
  }
  if (cs >= CHARSET_GB2312 && cs <= CHARSET_SHIFT_JIS) {
    // A word labelled with a native code page is read in that page.
    const int32_t sub = state->substitute;
    const int32_t sub_lang = state->substituteLanguage;
    state->substitute = cs;
    state->substituteLanguage = CharsetLanguage(static_cast<CharsetId>(cs));
    const QmRc rc = Iso2022ToHost(state, text, length, out, room, true);
    state->substitute = sub;
    state->substituteLanguage = sub_lang;
    return rc;
  }
  return Iso2022ToHost(state, text, length, out, room, true);
}

QmRc DecodeHeaderText(WordDecodeState* ws, const unsigned char* text, uint16_t* length, unsigned char* out,
                      uint16_t* room) {
  if (ws->init) {
    CharsetStateInit(&ws->charset, ws->charMap, ws->defaultCharset);
    ws->charset.currentCharset = CHARSET_US_ASCII;
    ws->afterWord = 0;
    ws->init = 0;
  }
  const uint16_t n = *length;
  if (*room == 0) {
    *length = 0;
    return 0;
  }
  Output o{out, static_cast<uint16_t>(*room - 1)};
  uint16_t i = 0;
  bool after_word = ws->afterWord != 0;
  // Blanks that open a piece after a word are the fold between two words
  // only when a word follows them; before plain text they are kept.
  if (after_word) {
    uint16_t j = 0;
    while (j < n && blank(text[j])) ++j;
    Word w;
    if (j > 0 && parse_word(ws, text, n, j, &w)) i = j;
  }
  uint16_t pending = i;  // start of text not yet converted
  uint16_t stop = n;     // where the call ended, n when it did not
  std::vector<unsigned char> host;
  while (i < n) {
    const uint16_t at = next_word_start(ws, text, n, i);
    Word w;
    if (at >= n || !parse_word(ws, text, n, at, &w)) {
      if (at >= n) break;
      // Not a word: text up to the next white space.
      uint16_t e = static_cast<uint16_t>(at + 2);
      while (e < n && !blank(text[e])) ++e;
      i = e;
      after_word = false;
      continue;
    }
    // The text before the word; blanks alone between two words are dropped.
    bool only_blanks = true;
    for (uint16_t k = pending; k < at; ++k) only_blanks = only_blanks && blank(text[k]);
    if (!(after_word && only_blanks && pending == i)) {
      uint16_t stopped;
      if (!convert_text(ws, text, pending, at, o, &stopped)) {
        stop = stopped;
        break;
      }
    }
    // The word, whole or not at all.
    unsigned char decoded[HEADER_WORD_DECODED_MAX];
    uint16_t dlen = sizeof decoded;
    const QmRc rc = DecodeWordPayload(w.letter, text + w.textStart, w.textLength, decoded, &dlen);
    if (rc) return rc;
    const CharsetState saved = ws->charset;
    ws->charset.currentCharset = w.id;
    host.resize(static_cast<size_t>(dlen) * HOST_BYTES_PER_BYTE + 1);
    uint16_t used = dlen;
    uint16_t hroom = static_cast<uint16_t>(host.size());
    (void)DecodeWordText(&ws->charset, decoded, &used, host.data(), &hroom);  // always 0
    if (o.n + hroom > o.cap) {
      if (o.n > 0) {
        ws->charset = saved;
        stop = at;
        break;
      }
      // A room that can never hold this word takes what fits of it rather
      // than stall the caller.
      ws->charset = saved;
      ws->charset.currentCharset = w.id;
      used = dlen;
      hroom = static_cast<uint16_t>(o.cap + 1);
      (void)DecodeWordText(&ws->charset, decoded, &used, o.p, &hroom);  // always 0
    } else {
      std::memcpy(o.p + o.n, host.data(), hroom);
    }
    o.n = static_cast<uint16_t>(o.n + hroom);
    i = w.end;
    pending = w.end;
    after_word = true;
  }
  if (stop == n && pending < n) {
    bool only_blanks = true;
    for (uint16_t k = pending; k < n; ++k) only_blanks = only_blanks && blank(text[k]);
    uint16_t stopped;
    if (!convert_text(ws, text, pending, n, o, &stopped)) stop = stopped;
    if (!only_blanks) after_word = false;
  }
  ws->afterWord = (stop == n && after_word) ? 1 : 0;
  o.p[o.n] = 0;
  *length = stop;
  *room = o.n;
  return 0;
}

QmRc DecodeHeaderTextW(WordDecodeState* ws, const unsigned char* text, uint16_t* length, uint16_t* out,
                       uint16_t* room) {
  // One 16-bit unit comes from at most 4 bytes of host 8-bit text, and the
  // tab function from 12.
  const size_t size = static_cast<size_t>(*room) * 6 + 1;
  const uint16_t limit = static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
  auto* buf = static_cast<unsigned char*>(_QmmmAlloc(limit));
  if (!buf) return QM_NO_MEMORY;
  uint16_t produced = limit;
  const QmRc rc = DecodeHeaderText(ws, text, length, buf, &produced);
  if (rc == 0) *room = QmS6toWS6(buf, out, *room);
  _QmmmFree(buf);
  return rc;
}

QmRc HeaderWordDecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage) {
  auto* ws = static_cast<WordDecodeState*>(stage->data);
  uint16_t len = *available;
  const QmRc rc = DecodeHeaderText(ws, src, &len, dst, room);
  *available = static_cast<uint16_t>(*available - len);
  return rc;
}
