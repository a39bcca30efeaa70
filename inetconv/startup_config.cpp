// The program's switches and their stored forms, and the readers of
// "frgnames.cfg" and "preamble.txt".
#include <strings.h>

#include <cstring>
#include <string>

#include "cxenv1a/exports.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "inetconv/agent.h"
#include "inetconv/cfgfile.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/charset_table.h"
#include "inetconv/startup.h"
#include "inetconv/streamends.h"
#include "tolvane_strings.h"

namespace {

// Turns the switch text into option fields and fills the agent record's foreign names, primary
// domain and preamble. Parsed switches go either straight into the record or into
// AgentOptionTexts, whose texts are converted once parsing is over. The two file readers hand
// cfg_read_lines a line callback and a context that collects the text, then build the stored block
// from it. A callback stops the reading with CX_GENERAL_ERROR, and its reader decides whether that
// was a failure. Blocks are stored over the old pointers, so the record's earlier ones must have
// been released first; only the agent address block is reused.
constexpr uint16_t PREAMBLE_CHAIN_BUFFER = 2048;

// A text switch's kind is the longest text its buffer holds beside the NUL: home[241] gives 240.
uint16_t text_kind(size_t room) { return static_cast<uint16_t>(room - 1); }

// The stored form of "aql": any value but the three words is 3.
uint16_t sender_qualification(const char* value) {
  if (strcasecmp(value, "userid") == 0) return 0;
  if (strcasecmp(value, "po") == 0) return 1;
  if (strcasecmp(value, "domain") == 0) return 2;
  return 3;
}

// The default post-office agent: the host's mail server.
void default_agent_address(char* out, size_t room) {
  uint16_t len = CX_LEN_TO_NUL;
  // On input this is the room without the NUL, on return the bytes written; a failed conversion
  // leaves an empty address.
  uint16_t produced = static_cast<uint16_t>(room - 1);
  if (QmxltW6ToNative(MailServerName, &len, out, &produced) != 0) produced = 0;
  out[std::min<size_t>(produced, room - 1)] = 0;
}

// Context of names_line. The tooLong flag tells the callback's own stop from a CX_GENERAL_ERROR
// that comes from elsewhere.
struct NamesRead {
  CxeCtx* ctx;
  const char* path;
  std::string names;  // NUL-ended names
  std::string first;
  bool tooLong = false;
};

QmRc names_line(void* context, uint32_t, std::string_view line) {
  auto* r = static_cast<NamesRead*>(context);
  std::string_view text = cfg_content(line);
  if (text.empty()) return 0;
  // Only the first word of a line is a name; whatever follows a blank or tab is dropped.
  text = text.substr(0, text.find_first_of(" \t"));
  // Only the first name becomes the primary domain, so only it is held to the limit: 128
  // characters pass, 129 stop the reading.
  if (r->names.empty()) {
    if (text.size() > INTERNET_DOMAIN_MAX) {
      r->first = std::string(text);
      r->tooLong = true;
      return CX_GENERAL_ERROR;
    }
    r->first = std::string(text);
  }
  // Names lie back to back, so two lines "a.org" and "b.org" give "a.org", NUL, "b.org", NUL.
  // Empty lines were skipped above, as an empty name would mark the end of the list.
  r->names.append(text);
  r->names.push_back('\0');
  return 0;
}

// The native lines of "preamble.txt", each ended by LF. No line after the
// one that brings the text to the limit can fit: converted text is never
// shorter than its native bytes.
struct PreambleRead {
  std::string native;
};

QmRc preamble_line(void* context, uint32_t, std::string_view line) {
  auto* r = static_cast<PreambleRead*>(context);
  // A NUL inside the line cuts it there.
  r->native.append(line.substr(0, line.find('\0')));
  r->native.push_back('\n');
  // This code is a stop signal, not a failure: at 1024 bytes or more the line just added is kept
  // and no further one is read. agent_read_preamble accepts it for that reason.
  return r->native.size() > PREAMBLE_MAX ? CX_GENERAL_ERROR : 0;
}

// Sink that appends to the std::string in the stage's data; a count of 0 on return says that every
// byte was taken.
QmRc string_sink(const unsigned char* src, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  static_cast<std::string*>(stage->data)->append(reinterpret_cast<const char*>(src), *count);
  *count = 0;
  return 0;
}

// Native text into the ISO-2022 (or 7-bit) form of the strings language's
// charset: single-byte languages keep ASCII, every other byte is "*".
QmRc native_to_iso2022(CxeCtx* ctx, const std::string& native, std::string* out_r) {
  const CxeStringTable* strings = ctx->state->strings;
  CharsetOutStageData d{};
  d.outputCharset = LanguageCharset(static_cast<uint16_t>(strings ? strings->language : CXE_LANG_NONE));
  d.substitute = CHARSET_NONE;
  MemorySource m{reinterpret_cast<const unsigned char*>(native.data()), static_cast<uint32_t>(native.size()), 0};
  CxeStage chain[3];
  CxeStage* c = chain;
  // Stages are added from the sink back to the source, so text flows from the last one added to
  // the first. d, m and out_r are used by pointer and must live until the chain is freed.
  CxeStageAdd(&c, string_sink, out_r, PREAMBLE_CHAIN_BUFFER);
  CxeStageAdd(&c, NativeToIso2022Stage, &d, PREAMBLE_CHAIN_BUFFER);
  CxeStageAdd(&c, MemorySourceStage, &m, 0);
  CxeStage* cursor = nullptr;
  // A failed allocation skips the pump, but the free below still runs for whatever was set up.
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) rc = CxeStagesPump(chain, &cursor);
  (void)CxeStagesFree(chain);  // always 0
  // CXE_NO_MORE is the normal end of the pump.
  return rc == CXE_NO_MORE ? 0 : rc;
}

