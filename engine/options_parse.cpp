// Switch tables and the engine's own options: values are checked before they
// are stored, secrets are masked wherever the option text is kept, and a
// number is never wrapped into a 16-bit word.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/console.h"
#include "engine/dbcs.h"
#include "engine/files.h"
#include "engine/main.h"
#include "engine/options_private.h"
#include "engine/result.h"
#include "tolvane_strings.h"

namespace {

constexpr uint16_t CXE_NUMBER_MAX = 32767;
constexpr uint32_t LOG_DAYS_MAX = 350;
constexpr int32_t LOG_MAX_SMALLEST = 256;  // KB; 1 to 255 would roll on every line
constexpr uint32_t PID_MAX = 999;
// A destination no value can write: shows that a text switch was not given.
constexpr char NOT_GIVEN = '\x01';

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '@'; }

bool equal_nocase(const char* a, size_t a_len, const char* b) {
  if (std::strlen(b) != a_len) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool word_is(const char* value, const char* word) { return equal_nocase(value, std::strlen(value), word); }

// A decimal of digits only, at most `max`.
bool parse_decimal(const char* value, uint32_t max, uint32_t* value_r) {
  if (!*value) return false;
  uint32_t v = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > max) return false;
  }
  *value_r = v;
  return true;
}

const CxeSwitch* find_switch(const CxeSwitch* table, const char* name, size_t length) {
  if (length == 0) return nullptr;
  for (const CxeSwitch* s = table; s->name && *s->name; ++s) {
    if (equal_nocase(name, length, s->name)) return s;
  }
  return nullptr;
}

// The longest start of value (at most limit bytes) that ends on a character
// boundary, so a cut never leaves half of a two-byte character behind.
size_t cut_at_character(const char* value, size_t length, size_t limit, int32_t type) {
  if (length <= limit) return length;
  size_t n = 0;
  for (;;) {
    size_t next = static_cast<size_t>(CxeDbcsNextChar(value + n, type) - value);
    if (next == n || next > limit) return n;
    n = next;
  }
}

void store_value(const CxeSwitch* s, const char* value, size_t length, int32_t type) {
  if (s->kind == CXE_SWITCH_NUMBER) {
    char digits[8];
    uint32_t v = 0;
    if (length >= sizeof digits) return;
    std::memcpy(digits, value, length);
    digits[length] = '\0';
    if (parse_decimal(digits, CXE_NUMBER_MAX, &v))
      *static_cast<uint16_t*>(s->destination) = static_cast<uint16_t>(v);
    return;
  }
  size_t n = cut_at_character(value, length, s->kind & 0x7FFF, type);
  auto* dest = static_cast<char*>(s->destination);
  std::memcpy(dest, value, n);
  dest[n] = '\0';
}

// Paths of the state are 240-byte buffers of their own.
QmRc path_buffer(char** field) {
  if (*field) return 0;
  *field = static_cast<char*>(_QmmmAllocLocked(CXE_PATH_MAX));
  return *field ? 0 : CX_OUT_OF_MEMORY;
}

// Expands an operator's directory; the value is the starting point, so a
// path that cannot be expanded stays as the operator wrote it.
QmRc set_path(CxeCtx* ctx, const char* value, char** field) {
  if (value[0] == NOT_GIVEN) return 0;
  if (path_buffer(field) != 0) {
    options_log(ctx, 4, STR_NO_DIRECTORY);
    return CX_OUT_OF_MEMORY;
  }
  if (CxeBuildPath(value, *field) != 0) std::snprintf(*field, CXE_PATH_MAX, "%s", value);
  return 0;
}

