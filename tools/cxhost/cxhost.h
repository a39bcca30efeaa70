// cxhost: the host system's administration tool. Commands come from one
// table ({name, usage, needs a host, run}); each command's code lives in the
// file of its area.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmf.h"

struct CxhostCtx {
  std::string host_dir;  // -d DIR: the domain directory holding cxdir.txt
};

using CxhostArgs = std::span<char* const>;

struct CxhostCommand {
  const char* name;
  const char* usage;
  bool needs_host;  // refused without -d DIR
  int (*run)(CxhostCtx& ctx, CxhostArgs args);
};

// The demo gateway: its directory under gateways/ and its queue id, which
// is the gateway object's id (directory field 50038, "TOLVANE") lowered,
// as the gateway itself derives it.
inline constexpr const char* CXHOST_GATEWAY_DIR = "tolvane";
inline constexpr const char* CXHOST_GATEWAY_ID = "tolvane";
// The host's own domain, the gateway's post office in it (the gateway
// object), and the domain the demo directory links through the gateway for
// Internet addresses.
inline constexpr const char* CXHOST_HOST_DOMAIN = "DEMO";
inline constexpr const char* CXHOST_GATEWAY_PO = "TOLVANE";
inline constexpr const char* CXHOST_INTERNET_DOMAIN = "INTERNET";
// The host's message counter (message ids, fields 106 and 109), in the host folder.
inline constexpr const char* CXHOST_COUNTER_FILE = "cxcount";
// The drawn demo password, kept by init in the host folder (mode 0600).
inline constexpr const char* CXHOST_PASSWORD_FILE = "demo-password";

// Exit codes.
constexpr int CXHOST_OK = 0;
constexpr int CXHOST_FAILED = 1;
constexpr int CXHOST_USAGE = 2;

int cxhost_init(CxhostCtx& ctx, CxhostArgs args);
int cxhost_dir(CxhostCtx& ctx, CxhostArgs args);
int cxhost_user(CxhostCtx& ctx, CxhostArgs args);
int cxhost_send(CxhostCtx& ctx, CxhostArgs args);
int cxhost_admin(CxhostCtx& ctx, CxhostArgs args);
int cxhost_queue(CxhostCtx& ctx, CxhostArgs args);
int cxhost_dump(CxhostCtx& ctx, CxhostArgs args);
int cxhost_drain(CxhostCtx& ctx, CxhostArgs args);
int cxhost_charmaps(CxhostCtx& ctx, CxhostArgs args);
int cxhost_access(CxhostCtx& ctx, CxhostArgs args);
int cxhost_store(CxhostCtx& ctx, CxhostArgs args);
int cxhost_serve(CxhostCtx& ctx, CxhostArgs args);
int cxhost_report(CxhostCtx& ctx, CxhostArgs args);

// The host message of `send`, also filed by `store put`: one builder for both.
struct CxhostMessage {
  std::string from, subject, body;
  bool have_body = false, have_subject = false;
  std::vector<std::pair<std::string, int>> rcpts;  // address, type (1 To, 2 Cc)
  int status_request = -1;                         // field 115; -1 = none
  std::vector<std::string> attach;
  uint32_t cls = 1;
  unsigned priority = 4;
  uint32_t deliver_at = 0;  // calendar seconds (field 51); 0 = at once
};
// Reads the options of `send` (--from, --to, --cc, --subject, --body,
// --body-file, --attach, --class, --priority, --deliver-at); false with the reason.
bool cxhost_parse_message(CxhostArgs args, CxhostMessage* m, std::string* why);
// The host item of a message: class, subject, date, priority, the body text
// item, the attachments and the distribution, of the resolved recipients when
// given (as a delivered message carries it). *why says what input was refused.
struct CxhostRecipient;
[[nodiscard]] QmRc cxhost_build_item(const CxhostMessage& m, const std::vector<CxhostRecipient>* rcpts,
                                     QmfField** rec, std::string* why);