// A block holding the names (NUL-ended, closed by an empty one).
char* names_block(const std::string& names) {
  // The extra byte is the empty name that closes the list. The caller owns the block; null means
  // no memory.
  char* block = static_cast<char*>(_QmmmAlloc(names.size() + 1));
  if (!block) return nullptr;
  std::memcpy(block, names.data(), names.size());
  block[names.size()] = 0;
  return block;
}

void set_domain(AgentRecord* a, const std::string& first) {
  // n can be 128, so internetDomain needs 129 bytes to take the NUL as well.
  const size_t n = std::min<size_t>(first.size(), INTERNET_DOMAIN_MAX);
  std::memcpy(a->internetDomain, first.data(), n);
  a->internetDomain[n] = 0;
}

// The gateway's foreign-name setting (host text) as names: its host
// character sequences are dropped, the rest is written as 7-bit text into
// a 128-byte block, which is split at control characters and blanks.
QmRc names_from_setting(CxeCtx* ctx, const uint16_t* setting, std::string* names_r) {
  uint8_t host8[4 * INTERNET_DOMAIN_MAX + 4];
  const uint16_t produced = QmWS6toS6(setting, host8, sizeof host8);
  host8[std::min<size_t>(produced, sizeof host8 - 1)] = 0;
  // Stripping works in place and has to come before the length is taken for the conversion.
  StripHostChars(host8);
  CharsetState state;
  CharsetOutInit(&state, CHARSET_NONE, ctx->state->charMap, CHARSET_NONE);
  unsigned char native[INTERNET_DOMAIN_MAX] = {};
  uint16_t length = static_cast<uint16_t>(std::strlen(reinterpret_cast<const char*>(host8)));
  uint16_t room = sizeof native;  // the writer keeps a byte for the NUL
  if (QmRc rc = HostToIso2022(&state, host8, &length, native, &room)) return rc;
  // The splitting loops below stop only at a NUL, so one must stand inside the buffer.
  native[std::min<size_t>(room, sizeof native - 1)] = 0;
  std::string out;
  for (size_t i = 0; native[i];) {
    while (native[i] && native[i] <= 0x20) ++i;
    const size_t start = i;
    while (native[i] > 0x20) ++i;
    // Blanks at the end of the text leave start equal to i; without this test they would add an
    // empty name and end the list early.
    if (i > start) {
      out.append(reinterpret_cast<const char*>(native + start), i - start);
      out.push_back('\0');
    }
  }
  *names_r = out;
  return 0;
}

}  // namespace

