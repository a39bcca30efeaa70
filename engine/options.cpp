// Collecting the option text: command-line arguments and "@" start-up files
// (nested, with comment lines) joined into one text, plus the marked-up copy
// that shows where each switch came from.
#include "engine/options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/options_private.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* BLANK = " ";
constexpr const char* NONE = "";

// A "#", "*" or ";" opens a comment only in line_start; in any other state it is an ordinary token
// character.
enum class scan_state { between, in_token, line_start, comment };

// The Ctrl-Z that DOS text files may end with counts as a line end, so it never becomes part of a
// token.
bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\x1A'; }

// Appends to both texts and moves the separators on.
QmRc collect_token(CxeState* s, CxeOptionCollector* c, const char* token, size_t length) {
  // The source text is shown to the operator, so its secrets are masked as
  // they arrive; the option text keeps them until the options are parsed.
  // Inside a quoted secret even the blank between its words is masked.
  const char* separator = c->secretOpen && *c->sourceSeparator ? "*" : c->sourceSeparator;
  // The masking overwrites in place, so it works on a copy; token still points into the caller's
  // text and has to reach optionText unmasked.
  std::string shown(token, length);
  (void)options_mask_secrets(shown.data(), &c->secretOpen);  // the count is not needed here
  QmRc rc = CxeAppendOption(&s->options.optionSource, separator, shown.data(), length);
  if (rc != 0) return rc;
  rc = CxeAppendOption(&s->options.optionText, c->textSeparator, token, length);
  if (rc != 0) return rc;
  c->sourceSeparator = BLANK;
  c->textSeparator = BLANK;
  return 0;
}

// Takes the name without its "@", reads that file through CxeReadStartupFile and so may recurse.
// The token is not NUL-ended, hence the local copy.
QmRc collect_file_token(CxeCtx* ctx, CxeOptionCollector* c, const char* name, size_t length) {
  char file[QMIO_PATH_MAX];
  QmRc rc = CXE_NOT_FOUND;
  if (length < sizeof file) {
    std::memcpy(file, name, length);
    file[length] = '\0';
    rc = CxeReadStartupFile(ctx, file);
  } else {
    // A name too long to open is cut here only so that the log message has something to show; rc
    // stays CXE_NOT_FOUND.
    std::memcpy(file, name, sizeof file - 1);
    file[sizeof file - 1] = '\0';
  }
  // A failure in a nested file passes through this function once per level. The innermost level
  // logs it and the outer ones find the flag set.
  if (rc != 0 && !c->logged) {
    options_log(ctx, 4, STR_STARTUP_FILE_FAILED, file);
    c->logged = 1;
  }
  return rc;
}

// The program's directory followed by name; false when it does not fit.
bool startup_beside_program(const char* program, const char* name, char* path_r) {
  // dir ends up as the length of the directory part with its separator: "/opt/gw/prog" gives 8, so
  // the name is written right after "/opt/gw/". A program path without a separator gives 0 and
  // leaves the bare name.
  size_t dir = 0;
  for (size_t i = 0; program && program[i]; ++i) {
    if (program[i] == '/' || program[i] == '\\' || program[i] == ':') dir = i + 1;
  }
  if (dir + std::strlen(name) >= QMIO_PATH_MAX) return false;
  std::memcpy(path_r, program, dir);
  std::strcpy(path_r + dir, name);
  return true;
}

QmRc startup_open(const CxeOptionCollector* c, const char* name, QmioFile* file) {
  char path[QMIO_PATH_MAX];
  if (QmioPathBuild(path, nullptr, 0, name) == 0 && QmioExist(path) == 0) return _QmioOpen(path, 0x21, file);
  // Only a bare name is looked for a second time beside the program; one that carries a path is
  // taken at its word.
  if (std::strpbrk(name, ":\\/")) return CXE_NOT_FOUND;
  if (!startup_beside_program(c->programPath, name, path) || QmioExist(path) != 0) return CXE_NOT_FOUND;
  return _QmioOpen(path, 0x22, file);
}

// One piece of a start-up file, as "@name(tokens)" in the source text.
QmRc startup_piece(CxeCtx* ctx, CxeOptionCollector* c, const char* name, const char* piece) {
  CxeState* s = ctx->state;
  QmRc rc = CxeAppendOption(&s->options.optionSource, c->sourceSeparator, "@", 1);
  if (rc == 0) rc = CxeAppendOption(&s->options.optionSource, NONE, name, std::strlen(name));
  if (rc == 0) rc = CxeAppendOption(&s->options.optionSource, NONE, "(", 1);
  if (rc != 0) return rc;
  // The first token must follow the "(" directly, as in "@a.opt(/X /Y)". Only the source separator
  // changes, so the tokens in optionText stay apart as usual.
  c->sourceSeparator = NONE;
  rc = CxeScanOptionText(ctx, piece);
  if (rc != 0) return rc;
  rc = CxeAppendOption(&s->options.optionSource, NONE, ")", 1);
  c->sourceSeparator = BLANK;
  return rc;
}