// The sender of a message as the directory has it: domain, post office,
// user id and display name (given name and surname, else the user id).
struct CxhostSender {
  std::string domain, po, user, display;
};
// --from USER (unique in the host's domain), PO/USER or DOMAIN/PO/USER: a
// user (not a list) of the directory; false with the reason.
bool cxhost_resolve_sender(const CxhostCtx& ctx, const std::string& from, CxhostSender* out, std::string* why);
// One recipient as the host hands it over: a transport recipient (3004
// domain, 3003 post office, 3002 address when not empty) when the gateway
// delivers it, else only in the distribution; `name` is its user name
// there (a foreign address in double quotes).
struct CxhostRecipient {
  std::string given;
  int type = 1;  // 1 To, 2 Cc
  bool transport = false;
  std::string domain, po, address, name;
};
// Each --to/--cc of a message: ADDRESS@DOMAIN (through the Internet link),
// USER (a user at the gateway's post office), PO/USER or DOMAIN/PO/USER.
// The transport recipients come first, in the order given, then the users
// of the host's own other post offices. False with the reason.
bool cxhost_resolve_recipients(const CxhostCtx& ctx, const std::vector<std::pair<std::string, int>>& given,
                               std::vector<CxhostRecipient>* out, std::string* why);
// The host's next message counter value (under a lock, kept in the host
// folder); false with the reason.
bool cxhost_next_counter(const CxhostCtx& ctx, uint32_t* value, std::string* why);
// The names in a directory without dot files, sorted; empty when it cannot be read.
std::vector<std::string> cxhost_list_dir(const std::string& dir);
// SHA-256 of n bytes.
std::array<unsigned char, 32> cxhost_sha256(const void* data, size_t n);
// Prints a host record as `dump` does, indented.
void cxhost_print_record(FILE* out, const QmfField* rec, int indent);
// Files one message of qmcsin where `drain` puts it (DIR/drain/USER/NAME.txt,
// administration replies under admin/; the forks of its attachments in
// DIR/drain/USER/NAME.d, each text item whole as UTF-8 in NAME.utf8 as
// text-001.utf8 on in the listing's order), with `keep` also a copy of the
// transport file as DIR/drain/USER/NAME; false with the reason.
bool cxhost_drain_message(const std::string& host_dir, MtMsg m, std::string* why, bool keep = false);
// The item of a transport message (the caller frees it with QmfFreeField):
// 0 or the read's code.
[[nodiscard]] QmRc cxhost_read_item(MtMsg m, QmfField** item, uint16_t* kind);
// Calls visit(destination, null) for each destination packet of an item's
// distribution, then visit(destination, user) for each user packet under it.
void cxhost_walk_distribution(const QmfField* item,
                              const std::function<void(const QmfField* dest, const QmfField* user)>& visit);

// Reports an error on stderr as "cxhost: ..." and answers CXHOST_FAILED.
int cxhost_fail(const std::string& what);

// The directory file of a host, and its safe rewrite: under the edit lock,
// written to a temporary name, flushed and renamed over the old file.
// The directory file holds password hashes: only its owner may read it.
inline constexpr uint32_t CXHOST_PRIVATE_FILE = 0600;
std::string cxhost_dir_file(const CxhostCtx& ctx);
bool cxhost_read_text(const std::string& path, std::string* text);
bool cxhost_replace_file(const std::string& path, const std::string& text, uint32_t perm, std::string* why);
// Creates path with text, never replacing a file: false with the reason.
bool cxhost_create_new(const std::string& path, const std::string& text, std::string* why, uint32_t perm = 0644);
// "PATH: what went wrong" for a stand-in result code (its number and words).
std::string cxhost_code_words(const std::string& path, QmRc rc);
// "words (0xNNNN)" for a stand-in result code.
std::string cxhost_rc_words(QmRc rc);
// True when dir holds a host: a directory with its directory file.
bool cxhost_is_host(const std::string& dir);
// Writes the default character maps for a gateway of host language `lang`
// into dir (created when missing); refuses to replace either file.
bool cxhost_write_charmaps(const std::string& dir, int lang, std::string* why);
// A SHA-512 crypt hash of `password` with a fresh salt; empty on failure.
std::string cxhost_hash_password(const std::string& password);
