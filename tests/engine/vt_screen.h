// A small VT100 model for tests: feeds the bytes the console driver wrote
// and answers what a terminal would show. It knows what the driver sends:
// cursor moves, clears, colours, cursor visibility, CR, LF, BEL and UTF-8.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Turns a stream of terminal bytes into a grid of cells that a test can question. Each byte goes
// through a small state machine: printable characters land at the cursor, while an escape sequence
// gathers its numbers and takes effect at its final byte. The state is kept between calls, so a
// sequence or a UTF-8 character may be split over two feeds. Rows and columns count from 1, and
// the screen does not scroll.
class VtScreen {
 public:
  struct Cell {
    char32_t ch = U' ';
    int fg = 37, bg = 40;  // SGR codes
  };

  VtScreen(int rows, int cols) : rows_(rows), cols_(cols), cells_(rows * cols) {}

  void feed(const std::string& bytes) {
    for (unsigned char b : bytes) feed_byte(b);
  }

  // Row r (1-based) as UTF-8, trailing blanks kept.
  std::string row(int r) const {
    std::string out;
    for (int c = 1; c <= cols_; ++c) put_utf8(out, at(r, c).ch);
    return out;
  }
  // Row r without trailing blanks.
  std::string text(int r) const {
    std::string s = row(r);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // Columns from..to (1-based) of row r.
  std::string span(int r, int from, int to) const {
    std::string out;
    for (int c = from; c <= to && c <= cols_; ++c) put_utf8(out, at(r, c).ch);
    return out;
  }
  // No range check: r and c must lie on the screen. On 80 columns, row 2 column 3 is index 82.
  const Cell& at(int r, int c) const { return cells_[(r - 1) * cols_ + (c - 1)]; }
  int bells() const { return bells_; }
  bool cursor_visible() const { return cursorVisible_; }
  int cursor_row() const { return row_; }
  // Can be one past the last column, since the wrap waits for the next character.
  int cursor_col() const { return col_; }
  int fg() const { return fg_; }
  int bg() const { return bg_; }

 private:
  static void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  Cell& cell(int r, int c) { return cells_[(r - 1) * cols_ + (c - 1)]; }

  void put(char32_t ch) {
    if (col_ > cols_) {  // the wrap a terminal does before the next character
      col_ = 1;
      if (row_ < rows_) ++row_;
    }
    cell(row_, col_) = Cell{ch, fg_, bg_};
    ++col_;
  }

  void sgr() {
    // A sequence without numbers means 0, the reset to 37 on 40.
    if (params_.empty()) params_.push_back(0);
    for (int p : params_) {
      if (p == 0) {
        fg_ = 37;
        bg_ = 40;
      } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
        fg_ = p;
      } else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) {
        bg_ = p;
      }
    }
  }

  void csi(unsigned char final) {
    int p0 = params_.empty() ? 0 : params_[0];
    int p1 = params_.size() > 1 ? params_[1] : 0;
    switch (final) {
      case 'H':
        // A missing or zero number counts as 1, and a position off the screen is pulled to its
        // edge.
        row_ = std::max(1, std::min(p0 ? p0 : 1, rows_));
        col_ = std::max(1, std::min(p1 ? p1 : 1, cols_));
        break;
      case 'J':
        // The cleared cells take the current colours, and the cursor stays where it is.
        if (p0 == 2)
          for (auto& c : cells_) c = Cell{U' ', fg_, bg_};
        break;
      case 'm':
        sgr();
        break;
      case 'l':
        if (private_ && p0 == 25) cursorVisible_ = false;
        break;
      case 'h':
        if (private_ && p0 == 25) cursorVisible_ = true;
        break;
      default:
        break;
    }
  }

  void feed_byte(unsigned char b) {
    if (state_ == 1) {  // after ESC
      // Whatever follows ESC is swallowed; only a bracket opens a sequence.
      state_ = b == '[' ? 2 : 0;
      params_.clear();
      private_ = false;
      return;
    }
    if (state_ == 2) {  // CSI
      if (b == '?') {
        private_ = true;
      } else if (b >= '0' && b <= '9') {
        if (params_.empty()) params_.push_back(0);
        params_.back() = params_.back() * 10 + (b - '0');
      } else if (b == ';') {
        // A leading semicolon stands for an empty first number, so ";5" gives 0 and 5.
        if (params_.empty()) params_.push_back(0);
        params_.push_back(0);
      } else {
        csi(b);
        state_ = 0;
      }
      return;
    }
    if (utf8Left_ > 0) {
      // Each following byte adds six bits: E3 81 82 grows from 3 to 0xC1 to 0x3042, and only then
      // is a character put.
      utf8_ = (utf8_ << 6) | (b & 0x3F);
      if (--utf8Left_ == 0) put(utf8_);
      return;
    }
    switch (b) {
      case 27:
        state_ = 1;
        return;
      case '\r':
        col_ = 1;
        return;
      case '\n':
        // The column is kept, as only CR returns it to 1.
        if (row_ < rows_) ++row_;
        return;
      case 7:
        ++bells_;
        return;
      default:
        break;
    }
    if (b >= 0xF0) {
      utf8_ = b & 0x07;
      utf8Left_ = 3;
    } else if (b >= 0xE0) {
      utf8_ = b & 0x0F;
      utf8Left_ = 2;
    } else if (b >= 0xC0) {
      utf8_ = b & 0x1F;
      utf8Left_ = 1;
    } else if (b >= 32) {
      put(b);
    } else {
      put(U'\uFFFD');  // a raw control byte reached the terminal: visible in the test
    }
  }

  int rows_, cols_;
  std::vector<Cell> cells_;
  int row_ = 1, col_ = 1;
  int fg_ = 37, bg_ = 40;
  // 0 for plain text, 1 after ESC, 2 inside a sequence.
  int state_ = 0;
  std::vector<int> params_;
  bool private_ = false;
  char32_t utf8_ = 0;
  int utf8Left_ = 0;
  int bells_ = 0;
  bool cursorVisible_ = true;
};