QmRc set_home(CxeCtx* ctx, char* value) {
  CxeState* s = ctx->state;
  if (value[0] == NOT_GIVEN) return 0;
  if (!*value) {
    options_log(ctx, 2, STR_NO_HOME, cxe_string(s->strings, STR_HOME_SWITCH_NAME));
    return CX_NO_HOME;
  }
  size_t len = std::strlen(value);
  if (len >= 2 && value[len - 1] == '/' && value[len - 2] == '/') {
    options_log(ctx, 4, STR_BAD_HOME, value);
    return CX_BAD_HOME;
  }
  if (len > 1 && value[len - 1] == '/') value[len - 1] = '\0';
  if (path_buffer(&s->paths.homeDir) != 0 || path_buffer(&s->paths.homeName) != 0) {
    options_log(ctx, 4, STR_NO_DIRECTORY);
    return CX_OUT_OF_MEMORY;
  }
  if (CxeBuildPath(value, s->paths.homeDir) != 0) std::snprintf(s->paths.homeDir, CXE_PATH_MAX, "%s", value);
  const char* last = std::strrchr(s->paths.homeDir, '/');
  // The gateway directory must name a directory below the root.
  if (!last || last[1] == '\0') {
    options_log(ctx, 4, STR_BAD_HOME, value);
    return CX_BAD_HOME;
  }
  std::snprintf(s->paths.homeName, CXE_PATH_MAX, "%s", last + 1);
  return 0;
}

// The token that hands the password to a restarted process.
void keep_secret(CxeCtx* ctx) {
  CxeRestartRecord* record = ctx->state->desc.restartRecord;
  if (!record) return;
  const char* pw = ctx->state->options.netPassword;
  record->secretOptions[0] = '\0';
  if (!*pw) return;
  bool plain = true;
  for (const char* p = pw; *p; ++p) plain = plain && static_cast<unsigned char>(*p) >= 0x21;
  std::snprintf(record->secretOptions, sizeof record->secretOptions, plain ? "/upw=%s" : "/upw=\"%s\"", pw);
}

// Room of the loglevel switch's value: more than any level word of any
// language's strings file ("diagnostic" is 10).
constexpr size_t LEVEL_WORD_ROOM = 32;

struct engine_values {
  uint16_t help = 0, mono = 0, nasoq = 0, single = 0, hub = 0, group = 0;
  // Every field holds one character more than the longest value it may
  // take (numbers, and the words of the help and the strings file), so an
  // overlong value is refused by its check instead of being cut into range.
  char col[3], ll[LEVEL_WORD_ROOM + 1], lt[6], ls[8], home[241], log[241], work[241], pid[5], corr[241];
  char mv[65], av[65], tv[65], nv[65], pv[65], ari[13], rt[7], st[7], bmf[13];
  engine_values() {
    for (char* p : {col, ll, lt, ls, home, log, work, pid, corr, mv, av, tv, nv, pv, ari, rt, st, bmf}) {
      p[0] = NOT_GIVEN;
      p[1] = '\0';
    }
  }
};

QmRc check_workers(CxeCtx* ctx, const char* name, const char* value, int32_t* field) {
  if (value[0] == NOT_GIVEN) return 0;
  uint32_t v = 0;
  if (!parse_decimal(value, CXE_NUMBER_MAX, &v) || v == 0) {
    options_log(ctx, 4, STR_BAD_WORKER_COUNT, name, value);
    return CX_OPTION_STOP;
  }
  *field = static_cast<int32_t>(v);
  return 0;
}