QmRc agent_split_domains(const char* text, const char* default_po, uint16_t** domains, uint16_t** post_offices) {
  std::string_view rest(text);
  // Entries past AGENT_MIME_LIST are ignored, and an empty text leaves both arrays untouched.
  for (uint32_t n = 0; n < AGENT_MIME_LIST; ++n) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.size(), rest.find_first_of(" \t"));
    const std::string entry(rest.substr(0, end));
    rest.remove_prefix(end);
    // The last "." that has a character after it splits domain and post office.
    const size_t dot = entry.size() > 1 ? entry.find_last_of('.', entry.size() - 2) : std::string::npos;
    // "a.b.c" gives domain "a.b" and post office "c". "host" and "host." have no inner "." and
    // stay whole with default_po.
    const std::string domain = dot == std::string::npos ? entry : entry.substr(0, dot);
    const std::string po = dot == std::string::npos ? std::string(default_po) : entry.substr(dot + 1);
    domains[n] = native_to_ws6_dup(domain.c_str());
    post_offices[n] = native_to_ws6_dup(po.c_str());
    // Both pointers are stored before this test, so a copy that did succeed can still be freed
    // through the record.
    if (!domains[n] || !post_offices[n]) return QM_NO_MEMORY;
  }
  return 0;
}

QmRc agent_parse_options(CxeCtx* ctx, AgentRecord* a, char* option_text, AgentOptionTexts* t) {
  *t = AgentOptionTexts{};
  t->wrap = WRAP_MAX;
  // "3" is none of the words sender_qualification knows, so it converts to 3 when no "aql" switch
  // is given.
  std::strcpy(t->aql, "3");
  default_agent_address(t->ipa, sizeof t->ipa);
  a->senderQualification = 3;
  a->wrapLength = WRAP_MAX;
  a->latin1Charset = a->eightBitCharset = CHARSET_NONE;
  if (option_text) {
    // Rows aimed at the record are final once parsed; rows aimed at t are converted below. "dhome"
    // and "dcx" fill the same buffer.
    const CxeSwitch table[] = {
        {"dhome", t->home, text_kind(sizeof t->home)},
        {"dcx", t->home, text_kind(sizeof t->home)},
        {"convert", &a->convertAttachments, CXE_SWITCH_FLAG},
        {"uueaa", &a->uuencodeAll, CXE_SWITCH_FLAG},
        {"wrap", &t->wrap, CXE_SWITCH_NUMBER},
        {"koi8", &a->useKoi8, CXE_SWITCH_FLAG},
        {"mime", &a->useMime, CXE_SWITCH_FLAG},
        {"aql", t->aql, text_kind(sizeof t->aql)},
        {"qup", &a->quotedNameForms, CXE_SWITCH_FLAG},
        {"aqor", &a->addressOnRight, CXE_SWITCH_FLAG},
        {"fdmime", t->fdmime, text_kind(sizeof t->fdmime)},
        {"fd822", t->fd822, text_kind(sizeof t->fd822)},
        {"mudas", &a->noticeKilobytes, CXE_SWITCH_NUMBER},
        {"fut", a->missingUserHost, text_kind(sizeof a->missingUserHost)},
        {"fnsl", t->fnsl, text_kind(sizeof t->fnsl)},
        {"ISO88591Is", t->latin1, text_kind(sizeof t->latin1)},
        {"DBChar822", t->eightBit, text_kind(sizeof t->eightBit)},
        {"AttachMsg", &a->attachWholeMessage, CXE_SWITCH_FLAG},
        {"ipa", t->ipa, text_kind(sizeof t->ipa)},
        {"ipp", &a->agentPort, CXE_SWITCH_NUMBER},
        {"smtp", &a->smtpOn, CXE_SWITCH_FLAG},
        {"pop3", &a->pop3On, CXE_SWITCH_FLAG},
        {"imap4", &a->imap4On, CXE_SWITCH_FLAG},
        {"ldap", &a->ldapOn, CXE_SWITCH_FLAG},
        {"froa", &a->rebuildReceived, CXE_SWITCH_FLAG},
        {"", nullptr, 0},
    };
    const CxeStringTable* strings = ctx->state->strings;
    (void)CxeParseSwitches(table, option_text, strings ? strings->language : CXE_LANG_NONE);  // count unused
  }
  a->senderQualification = sender_qualification(t->aql);
  // Unlike "aql", an absent or unknown "fnsl" word leaves nameForms as it was.
  if (strcasecmp(t->fnsl, "never") == 0) a->nameForms = 0;
  if (strcasecmp(t->fnsl, "in") == 0) a->nameForms = 1;
  if (strcasecmp(t->fnsl, "out") == 0) a->nameForms = 2;
  // 72 stays 72, while 0 and 513 both become 512.
  a->wrapLength = t->wrap >= 1 && t->wrap <= WRAP_MAX ? t->wrap : WRAP_MAX;
  a->latin1Charset = CharsetIdFromName(t->latin1, CHARSET_NONE);
  a->eightBitCharset = CharsetIdFromName(t->eightBit, CHARSET_NONE);
  // A block from an earlier parse is reused, so parsing again does not lose it.
  if (!a->agentAddress) a->agentAddress = static_cast<char*>(_QmmmAllocLocked(AGENT_IPA_ROOM));
  if (!a->agentAddress) return QM_NO_MEMORY;
  // The copy reads AGENT_IPA_ROOM bytes from t->ipa, so that constant must not exceed the 41 bytes
  // there.
  std::memcpy(a->agentAddress, t->ipa, AGENT_IPA_ROOM);
  a->agentAddress[AGENT_IPA_ROOM - 1] = 0;
  if (QmRc rc = agent_split_domains(t->fdmime, "mime", a->mimeDomains, a->mimePostOffices)) return rc;
  return agent_split_domains(t->fd822, "nonmime", a->plainDomains, a->plainPostOffices);
}