// Feeds the file to the scanner in pieces that end at a line end, because each piece is scanned
// afresh from the start of a line. A piece cut elsewhere could split a token or turn a "#" in
// mid-line into a comment. The unfinished line is carried to the front of buf for the next read.
QmRc startup_read(CxeCtx* ctx, CxeOptionCollector* c, const char* name, QmioFile* file) {
  // One byte beyond the piece holds the NUL the scanner stops at.
  char buf[CXE_STARTUP_PIECE + 1];
  char piece[CXE_STARTUP_PIECE + 1];
  uint32_t carry = 0;
  for (;;) {
    uint32_t got = 0;
    QmRc rc = QmioRead(file, -1, CXE_STARTUP_PIECE - carry, buf + carry, &got);
    if (rc != 0 && rc != QM_EOF) return rc;
    uint32_t total = carry + got;
    // A buffer that is not full is taken as the end of the file, and what it holds goes out as the
    // last piece even without a line end. Zero means an empty file, or one whose last piece ended
    // exactly at a line end.
    if (total < CXE_STARTUP_PIECE) {
      if (total == 0) return 0;
      std::memcpy(piece, buf, total);
      piece[total] = '\0';
      return startup_piece(ctx, c, name, piece);
    }
    // If a piece were 10 bytes, "/A", newline, "/B", newline, "/C /" would give cut 6 and carry 4,
    // and the next read would ask for 6 bytes.
    uint32_t cut = total;
    while (cut > 0 && buf[cut - 1] != '\r' && buf[cut - 1] != '\n') --cut;
    // No line end in a full buffer: carrying it all over would leave the next read no room, and
    // the loop would never advance.
    if (cut == 0) {
      options_log(ctx, 4, STR_STARTUP_LINE_TOO_LONG, name, CXE_STARTUP_PIECE - 1);
      c->logged = 1;
      return CXE_FILE_ERROR;
    }
    std::memcpy(piece, buf, cut);
    piece[cut] = '\0';
    rc = startup_piece(ctx, c, name, piece);
    if (rc != 0) return rc;
    carry = total - cut;
    // The two ranges overlap when the carried part is longer than the piece just handed out, so
    // memcpy would not do.
    std::memmove(buf, buf + cut, carry);
  }
}

// The private file a restart left for this process is read once and removed.
bool startup_is_restart_file(const char* name) {
  const char* mine = std::getenv(CXE_RESTART_FILE_ENV);
  return mine && *mine && std::strcmp(mine, name) == 0;
}

}  // namespace

QmRc CxeAppendOption(char** block, const char* separator, const char* text, size_t length) {
  size_t old = *block ? std::strlen(*block) : 0;
  size_t sep = separator ? std::strlen(separator) : 0;
  // Room for both parts and the NUL: "/A" with " " and "/B" needs 2 + 1 + 2 + 1 = 6 bytes. *block
  // is replaced only once this has succeeded.
  auto* grown = static_cast<char*>(_QmmmRealloc(*block, old + sep + length + 1));
  if (!grown) return CXE_OUT_OF_MEMORY;
  if (sep) std::memcpy(grown + old, separator, sep);
  if (length) std::memcpy(grown + old + sep, text, length);
  grown[old + sep + length] = '\0';
  *block = grown;
  return 0;
}

QmRc CxeCollectOptions(CxeCtx* ctx, int argc, char** argv) {
  CxeState* s = ctx->state;
  _QmmmFree(s->options.optionText);
  _QmmmFree(s->options.optionSource);
  s->options.optionText = nullptr;
  s->options.optionSource = nullptr;
  CxeOptionCollector collector{NONE, NONE, argc > 0 && argv ? argv[0] : "", 0, 0, false};
  // The collector lives on this stack frame, so the pointer has to be cleared again before the
  // function returns.
  s->options.optionCollector = &collector;

  QmRc rc = 0;
  const char* default_file = cxe_string(s->strings, STR_DEFAULT_STARTUP_FILE);
  bool named = false;
  // The private file a restart passes is not an operator's start-up file.
  const char* restart_file = std::getenv(CXE_RESTART_FILE_ENV);
  for (int i = 1; i < argc; ++i) {
    if (!argv[i] || argv[i][0] != '@') continue;
    bool is_restart = restart_file && *restart_file && std::strcmp(argv[i] + 1, restart_file) == 0;
    named = named || !is_restart;
  }
  // The default file is read before the arguments, so its tokens come first in the option text.
  // One "@" argument other than the restart file is enough to skip it.
  if (*default_file && !named) {
    rc = CxeReadStartupFile(ctx, default_file);
    // Nobody asked for the default file by name, so its absence is no failure.
    if (rc == CXE_NOT_FOUND) rc = 0;
    if (rc != 0 && !collector.logged) options_log(ctx, 4, STR_STARTUP_FILE_FAILED, default_file);
  }
  // The arguments are scanned before the masking below overwrites them; the other way round, the
  // option text would receive "*" in place of the secrets.
  for (int i = 1; rc == 0 && i < argc; ++i) rc = CxeScanOptionText(ctx, argv[i]);
  s->options.optionCollector = nullptr;
  // Whatever happened, no secret stays readable in the process's arguments.
  for (int i = 1; i < argc; ++i) options_mask_secrets(argv[i]);
  return rc;
}

