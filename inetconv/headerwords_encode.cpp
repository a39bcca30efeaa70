// Header text in the message's charset into RFC 1522 encoded words, folded
// so that no line passes 76 characters.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/result.h"
#include "engine/stages.h"
#include "inetconv/headerwords.h"

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const unsigned char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const unsigned v = (s[i] << 16) | ((i + 1 < n ? s[i + 1] : 0) << 8) | (i + 2 < n ? s[i + 2] : 0);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += i + 1 < n ? B64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? B64[v & 63] : '=';
  }
  return out;
}

size_t b64_len(size_t n) { return (n + 2) / 3 * 4; }

// Room for the encoded text of the next word on this line; folds first when
// less than 5 columns are left.
int word_room(WordEncodeState* ws, std::string& out) {
  int room = 73 - ws->prefixLength - ws->column;
  if (room < 5) {
    out += "\r\n\t";
    ws->column = 8;
    room = 65 - ws->prefixLength;
  }
  return room;
}

void put_word(WordEncodeState* ws, std::string& out, const std::string& encoded) {
  out.append(ws->prefix, ws->prefixLength);
  out += encoded;
  out += "?=";
  ws->column = static_cast<uint16_t>(ws->column + ws->prefixLength + encoded.size() + 2);
}

// Between two words: a blank while more than 4 columns of room are left,
// else a fold.
void between_words(WordEncodeState* ws, std::string& out) {
  if (73 - ws->prefixLength - ws->column > 4) {
    out += ' ';
    ++ws->column;
  } else {
    out += "\r\n\t";
    ws->column = 8;
  }
}

size_t field_end(const unsigned char* text, size_t n) {
  const void* cr = std::memchr(text, '\r', n);
  return cr ? static_cast<const unsigned char*>(cr) - text : n;
}

// The length of the unit at text[i] of a multi-byte text.
size_t unit_len(const WordEncodeState* ws, const unsigned char* text, size_t i, size_t n, bool dbl) {
  const int32_t cs = ws->charset;
  const unsigned char b = text[i];
  size_t len = 1;
  if (cs >= CHARSET_EUC_CN && cs <= CHARSET_EUC_TW) {
    if (b == 0x8E && cs == CHARSET_EUC_JP) {
      len = 2;
    } else if (b == 0x8F && cs == CHARSET_EUC_JP) {
      len = 3;
    } else if (b == 0x8E && cs == CHARSET_EUC_TW) {
      len = 4;
    } else if (b >= 0x80 && b != 0x8E && b != 0x8F) {
      len = 2;
    }
  } else if (dbl && b > 0x20 && b != 0x1B && b != 0x0E && b != 0x0F) {
    len = 2;
  }
  return i + len <= n ? len : n - i;
}

bool starts_with(const unsigned char* text, size_t i, size_t n, const unsigned char* seq, uint16_t len) {
  return len > 0 && i + len <= n && std::memcmp(text + i, seq, len) == 0;
}

}  // namespace

void EncodeWordsB(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out) {
  const size_t end = field_end(text, n);
  size_t i = 0;
  bool first = true;
  while (i < end) {
    if (!first) {
      out += "\r\n\t";
      ws->column = 8;
    }
    const int room = word_room(ws, out);
    size_t take = 0;
    while (i + take < end && b64_len(take + 1) <= static_cast<size_t>(room)) ++take;
    if (take == 0) take = 1;
    put_word(ws, out, base64(text + i, take));
    i += take;
    first = false;
  }
}