QmRc agent_read_foreign_names(CxeCtx* ctx, const char* directory) {
  AgentRecord* a = agent_record(ctx);
  CxeConfigState& c = ctx->state->config;
  char path[CXE_PATH_MAX];
  NamesRead read{ctx, path, {}, {}};
  QmRc rc = cfg_path(directory, FRGNAMES_FILE, path);
  if (!rc) rc = cfg_read_lines(path, names_line, &read);
  // Tested before rc, so that the offending name is logged instead of the code being passed on
  // unexplained.
  if (read.tooLong) {
    (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_FRGNAMES_NAME_TOO_LONG), path, read.first.c_str());
    return CX_GENERAL_ERROR;
  }
  // A missing file is no failure here, since the gateway's setting can still supply the names.
  if (rc && rc != QM_NOT_FOUND) return rc;
  // Also true for a file without any names. The setting is then converted but not freed, so a
  // later call can fall back on it again.
  if (read.names.empty()) {
    if (!c.foreignNames) {
      (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_NO_INTERNET_DOMAIN));
      return CX_GENERAL_ERROR;
    }
    if (QmRc conv = names_from_setting(ctx, static_cast<const uint16_t*>(c.foreignNames), &read.names))
      return conv;
    if (read.names.empty()) {
      (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_NO_INTERNET_DOMAIN));
      return CX_GENERAL_ERROR;
    }
    read.first = read.names.substr(0, read.names.find('\0'));
  } else if (c.foreignNames) {
    // The engine's own free must not find it again.
    _QmmmFree(c.foreignNames);
    c.foreignNames = nullptr;
  }
  a->foreignNames = names_block(read.names);
  if (!a->foreignNames) return QM_NO_MEMORY;
  // Set only after the list is stored, so running out of memory leaves the old domain in place.
  set_domain(a, read.first);
  return 0;
}

QmRc agent_read_preamble(CxeCtx* ctx, const char* directory) {
  AgentRecord* a = agent_record(ctx);
  char path[CXE_PATH_MAX];
  PreambleRead read;
  QmRc rc = cfg_path(directory, PREAMBLE_FILE, path);
  if (!rc) rc = cfg_read_lines(path, preamble_line, &read);
  // CX_GENERAL_ERROR passes because preamble_line returns it at the limit. A missing file returns
  // here and leaves the preamble field untouched.
  if (rc && rc != CX_GENERAL_ERROR) return rc;
  std::string converted;
  if (QmRc conv = native_to_iso2022(ctx, read.native, &converted)) return conv;
  // Whole lines, each ended by CR LF, while they fit.
  std::string text;
  for (size_t at = 0; at < converted.size();) {
    const size_t nl = std::min(converted.find('\n', at), converted.size());
    const std::string_view line(converted.data() + at, nl - at);
    // The CR LF counts towards the limit: into an empty text a line of 1021 bytes fits, one of
    // 1022 does not. The loop ends at the first line that fails, so no shorter later line takes
    // its place.
    if (text.size() + line.size() + 2 > PREAMBLE_MAX) break;
    text.append(line);
    text.append("\r\n");
    at = nl + 1;
  }
  a->preamble = static_cast<char*>(_QmmmAllocLocked(AGENT_PREAMBLE_ROOM));
  if (!a->preamble) return QM_NO_MEMORY;
  std::memcpy(a->preamble, text.data(), text.size());
  return 0;
}
