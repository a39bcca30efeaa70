// charset-probe: reads one request a line from stdin, writes one answer a
// line. Bytes are hexadecimal; host text is answered as UTF-8 in hex.
//   lang N              the native language (decimal)
//   map DIR             the character maps from DIR (as `cxhost charmaps`
//                       writes them); "map" alone: none
//   default ID          the default for 8-bit double-byte text (23 = none)
//   latin1 ID           the ISO-8859-1 substitute (23 = none)
//   body ID PIECE HEX   the bytes through the charset-stage row of a text
//                       part of charset ID, fed PIECE bytes at a time (0 = at
//                       once) through 4096-byte buffers: the host text
//   hostbytes ID PIECE HEX   as body, answering the host text's own bytes
//   words HEX           one header value through DecodeHeaderText, a line
//                       at a time (a continuation's TAB read as a blank)
//   wordsw HEX          the same through DecodeHeaderTextW
//   detect MIME HEX     host text made from UTF-8: "<charset id> <7-bit %>"
//   out ID PIECE HEX    host text from UTF-8 into charset ID as the body
//                       chain converts it (full-width katakana first for
//                       ISO-2022-JP): the bytes
//   subject ID PCT HEX  UTF-8 text in charset ID through the header-word
//                       stage from column 9 with PCT % 7-bit: the header text
//   native LANG ID HEX  native bytes of language LANG into ISO-2022 ID
// Errors answer "error <code in hex>".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "engine/charmap.h"
#include "engine/stage_helpers.h"
#include "inetconv/charset_detect.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_stages.h"
#include "inetconv/headerwords.h"

namespace {

struct Probe {
  CxeCharMap map{};
  bool haveMap = false;
  CharsetId dbchar = CHARSET_NONE;
  CharsetId latin1 = CHARSET_NONE;
};

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

QmRc body(Probe& p, int id, size_t piece, const std::string& bytes, std::string* host_r) {
  CharsetStageRecord rec;
  const CharsetStageRow row =
      CharsetStageFor(static_cast<CharsetId>(id), false, p.haveMap ? &p.map : nullptr, p.dbchar, &rec);
  CxeStage chain[3] = {};
  CxeStage* cur = chain;
  CxeStageAdd(&cur, nullptr, nullptr, 4096);
  CxeStageAdd(&cur, row.handler, row.data, 4096);
  PumpRun run = pump_pieces(chain, bytes, piece ? piece : bytes.size() + 1);
  *host_r = run.out;
  return run.rc;
}

// A header value, a line at a time, as the header step hands it over.
QmRc words(Probe& p, const std::string& value, bool wide, std::string* utf8_r) {
  WordDecodeState ws{};
  ws.init = 1;
  ws.iso88591Substitute = p.latin1;
  ws.defaultCharset = p.dbchar;
  ws.charMap = p.haveMap ? &p.map : nullptr;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '\n') {
      std::string line = value.substr(start, i - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '\t') line[0] = ' ';
      lines.push_back(line);
      start = i + 1;
    }
  }
  std::string host;
  std::vector<uint16_t> units;
  for (const std::string& line : lines) {
    size_t pos = 0;
    while (pos < line.size()) {
      uint16_t len = static_cast<uint16_t>(line.size() - pos);
      QmRc rc;
      if (wide) {
        std::vector<uint16_t> out(2048);
        uint16_t room = static_cast<uint16_t>(out.size() * 2);
        rc = DecodeHeaderTextW(&ws, reinterpret_cast<const unsigned char*>(line.data() + pos), &len, out.data(),
                               &room);
        units.insert(units.end(), out.begin(), out.begin() + room / 2);
      } else {
        std::string out(8192, '\0');
        uint16_t room = static_cast<uint16_t>(out.size());
        rc = DecodeHeaderText(&ws, reinterpret_cast<const unsigned char*>(line.data() + pos), &len,
                              reinterpret_cast<unsigned char*>(out.data()), &room);
        host.append(out, 0, room);
      }
      if (rc) return rc;
      if (len == 0) return 0x587C;  // no progress: the value does not fit
      pos += len;
    }
  }
  if (wide) {
    units.push_back(0);
    *utf8_r = CxHostToUtf8(units.data());
  } else {
    *utf8_r = CxHost8ToUtf8(reinterpret_cast<const uint8_t*>(host.data()), host.size());
  }
  return 0;
}