QmRc apply_values(CxeCtx* ctx, engine_values& v, char* user, char* password) {
  CxeState* s = ctx->state;
  const CxeStringTable* t = s->strings;
  if (v.help) {
    CxeShowHelp(ctx);
    s->options.helpShown = 1;
    return CX_OPTION_STOP;
  }
  if (v.col[0] != NOT_GIVEN) {
    if (v.col[0] < '0' || v.col[0] > '7' || v.col[1] != '\0') {
      options_log(ctx, 4, STR_BAD_COLOR, v.col);
      return CX_BAD_COLOR;
    }
    s->console.colourScheme = static_cast<uint32_t>(v.col[0] - '0');
  }
  if (v.mono) s->console.colourScheme = 0;
  if (v.ll[0] != NOT_GIVEN) {
    static constexpr struct {
      uint32_t entry;
      uint16_t level;
    } LEVELS[] = {{STR_LEVEL_WORD_4, 4}, {STR_LEVEL_WORD_2, 2}, {STR_LEVEL_WORD_1, 1}, {STR_LEVEL_WORD_0, 0}};
    bool found = false;
    for (const auto& l : LEVELS) {
      const char* word = cxe_string(t, l.entry);
      if (!found && *word && word_is(v.ll, word)) {
        s->log.fileLogLevel = s->log.screenLogLevel = l.level;
        s->log.logLevelGiven = 1;
        found = true;
      }
    }
    if (!found) {
      options_log(ctx, 4, STR_BAD_LOGLEVEL, v.ll);
      return CX_BAD_LOGLEVEL;
    }
  }
  if (v.lt[0] != NOT_GIVEN) {
    uint32_t days = 0;
    if (!parse_decimal(v.lt, LOG_DAYS_MAX, &days) || days == 0) {
      options_log(ctx, 4, STR_BAD_LOGDAYS, v.lt);
      return CX_BAD_LOGDAYS;
    }
    s->log.logDays = static_cast<uint16_t>(days);
    s->log.logDaysGiven = 1;
  }
  if (v.ls[0] != NOT_GIVEN) {
    uint32_t kb = 0;
    if (!parse_decimal(v.ls, 999999, &kb) || (kb != 0 && kb < LOG_MAX_SMALLEST)) {
      options_log(ctx, 4, STR_BAD_LOGMAX, v.ls);
      return CX_BAD_LOGMAX;
    }
    s->log.logMax = kb == 0 ? -1 : static_cast<int32_t>(kb);
    s->log.logMaxGiven = 1;
  }
  QmRc rc = set_home(ctx, v.home);
  if (rc == 0) rc = set_path(ctx, v.log, &s->paths.logDir);
  if (rc == 0) rc = set_path(ctx, v.work, &s->paths.workDir);
  if (rc != 0) return rc;
  if (s->desc.useProcessId && v.pid[0] != NOT_GIVEN) {
    uint32_t pid = 0;
    if (!parse_decimal(v.pid, PID_MAX, &pid)) {
      options_log(ctx, 4, STR_BAD_PID, v.pid);
      return CX_BAD_PID;
    }
    std::snprintf(s->options.processId, sizeof s->options.processId, "%03u", pid);
  }
  rc = set_path(ctx, v.corr, &s->paths.correlationDir);
  if (rc != 0) return rc;
  if (v.nasoq) s->options.noAcctOnQuit = 1;
  if (v.single) s->options.singlePass = 1;
  CxeOptionsState& o = s->options;
  const struct {
    const char* value;
    char** field;
  } views[] = {
      {v.mv, &o.mailView}, {v.av, &o.apptView}, {v.tv, &o.taskView}, {v.nv, &o.noteView}, {v.pv, &o.phoneView}};
  for (const auto& view : views) {
    if (view.value[0] == NOT_GIVEN) continue;
    if (CxeSetViewName(view.value, view.field) != 0) {
      options_log(ctx, 4, STR_NO_DIRECTORY);
      return CX_OUT_OF_MEMORY;
    }
  }
  if (v.hub) o.hubMode = 1;
  if (v.group) o.groupMode = 1;
  if (s->desc.offerAri) {
    o.ariEnabled = 1;
    o.ariAlways = o.hubMode ? 0 : 1;
    if (v.ari[0] != NOT_GIVEN && v.ari[0] != '\0' && !word_is(v.ari, "default")) {
      if (word_is(v.ari, "always")) {
        o.ariAlways = o.ariEnabled = 1;
      } else if (word_is(v.ari, "never")) {
        o.ariAlways = o.ariEnabled = 0;
      } else {
        options_log(ctx, 4, STR_BAD_ARI, v.ari);
        return CX_OPTION_STOP;
      }
    }
  }
  rc = check_workers(ctx, "rt", v.rt, &s->threads.maxInWorkers);
  if (rc == 0) rc = check_workers(ctx, "st", v.st, &s->threads.maxOutWorkers);
  if (rc != 0) return rc;
  if (v.bmf[0] != NOT_GIVEN && v.bmf[0] != '\0') {
    static constexpr struct {
      const char* word;
      uint32_t send, move;
    } BAD[] = {{"send", 1, 0}, {"move", 0, 1}, {"both", 1, 1}, {"neither", 0, 0}};
    bool found = false;
    for (const auto& b : BAD) {
      if (!found && word_is(v.bmf, b.word)) {
        o.badMsgSend = b.send;
        o.badMsgMove = b.move;
        found = true;
      }
    }
    if (!found) {
      options_log(ctx, 4, STR_BAD_BADMSG, v.bmf);
      return CX_OPTION_STOP;
    }
  }
  if (user[0] != NOT_GIVEN) std::snprintf(o.netUser, sizeof o.netUser, "%s", user);
  if (password[0] != NOT_GIVEN) {
    std::snprintf(o.netPassword, sizeof o.netPassword, "%s", password);
    keep_secret(ctx);
  }
  return 0;
}

}  // namespace