// ISO-2022 and EUC words, each decodable alone: a character is never split,
// and a word in double-byte mode ends with the shift back to ASCII.
static void encode_words_multi(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out) {
  const size_t end = field_end(text, n);
  bool dbl = ws->doubleByteState != 1;
  size_t i = 0;
  bool first = true;
  while (i < end) {
    if (!first) between_words(ws, out);
    const int room = word_room(ws, out);
    const size_t cap = std::min<size_t>(75, static_cast<size_t>(room) / 4 * 3);
    std::string raw;
    if (dbl) raw.append(reinterpret_cast<const char*>(ws->shiftIn), ws->shiftInLength);
    while (i < end) {
      size_t len;
      bool next_dbl = dbl;
      if (starts_with(text, i, end, ws->shiftIn, ws->shiftInLength)) {
        len = ws->shiftInLength;
        next_dbl = true;
      } else if (starts_with(text, i, end, ws->shiftOut, ws->shiftOutLength)) {
        len = ws->shiftOutLength;
        next_dbl = false;
      } else {
        len = unit_len(ws, text, i, end, dbl);
      }
      const size_t closing = next_dbl ? ws->shiftOutLength : 0;
      if (raw.size() + len + closing > cap && !raw.empty()) break;
      raw.append(reinterpret_cast<const char*>(text + i), len);
      i += len;
      dbl = next_dbl;
    }
    if (dbl) raw.append(reinterpret_cast<const char*>(ws->shiftOut), ws->shiftOutLength);
    put_word(ws, out, base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
    first = false;
  }
  ws->doubleByteState = dbl ? 0 : 1;
}

void EncodeWordsIso2022(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out) {
  encode_words_multi(ws, text, n, out);
}

void EncodeWordsEuc(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out) {
  encode_words_multi(ws, text, n, out);
}

void EncodeWordsQ(WordEncodeState* ws, const unsigned char* text, size_t n, bool input_ended, std::string& out) {
  const size_t end = field_end(text, n);
  static const char* specials = "!\"#$'@[\\]^{|}~=_?";
  size_t i = 0;
  // The previous input word was encoded and its blank written plain: a
  // decoder drops blanks between two words, so the next encoded word takes
  // that blank inside it.
  bool blank_after_word = false;
  while (i < end) {
    // One word of the input: up to and with its blank.
    size_t j = i;
    while (j < end && text[j] != ' ' && text[j] != '\t') ++j;
    const size_t word_end = j;
    if (j < end) ++j;
    bool eight = false;
    for (size_t k = i; k < word_end; ++k) eight = eight || text[k] >= 0x80;
    const bool last = input_ended && j >= end;
    if (!eight && !last) {
      if (ws->column + (j - i) > 75 && ws->column > 8) {
        out += "\r\n\t";
        ws->column = 8;
      }
      out.append(reinterpret_cast<const char*>(text + i), j - i);
      ws->column = static_cast<uint16_t>(ws->column + (j - i));
      i = j;
      blank_after_word = false;
      continue;
    }
    std::string lead;
    if (blank_after_word && !out.empty() && (out.back() == ' ' || out.back() == '\t')) {
      lead = out.back() == ' ' ? "_" : "=09";
      out.pop_back();
      --ws->column;
    }
    // The word encoded, in as many words as its length needs; its blank
    // stays plain between it and the text after it.
    size_t k = i;
    while (k < word_end) {
      const int room = word_room(ws, out);
      std::string enc = lead;
      lead.clear();
      while (k < word_end && static_cast<int>(enc.size()) + 3 <= room) {
        const unsigned char c = text[k++];
        if (c == ' ') {
          enc += '_';
        } else if (c < 0x21 || c > 0x7E || std::strchr(specials, c)) {
          static const char* hex = "0123456789ABCDEF";
          enc += '=';
          enc += hex[c >> 4];
          enc += hex[c & 15];
        } else {
          enc += static_cast<char>(c);
        }
      }
      put_word(ws, out, enc);
      if (k < word_end) between_words(ws, out);
    }
    if (j > word_end) {
      out += static_cast<char>(text[word_end]);
      ++ws->column;
    }
    blank_after_word = j > word_end;
    i = j;
  }
}

QmRc HeaderWordEncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage) {
  auto* ws = static_cast<WordEncodeState*>(stage->data);
  const uint16_t n = *available;
  if (stage->state == CXE_STAGE_NEW) {
    ws->mode = (ws->sevenBitPercentage < 90 || ws->forceB) ? 2 : ws->sevenBitPercentage < 100 ? 1 : 0;
    char name[32];
    if (ws->mode != 0 && CharsetNameOf(name, sizeof name, static_cast<CharsetId>(ws->charset)) != 0) return 1;
    if (ws->mode != 0) {
      const std::string prefix = std::string("=?") + name + "?" + (ws->mode == 2 ? "B" : "Q") + "?";
      std::memcpy(ws->prefix, prefix.data(), prefix.size());
      ws->prefixLength = static_cast<uint16_t>(prefix.size());
    }
    ws->doubleByteState = 1;
    const int32_t cs = ws->charset;
    if (cs == CHARSET_ISO_2022_JP) {
      std::memcpy(ws->shiftIn, "\x1b$B", 3);
      std::memcpy(ws->shiftOut, "\x1b(B", 3);
      ws->shiftInLength = ws->shiftOutLength = 3;
    } else if (cs >= CHARSET_ISO_2022_KR && cs <= CHARSET_ISO_2022_CN_EXT) {
      ws->shiftIn[0] = 0x0E;
      ws->shiftOut[0] = 0x0F;
      ws->shiftInLength = ws->shiftOutLength = 1;
    } else {
      ws->shiftInLength = ws->shiftOutLength = 0;
    }
  }
  ws->stageState = stage->state;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  const size_t cr = field_end(src, n);
  // The field is written whole: wait for its CR, or for the end.
  if (cr == n && !ended) {
    *available = n;
    *room = 0;
    return 0;
  }
  std::string out;
  if (ws->mode == 0) {
    out.assign(reinterpret_cast<const char*>(src), cr);
  } else if (ws->mode == 1) {
    // The field's CR ends its text as the end of the input does.
    EncodeWordsQ(ws, src, n, ended || cr < n, out);
  } else if (ws->charset >= CHARSET_ISO_2022_JP && ws->charset <= CHARSET_ISO_2022_CN_EXT) {
    EncodeWordsIso2022(ws, src, n, out);
  } else if (ws->charset >= CHARSET_EUC_CN && ws->charset <= CHARSET_EUC_TW) {
    EncodeWordsEuc(ws, src, n, out);
  } else {
    EncodeWordsB(ws, src, n, out);
  }
  if (cr < n) out += "\r\n";  // the CR ends the field
  if (out.size() + 1 > *room) {
    // Called again once the output has been taken; a field larger than the
    // whole buffer cannot be written.
    if (*room >= stage->bufferSize) return CXE_STAGE_OVERFLOW;
    *available = n;
    *room = 0;
    return 0;
  }
  std::memcpy(dst, out.data(), out.size());
  dst[out.size()] = 0;
  *room = static_cast<uint16_t>(out.size());
  *available = 0;  // the rest of the input after the CR belongs to this field
  return 0;
}

std::string header_words_encode(WordEncodeState* ws, std::string_view text) {
  const std::string field = std::string(text) + "\r";
  // Room for the worst case: a B-word carries 4 characters for 3 bytes,
  // with its prefix, suffix and fold every 60 characters or so.
  std::string out(field.size() * 6 + 256, '\0');
  CxeStage st{};
  st.state = CXE_STAGE_NEW;
  st.data = ws;
  st.bufferSize = static_cast<uint16_t>(std::min<size_t>(out.size(), 0xFFFF));
  uint16_t avail = static_cast<uint16_t>(std::min<size_t>(field.size(), 0xFFFF));
  uint16_t room = st.bufferSize;
  if (HeaderWordEncodeStage(reinterpret_cast<const unsigned char*>(field.data()), &avail,
                            reinterpret_cast<unsigned char*>(out.data()), &room, &st) != 0) {
    return std::string(text);
  }
  out.resize(strnlen(out.data(), room));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