QmRc CxeScanOptionText(CxeCtx* ctx, const char* text) {
  CxeState* s = ctx->state;
  // Stands in when no collection is running. An "@" token is then refused, since
  // CxeReadStartupFile needs the collector in the state.
  CxeOptionCollector local{NONE, NONE, "", 0, 0, false};
  CxeOptionCollector* c = s->options.optionCollector ? s->options.optionCollector : &local;
  // Outside a file the text starts in between, so an argument beginning with "#" is a token and
  // not a comment.
  scan_state st = c->fileDepth > 0 ? scan_state::line_start : scan_state::between;
  const char* token = nullptr;
  // The loop also handles the NUL itself, which closes a token still open at the end of the text
  // before the function returns.
  for (const char* p = text;; ++p) {
    char ch = *p;
    bool ends = false;
    switch (st) {
      case scan_state::line_start:
        if (ch == '#' || ch == '*' || ch == ';') {
          st = scan_state::comment;
          break;
        }
        if (is_line_end(ch)) break;
        // A leading blank also leaves line_start, so an indented "#" begins a token rather than a
        // comment.
        st = scan_state::between;
        [[fallthrough]];
      case scan_state::between:
        if (ch == '\0' || ch == '\t' || ch == ' ') break;
        if (is_line_end(ch)) {
          st = scan_state::line_start;
          break;
        }
        st = scan_state::in_token;
        token = p;
        break;
      case scan_state::in_token:
        if (ch == '\0' || ch == '\t' || ch == ' ') {
          st = scan_state::between;
          ends = true;
        } else if (is_line_end(ch)) {
          st = scan_state::line_start;
          ends = true;
        }
        break;
      case scan_state::comment:
        if (is_line_end(ch)) st = scan_state::line_start;
        break;
    }
    if (ends) {
      size_t length = static_cast<size_t>(p - token);
      QmRc rc =
          token[0] == '@' ? collect_file_token(ctx, c, token + 1, length - 1) : collect_token(s, c, token, length);
      if (rc != 0) return rc;
    }
    if (ch == '\0') return 0;
  }
}

QmRc CxeReadStartupFile(CxeCtx* ctx, const char* file_name) {
  CxeOptionCollector* c = ctx->state->options.optionCollector;
  if (!c) return CXE_PARM_ERROR;
  // With a limit of 5, five files may be open inside one another and the sixth is refused, which
  // also stops a file that names itself.
  if (c->fileDepth >= CXE_STARTUP_FILE_DEPTH) {
    options_log(ctx, 4, STR_STARTUP_NESTED_TOO_DEEP, CXE_STARTUP_FILE_DEPTH);
    c->logged = 1;
    return CXE_FILE_ERROR;
  }
  // The depth also tells the scanner that it is reading file lines, so it must be raised before
  // the read and lowered again on success and failure alike.
  ++c->fileDepth;
  QmioFile file{};
  QmRc rc = startup_open(c, file_name, &file);
  if (rc == 0) {
    rc = startup_read(ctx, c, file_name, &file);
    (void)QmioClose(&file);                                           // opened for reading only
    if (startup_is_restart_file(file_name)) (void)unlink(file_name);  // gone already is as good
  }
  --c->fileDepth;
  return rc;
}

QmRc CxeSetViewName(const char* value, char** field) {
  if (!value || !*value) return 0;
  auto* block = static_cast<char*>(_QmmmAllocLocked(CXE_VIEW_NAME_MAX + 1));
  if (!block) return CX_OUT_OF_MEMORY;
  std::strncpy(block, value, CXE_VIEW_NAME_MAX);
  // The old name is released only after the new block exists, so running out of memory leaves the
  // field as it was.
  _QmmmFree(*field);
  *field = block;
  return 0;
}

// The length comes from the block itself, so source has to be the start of an allocated block.
// Both results are cleared first and stay null on failure; address_r may be null, handle_r may
// not.
QmRc CxeMemDup(void** address_r, QmHandle* handle_r, const void* source) {
  *handle_r = nullptr;
  if (address_r) *address_r = nullptr;
  if (!source) return 0;
  if (_QmmmSize(source) == 0) return QM_NO_MEMORY;
  void* copy = _QmmmDup(source);
  if (!copy) return QM_NO_MEMORY;
  *handle_r = copy;
  if (address_r) *address_r = copy;
  return 0;
}

// Unlike CxeMemDup, this takes the length from the caller and does not test source, which must be
// readable for length bytes; at length 0 it is not touched.
QmRc CxeMemCopyAlloc(void** address_r, QmHandle* handle_r, const void* source, uint32_t length) {
  *handle_r = nullptr;
  if (address_r) *address_r = nullptr;
  // A zero length still gets a block of its own, so the caller's handle is real.
  void* block = _QmmmAlloc(length ? length : 1);
  if (!block) return QM_NO_MEMORY;
  if (length) std::memcpy(block, source, length);
  *handle_r = block;
  if (address_r) *address_r = block;
  return 0;
}