int options_parse(const CxeSwitch* table, char* text, bool store, int* masked_r, int32_t type) {
  int count = 0;
  if (masked_r) *masked_r = 0;
  if (!table || !text) return 0;
  char* p = text;
  while (*p) {
    if (*p != '/' && *p != '-') {
      ++p;
      continue;
    }
    char* name = ++p;
    while (is_name_char(*p)) ++p;
    const CxeSwitch* s = find_switch(table, name, static_cast<size_t>(p - name));
    if (!s) {
      if (p == name) continue;
      if (*p == '-' || *p == '=') ++p;
      bool quoted = false;
      for (; *p && (quoted || static_cast<unsigned char>(*p) >= 0x21); ++p) {
        if (*p == '"') quoted = !quoted;
      }
      continue;
    }
    ++count;
    if (s->kind == CXE_SWITCH_FLAG) {
      if (store) *static_cast<uint16_t*>(s->destination) = 1;
      continue;
    }
    if (*p != '-' && *p != '=') continue;
    ++p;
    while (*p && static_cast<unsigned char>(*p) < 0x21) ++p;
    char* value = p;
    char* end;
    if (*p == '"') {
      value = ++p;
      while (*p && *p != '"') ++p;
      end = p;
      if (*p) ++p;
    } else {
      while (static_cast<unsigned char>(*p) >= 0x21) ++p;
      end = p;
    }
    if (store) store_value(s, value, static_cast<size_t>(end - value), type);
    if (s->kind != CXE_SWITCH_NUMBER && (s->kind & CXE_SWITCH_SECRET) && end > value) {
      std::memset(value, '*', static_cast<size_t>(end - value));
      if (masked_r) ++*masked_r;
    }
  }
  return count;
}

int CxeParseSwitches(const CxeSwitch* table, char* option_text, int32_t type) {
  return options_parse(table, option_text, true, nullptr, type);
}

int options_mask_secrets(char* text, bool* quote_open) {
  // Not the switch parser: texts with paths and quotes would make it skip
  // past a secret. Every "/upw" or "/password" (also with "-") followed by
  // "=" or "-" has its value masked; a quoted value may run on into the
  // following tokens, which *quote_open carries from one call to the next.
  static const char* const NAMES[] = {"upw", "password"};
  int masked = 0;
  if (!text) return 0;
  char* p = text;
  if (quote_open && *quote_open) {
    for (; *p && *p != '"'; ++p) *p = '*';
    if (!*p) return 1;
    *quote_open = false;
    ++p;
    ++masked;
  }
  // Like the parser, a switch may start at any "/" or "-" outside the value
  // of another switch, also right behind a word or a flag ("/hub/upw=").
  bool in_value = false;
  bool value_quote = false;
  for (; *p; ++p) {
    if (value_quote) {
      // The parser goes on reading switches right after a closing quote.
      if (*p == '"') value_quote = in_value = false;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x21) {
      in_value = false;
      continue;
    }
    if (in_value || (*p != '/' && *p != '-')) continue;
    bool secret = false;
    for (const char* name : NAMES) {
      size_t n = std::strlen(name);
      if (!equal_nocase(p + 1, strnlen(p + 1, n), name) || is_name_char(p[1 + n])) continue;
      char* v = p + 1 + n;
      if (*v != '=' && *v != '-') continue;
      ++v;
      while (*v && static_cast<unsigned char>(*v) < 0x21) ++v;
      char* end = v;
      if (*v == '"') {
        end = ++v;
        while (*end && *end != '"') ++end;
        if (!*end && quote_open) *quote_open = true;
      } else {
        while (static_cast<unsigned char>(*end) >= 0x21) ++end;
      }
      if (end > v || (quote_open && *quote_open)) {
        std::memset(v, '*', static_cast<size_t>(end - v));
        ++masked;
      }
      p = end > p ? end - 1 : p;
      secret = true;
      break;
    }
    if (!secret) {
      // Another switch: a value it has is no place where a switch starts.
      char* q = p + 1;
      while (is_name_char(*q)) ++q;
      if (q > p + 1 && (*q == '=' || *q == '-')) {
        ++q;
        while (*q && static_cast<unsigned char>(*q) < 0x21) ++q;
        in_value = true;
        value_quote = *q == '"';
        p = *q ? q : q - 1;
      } else {
        p = q - 1;
      }
    }
    if (!*p) break;
  }
  return masked;
}

