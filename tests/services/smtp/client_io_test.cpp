// The client's readers: reply lines judged at their start only (a bare code
// is final, a long line's rest never becomes a line), recorded cut with its
// line end; the send file read line by line across buffer bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/smtp/client.h"

namespace {

// A line source over fixed bytes through the socket reader's own core,
// handing out at most `chunk` new bytes per refill.
struct Bytes {
  std::string data;
  size_t at = 0;
  size_t chunk = 512;
  SockLineBuffer buffer{};
};

int from_bytes(void* user, char* out, uint32_t capacity, uint32_t* length_r) {
  auto* b = static_cast<Bytes*>(user);
  *length_r = 0;
  for (;;) {
    const int r = sock_line_take(&b->buffer, out, capacity, length_r);
    if (r != 2) return r;
    uint32_t room = 0;
    unsigned char* at = sock_line_room(&b->buffer, &room);
    const size_t n = std::min({static_cast<size_t>(room), b->chunk, b->data.size() - b->at});
    if (n == 0) return -1;
    std::memcpy(at, b->data.data() + b->at, n);
    b->at += n;
    b->buffer.have += static_cast<uint32_t>(n);
  }
}

// Every reply of the bytes: "class:recorded line" until reading fails.
std::vector<std::string> replies(const std::string& data, size_t chunk) {
  Bytes b;
  b.data = data;
  b.chunk = chunk;
  std::vector<std::string> out;
  for (;;) {
    SmtpReplyLine line{};
    const int cls = smtp_reply_scan(from_bytes, &b, &line);
    if (cls < 0) return out;
    out.push_back(std::to_string(cls) + ":" + std::string(line.text, line.length));
  }
}

TEST(ReplyScan, FinalLinesAndClasses) {
  const std::string long_rcpt = "550-" + std::string(296, 'x') + "\r\n";
  const std::string long_final = "550 " + std::string(296, 'y') + "\r\n";
  // A line whose rest would look final when taken as a line of its own.
  const std::string tricky = "250-" + std::string(123, 'z') + "555 not a line\r\n250 ok\r\n";
  struct Row {
    const char* what;
    std::string in;
    std::vector<std::string> out;
  } rows[] = {
      {"plain", "220 mx ready\r\n", {"2:220 mx ready\r\n"}},
      {"continuation lines", "250-mx\r\n250-SIZE\r\n250 HELP\r\n", {"2:250 HELP\r\n"}},
      {"a bare code is final", "250\r\n354\n", {"2:250\r\n", "3:354\n"}},
      {"two replies in one read", "250 a\r\n251 b\r\n", {"2:250 a\r\n", "2:251 b\r\n"}},
      {"a long final line is cut with its end",
       long_rcpt + long_final + "221 bye\r\n",
       {"5:" + long_final.substr(0, 127) + "\r\n", "2:221 bye\r\n"}},
      {"the rest of a long line is no line", tricky, {"2:250 ok\r\n"}},
      {"a character that is no digit", "xyz done\r\n", {"0:xyz done\r\n"}},
      {"a reply cut by the close", "250-a\r\n250 b", {}},
  };
  for (const Row& r : rows) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{512}}) {
      EXPECT_EQ(replies(r.in, chunk), r.out) << r.what << " in pieces of " << chunk;
    }
  }
}

// A send file written here, read back through SendFileReadLine.
class SendFileRead : public testing::Test {
 protected:
  void SetUp() override { path_ = testing::TempDir() + "/client_io_send.txt"; }
  void TearDown() override { std::remove(path_.c_str()); }

  std::vector<std::string> lines(const std::string& text, uint32_t capacity) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    QmioFile file{};
    EXPECT_EQ(QmioOpen(path_.c_str(), 0x001, &file), 0);
    SendFileReader r{};
    send_reader_init(&r, &file);
    std::vector<std::string> out;
    std::vector<char> buf(capacity);
    for (;;) {
      uint32_t n = capacity;
      const int got = SendFileReadLine(&r, buf.data(), &n);
      if (got < 0) break;
      out.push_back(std::to_string(got) + ":" + std::string(buf.data(), n));
    }
    EXPECT_EQ(QmioClose(&file), 0);
    return out;
  }

  std::string path_;
};

TEST_F(SendFileRead, LinesPiecesAndTheEnd) {
  EXPECT_EQ(lines("a.test\r\nHELO x\r\n", 512), (std::vector<std::string>{"1:a.test\r\n", "1:HELO x\r\n"}));
  EXPECT_EQ(lines("abcdef\nxy\n", 4), (std::vector<std::string>{"0:abcd", "1:ef\n", "1:xy\n"}));
  // A last piece without its LF is not a line.
  EXPECT_EQ(lines("QUIT\r\nQU", 512), (std::vector<std::string>{"1:QUIT\r\n"}));
  EXPECT_EQ(lines("", 512), (std::vector<std::string>{}));
  // Lines across the reader's buffer bounds.
  std::string big;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = std::string(static_cast<size_t>(i % 13), 'q') + std::to_string(i) + "\r\n";
    big += line;
    want.push_back("1:" + line);
  }
  EXPECT_EQ(lines(big, 512), want);
}

}  // namespace
