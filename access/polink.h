// Post-office links (how the gateway reaches a post office's message store:
// network path, agent address and port, or the directory's own values) and the
// gateway login (the network user, context and password for network paths).
#pragma once
#include <cstdint>

#include "access/accessdb.h"
#include "access/store.h"
#include "cxenv1a/qmds.h"

constexpr uint16_t CXAC_DEFAULT_AGENT_PORT = 1677;
// Link modes.
enum : uint16_t {
  CXAC_LINK_AGENT = 0,       // the agent's address only
  CXAC_LINK_BOTH = 1,        // network path and agent address
  CXAC_LINK_PATH = 2,        // network path only
  CXAC_LINK_DIRECTORY = 10,  // the mode of the post office's directory entry
};

// The view of a link record (515).
struct PostOfficeLinkRecord {
  uint32_t recno;
  uint8_t kind;  // 5 when left 0
  uint8_t mode;
  void* domain;       // 4097
  void* post_office;  // 4098
  // The link targets, freed and reset together.
  uint16_t dir_link_mode;  // directory field 63018
  uint16_t link_mode;      // 5002
  char* net_path;          // 5003, native
  char* dir_net_path;      // directory field 59003
  char* agent_address;     // 5011, native
  uint16_t agent_port;     // 5012
  uint32_t entry_id;       // the post office's directory entry; 0 not looked up
  uint32_t selected;
  uint16_t po_type;      // 50168
  uint16_t domain_type;  // 50161
};

// What the mailbox login and the directory server get.
struct PostOfficeLink {
  uint32_t login;    // 0 when the mode came from the directory
  uint32_t address;  // 1 unless the effective mode is "path only"
  char* net_path;
  char* agent_address;
  uint16_t agent_port;
};

// The view of the gateway login record (516). The password is a secret: it
// is never logged or shown, and its memory is cleared when freed.
struct GatewayLogin {
  uint32_t recno;  // 0 = the first record
  uint8_t kind;    // 5 when left 0
  uint8_t mode;
  void* login4;        // 5004, carried along
  void* net_context;   // 5005
  void* net_user;      // 5006
  void* net_password;  // 5007
};

// ---- post-office links ----
[[nodiscard]] QmRc CxacResolvePostOfficeLink(QmdsAB ab, TmbDb* db, const uint16_t* domain,
                                             const uint16_t* post_office, PostOfficeLink* link_r);
[[nodiscard]] QmRc CxacFindPostOfficeLink(QmdsAB ab, TmbDb* db, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacPostOfficeLinkKey(AccessCursor* cursor, const PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacReadPostOfficeLink(const GedNode* tree, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacPostOfficeLinkTree(GedPool* pool, const PostOfficeLinkRecord* view, GedNode** tree_r);
[[nodiscard]] QmRc CxacAddPostOfficeLink(TmbDb* db, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacModifyPostOfficeLink(TmbDb* db, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacDeletePostOfficeLink(TmbDb* db, uint32_t* recno);
[[nodiscard]] QmRc CxacValidatePostOfficeLink(const PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacPostOfficeDirAttributes(QmdsAB ab, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacPostOfficeDirKey(const PostOfficeLinkRecord* view, QmfField** key_r);
void CxacDefaultPostOfficeLink(PostOfficeLinkRecord* view);
void CxacFreeLinkTargets(PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacCopyLinkTargets(PostOfficeLinkRecord* target, const PostOfficeLinkRecord* source);
[[nodiscard]] QmRc CxacCopyPostOfficeLinkView(PostOfficeLinkRecord* target, const PostOfficeLinkRecord* source);
void CxacFreePostOfficeLinkView(PostOfficeLinkRecord* view);
// CxacFreePostOfficeLink (access/accessdb.h) frees the texts and clears the
// link, leaving the address flag 1.

// ---- the walk over the directory's post offices ----
struct PostOfficeWalk;
// Class bits of the walk's flags; 0x20 also reads 63018 and 59003.
enum : uint32_t {
  CXAC_PO_LOCAL = 1,
  CXAC_PO_ADMIN_DOMAIN = 2,
  CXAC_PO_OTHER = 4,
  CXAC_PO_DOMAIN = 8,
  CXAC_PO_FOREIGN = 16,
  CXAC_PO_WITH_LINKS = 0x20,
};
[[nodiscard]] QmRc CxacOpenPostOfficeWalk(QmdsAB ab, TmbDb* db, uint32_t flags, PostOfficeWalk** walk_r);
// The next entry of a selected class into the view; 0xC002 at the end.
[[nodiscard]] QmRc CxacNextPostOffice(PostOfficeWalk* walk, PostOfficeLinkRecord* view);
[[nodiscard]] QmRc CxacCountPostOffices(PostOfficeWalk* walk, uint32_t* count_r);
[[nodiscard]] QmRc CxacRestartPostOfficeWalk(uint32_t flags, PostOfficeWalk* walk);
[[nodiscard]] QmRc CxacClosePostOfficeWalk(PostOfficeWalk** walk);
// Steps of the walk.
[[nodiscard]] QmRc CxacPostOfficeEntry(PostOfficeWalk* walk, const QmfRecordEntry* records,
                                       PostOfficeLinkRecord* entry);
uint32_t CxacPostOfficeClass(PostOfficeWalk* walk, const PostOfficeLinkRecord* entry);
[[nodiscard]] QmRc CxacWalkReadLink(PostOfficeWalk* walk, PostOfficeLinkRecord* view);

// ---- the gateway login ----
// No record reads as four empty texts.
[[nodiscard]] QmRc CxacReadGatewayLoginRecord(TmbDb* db, GatewayLogin* view);
[[nodiscard]] QmRc CxacReadGatewayLogin(const GedNode* tree, GatewayLogin* view);
[[nodiscard]] QmRc CxacGatewayLoginTree(GedPool* pool, const GatewayLogin* view, GedNode** tree_r);
[[nodiscard]] QmRc CxacAddGatewayLogin(TmbDb* db, GatewayLogin* view);
// Adds or replaces the one login record; four empty texts and no record
// number write nothing.
[[nodiscard]] QmRc CxacPutGatewayLogin(TmbDb* db, GatewayLogin* view);
[[nodiscard]] QmRc CxacDeleteGatewayLogin(TmbDb* db, GatewayLogin* view);
[[nodiscard]] QmRc CxacCopyGatewayLogin(GatewayLogin* target, const GatewayLogin* source);
// CxacFreeGatewayLogin (access/accessdb.h) clears and frees the four texts.

[[nodiscard]] QmRc CxacEmptyText(uint8_t kind, void** text_r);
int CxacIsEmptyText(uint8_t kind, const void* text);