QmRc CxeParseOptions(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  engine_values v;
  char user[129] = {NOT_GIVEN, 0};
  char password[25] = {NOT_GIVEN, 0};
  const CxeSwitch base[] = {
      {"h", &v.help, CXE_SWITCH_FLAG},
      {"help", &v.help, CXE_SWITCH_FLAG},
      {"col", v.col, 2},
      {"color", v.col, 2},
      {"mon", &v.mono, CXE_SWITCH_FLAG},
      {"mono", &v.mono, CXE_SWITCH_FLAG},
      {"ll", v.ll, LEVEL_WORD_ROOM},
      {"loglevel", v.ll, LEVEL_WORD_ROOM},
      {"lt", v.lt, 5},
      {"logdays", v.lt, 5},
      {"ls", v.ls, 7},
      {"logmax", v.ls, 7},
      {"cx", v.home, 240},
      {"ph", v.home, 240},
      {"home", v.home, 240},
      {"pl", v.log, 240},
      {"log", v.log, 240},
      {"pw", v.work, 240},
      {"work", v.work, 240},
      {"pid", v.pid, 4},
      {"pc", v.corr, 240},
      {"corr", v.corr, 240},
      {"nasoq", &v.nasoq, CXE_SWITCH_FLAG},
      {"sc", &v.single, CXE_SWITCH_FLAG},
      {"single", &v.single, CXE_SWITCH_FLAG},
      {"mv", v.mv, 64},
      {"mailview", v.mv, 64},
      {"av", v.av, 64},
      {"apptview", v.av, 64},
      {"tv", v.tv, 64},
      {"taskview", v.tv, 64},
      {"nv", v.nv, 64},
      {"noteview", v.nv, 64},
      {"pv", v.pv, 64},
      {"phoneview", v.pv, 64},
      {"hub", &v.hub, CXE_SWITCH_FLAG},
      {"group", &v.group, CXE_SWITCH_FLAG},
      {"rt", v.rt, 6},
      {"st", v.st, 6},
      {"bmf", v.bmf, 12},
      {"badmsg", v.bmf, 12},
      {"uid", user, 128},
      {"user", user, 128},
      {"upw", password, CXE_SWITCH_SECRET | 24},
      {"password", password, CXE_SWITCH_SECRET | 24},
  };
  constexpr size_t N = sizeof base / sizeof base[0];
  CxeSwitch table[N + 2];
  std::memcpy(table, base, sizeof base);
  size_t n = N;
  // "ari" is a switch only for programs that offer it; elsewhere it is skipped.
  if (s->desc.offerAri) table[n++] = {"ari", v.ari, 12};
  table[n] = {"", nullptr, 0};
  int32_t type = s->strings ? s->strings->language : CXE_LANG_NONE;
  if (s->options.optionText)
    (void)CxeParseSwitches(table, s->options.optionText, type);  // absent switches keep defaults
  return apply_values(ctx, v, user, password);
}

void CxeShowHelp(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  const CxeStringTable* t = s->strings;
  std::fputs("\n", stdout);
  for (uint32_t e = STR_HELP_FIRST; e <= STR_HELP_LAST; ++e) std::printf("%s\n", cxe_string(t, e));
  if (s->desc.useProcessId) std::printf("%s\n", cxe_string(t, STR_HELP_PID));
  for (uint32_t e = STR_HELP_LOG_FIRST; e <= STR_HELP_LOG_LAST; ++e) std::printf("%s\n", cxe_string(t, e));
  for (uint32_t e = STR_HELP_MORE_FIRST; e <= STR_HELP_MORE_LAST; ++e) std::printf("%s\n", cxe_string(t, e));
  std::fflush(stdout);
  s->desc.ShowHelp(ctx);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}