// Host text into charset `id` through the body chain's stages.
QmRc out_chain(int id, size_t piece, const std::string& host, std::string* bytes_r) {
  CxeStage chain[4] = {};
  CxeStage* cur = chain;
  CxeStageAdd(&cur, nullptr, nullptr, 4096);
  HostToSingleByteData single{0, static_cast<uint32_t>(id)};
  CharsetOutStageData multi{};
  multi.outputCharset = id;
  multi.substitute = CHARSET_NONE;
  if (id < CHARSET_ISO_2022_JP) {
    CxeStageAdd(&cur, HostToSingleByteStage, &single, 4096);
  } else if (id >= CHARSET_EUC_CN && id <= CHARSET_EUC_TW) {
    CxeStageAdd(&cur, HostToEucStage, &multi, 4096);
  } else {
    CxeStageAdd(&cur, HostToIso2022Stage, &multi, 4096);
  }
  if (id == CHARSET_ISO_2022_JP) CxeStageAdd(&cur, HanToZenkakuStage, nullptr, 4096);
  PumpRun run = pump_pieces(chain, host + std::string(1, '\0'), piece ? piece : host.size() + 2);
  *bytes_r = run.out;
  return run.rc;
}

}  // namespace

int main() {
  Probe p;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::string answer;
    QmRc rc = 0;
    if (op == "lang") {
      int n = 14;
      in >> n;
      CxenvSetNativeLanguage(n);
      answer = "ok";
    } else if (op == "map") {
      std::string dir;
      in >> dir;
      if (p.haveMap) (void)CxeCharMapFree(&p.map);  // always 0
      p.haveMap = false;
      if (!dir.empty()) {
        const std::string to_native = dir + "/" + CXE_CHARMAP_TO_NATIVE_FILE;
        const std::string to_host = dir + "/" + CXE_CHARMAP_TO_HOST_FILE;
        rc = CxeCharMapParse(nullptr, &p.map, to_native.c_str(), to_host.c_str());
        p.haveMap = rc == 0;
      }
      answer = "ok";
    } else if (op == "default" || op == "latin1") {
      int id = CHARSET_NONE;
      in >> id;
      (op == "default" ? p.dbchar : p.latin1) = static_cast<CharsetId>(id);
      answer = "ok";
    } else if (op == "body" || op == "hostbytes") {
      int id = 0;
      size_t piece = 0;
      std::string h;
      in >> id >> piece >> h;
      std::string host;
      rc = body(p, id, piece, unhex(h), &host);
      answer =
          hex(op == "body" ? CxHost8ToUtf8(reinterpret_cast<const uint8_t*>(host.data()), host.size()) : host);
    } else if (op == "words" || op == "wordsw") {
      std::string h;
      in >> h;
      std::string utf8;
      rc = words(p, unhex(h), op == "wordsw", &utf8);
      answer = hex(utf8);
    } else if (op == "detect") {
      int mime = 0;
      std::string h;
      in >> mime >> h;
      const std::string host = CxHost8FromUtf8(unhex(h));
      DetectState ds{};
      ds.katakanaFlag = mime;
      CharsetDetectReset(&ds);
      uint16_t count = static_cast<uint16_t>(host.size());
      CharsetDetectCount(&ds, reinterpret_cast<const unsigned char*>(host.data()), &count);
      CharsetDetectDecide(&ds);
      answer = std::to_string(ds.result) + " " + std::to_string(ds.percentage);
    } else if (op == "out") {
      int id = 0;
      size_t piece = 0;
      std::string h;
      in >> id >> piece >> h;
      std::string bytes;
      rc = out_chain(id, piece, CxHost8FromUtf8(unhex(h)), &bytes);
      answer = hex(bytes);
    } else if (op == "subject") {
      int id = 0, pct = 0;
      std::string h;
      in >> id >> pct >> h;
      std::string bytes;
      rc = out_chain(id, 0, CxHost8FromUtf8(unhex(h)), &bytes);
      if (rc == 0) {
        WordEncodeState ws{};
        ws.charset = id;
        ws.sevenBitPercentage = static_cast<uint16_t>(pct);
        ws.column = 9;
        CxeStage chain[3] = {};
        CxeStage* cur = chain;
        CxeStageAdd(&cur, nullptr, nullptr, 4096);
        CxeStageAdd(&cur, HeaderWordEncodeStage, &ws, 4096);
        PumpRun run = pump_pieces(chain, bytes + "\r\n", bytes.size() + 3);
        rc = run.rc;
        answer = hex(run.out);
      }
    } else if (op == "native") {
      int lang = 14, id = 0;
      std::string h;
      in >> lang >> id >> h;
      const int saved = CxenvNativeLanguage();
      CxenvSetNativeLanguage(lang);
      CharsetOutStageData d{};
      d.outputCharset = id;
      CxeStage chain[3] = {};
      CxeStage* cur = chain;
      CxeStageAdd(&cur, nullptr, nullptr, 4096);
      CxeStageAdd(&cur, NativeToIso2022Stage, &d, 4096);
      const std::string native = unhex(h);
      PumpRun run = pump_pieces(chain, native, native.size() + 1);
      CxenvSetNativeLanguage(saved);
      rc = run.rc;
      answer = hex(run.out);
    } else {
      answer = "?";
    }
    if (rc) {
      std::printf("error %x\n", rc);
    } else {
      std::printf("%s\n", answer.c_str());
    }
    std::fflush(stdout);
  }
  if (p.haveMap) (void)CxeCharMapFree(&p.map);  // always 0
  return 0;
}
