// Reads files with the line reader and prints every piece it hands out, so a
// test can compare them with an independent line splitter.
//
// Usage: inetconv_linereader_prog file|mem PATH...
// Output per path: one line "C HEX" per LineReaderNextLine (C is 1 when the
// call counted a line, HEX the bytes from the line start to the answer),
// then "COUNT N" with the reader's line count, or "ERROR CODE".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/qmio.h"
#include "inetconv/textstream.h"

namespace {

void print_piece(int counted, const char* from, const char* to) {
  std::printf("%d ", counted);
  for (const char* p = from; p < to; ++p) std::printf("%02x", static_cast<unsigned char>(*p));
  std::printf("\n");
}

int read_all(LineReader* r) {
  for (int guard = 0; guard < 1000000; ++guard) {
    if (QmRc rc = LineReaderFill(r)) {
      std::printf("ERROR %04x\n", rc);
      return 1;
    }
    if (!r->moreData && r->readPos >= r->length) {
      std::printf("COUNT %d\n", r->lineCount);
      return 0;
    }
    const char* start = r->buffer + r->readPos;
    const int32_t before = r->lineCount;
    const char* end = LineReaderNextLine(r);
    print_piece(r->lineCount != before, start, end);
  }
  std::printf("ERROR loop\n");
  return 1;
}

std::vector<char> slurp(const char* path) {
  std::vector<char> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool memory = std::strcmp(argv[1], "mem") == 0;
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    std::printf("FILE %s\n", argv[i]);
    LineReader r;
    if (memory) {
      std::vector<char> text = slurp(argv[i]);
      if (LineReaderInit(&r, nullptr, text.data() ? text.data() : const_cast<char*>(""),
                         static_cast<uint32_t>(text.size())))
        return 3;
      failures += read_all(&r);
      LineReaderFree(&r);
      continue;
    }
    QmioFile file{};
    if (QmioOpen(argv[i], 0x001, &file)) {
      std::printf("ERROR open\n");
      ++failures;
      continue;
    }
    if (LineReaderInit(&r, &file, nullptr, 0)) return 3;
    failures += read_all(&r);
    LineReaderFree(&r);
    (void)QmioClose(&file);  // read only
  }
  return failures ? 1 : 0;
}
