// The gateway program's records inside the engine: its global block in the
// state (one per process) and its per-thread block in every context. The
// engine allocates both zero-filled by the sizes the program gives it and
// frees them; the program only fills them. Fields that a service owns are
// grouped in that service's sub-struct, filled as the service is built.
#pragma once
#include <cstdint>

#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmmem.h"
#include "hostmsg/accounting.h"
#include "inetconv/mimetype.h"
#include "services/smtp/smtp.h"

struct CxeCtx;
struct AccessDb;
struct InboundQueue;
struct RouteEntry;
struct OutputStream;
struct LdapAccess;
struct CxeAdminItem;
struct ReceiveEntries;

// Rooms of the record's texts, each with its NUL.
constexpr uint32_t AGENT_HOME_ROOM = 240;
constexpr uint32_t AGENT_FUT_ROOM = 65;
constexpr uint32_t AGENT_DOMAIN_ROOM = 129;
constexpr uint32_t AGENT_POSTMASTER_ROOM = 256;
constexpr uint32_t AGENT_IPA_ROOM = 41;  // 40 characters and the NUL
constexpr uint32_t AGENT_BOUNDARY_ROOM = 70;
constexpr uint32_t AGENT_ADDRESS_ROOM = 256;
constexpr uint32_t AGENT_MIME_LIST = 4;  // entries of "fdmime" and "fd822"
constexpr uint32_t AGENT_PREAMBLE_ROOM = 1024;

// The mailbox session of a POP3 or IMAP4 client. A non-zero session means
// the thread renders host items for a mailbox client.
struct AgentMailboxSession {
  void* login;
  void* session;
  void* store;
  void* waitBlock;
  char userName[80];
  QmHandle extra;
};

// The directory session of an LDAP connection thread.
struct AgentLdapSession {
  void* addressBook;
  uint32_t sizeLimit;
  uint32_t timeLimit;
  LdapAccess* access;
};

struct AgentRecord {
  QmdstQueue deferredStore;
  InboundQueue* inboundQueue;
  char* homeDirectory;  // AGENT_HOME_ROOM bytes
  uint16_t* mimeDomains[AGENT_MIME_LIST];
  uint16_t* mimePostOffices[AGENT_MIME_LIST];
  uint16_t* plainDomains[AGENT_MIME_LIST];
  uint16_t* plainPostOffices[AGENT_MIME_LIST];
  RouteEntry* routeTable;
  uint16_t senderQualification;  // aql: 0 user id, 1 post office, 2 domain, 3 shortest unique
  uint16_t nameForms;            // fnsl: 0 never, 1 inbound, 2 inbound and outbound
  uint16_t uuencodeAll;
  uint16_t useKoi8;
  uint16_t latin1Charset;    // CharsetId
  uint16_t eightBitCharset;  // CharsetId
  uint16_t useMime;
  uint16_t rebuildReceived;
  uint16_t attachWholeMessage;
  uint16_t wrapLength;
  uint16_t quotedNameForms;
  uint16_t addressOnRight;
  uint16_t convertAttachments;
  uint16_t noticeKilobytes;
  char missingUserHost[AGENT_FUT_ROOM];
  char internetDomain[AGENT_DOMAIN_ROOM];
  uint16_t internetDomainLength;
  char* foreignNames;  // NUL-ended names closed by an empty one
  uint32_t statusPage;
  uint32_t sendFileCount;
  uint32_t receiveFileCount;
  uint32_t deferFileCount;
  char postmaster[AGENT_POSTMASTER_ROOM];
  MimeTypeMap mimeTypeMap;
  char* preamble;  // AGENT_PREAMBLE_ROOM bytes, or null
  uint16_t pop3On;
  uint16_t imap4On;
  char* agentAddress;  // AGENT_IPA_ROOM bytes
  uint16_t agentPort;
  uint16_t ldapOn;
  uint16_t smtpOn;
  SendQueueState sendQueue;  // the SMTP daemon's queue, schedules and dial-up link
  AccessDb* accessDb;
  const ReceiveEntries* receiveEntries;  // null: the received-message processing's own
};

// The program's statistics block: thresholds of the spool file counts above
// which the SNMP sub-agent raises its traps (0 = none).
struct AgentStats {
  uint32_t sendThreshold;
  uint32_t receiveThreshold;
  uint32_t deferThreshold;
};
static_assert(sizeof(AgentStats) == 12);

struct AgentThreadBlock {
  void* correlation;
  uint16_t mimeFlag;
  CxeAcctDest accounting;  // of the current destination
  uint16_t openParts;
  uint16_t soundCounter;  // the next sound attachment's number in the message being composed
  char* boundary;         // AGENT_BOUNDARY_ROOM bytes
  OutputStream* stream;
  void* sendFile;
  char* sender;
  char* messageId;
  uint32_t largeList;
  void* cursor;
  void* recipients;
  uint32_t dotStuff;
  uint32_t noticeMode;  // 0 ordinary, 2 rule-generated, 1 rule-generated without reverse path
  uint16_t depth;
  void* bodyText;  // the kept body text of the message being composed (inetconv/bodytext.h), or null
  uint32_t receivedSize;
  char* inboundSender;
  char addressBuffer[AGENT_ADDRESS_ROOM];
  QmHandle noticeText;
  uint32_t relayRefused;
  AgentMailboxSession mailbox;
  SmtpConn smtp;  // the SMTP connection of a sender or receiver thread
  AgentLdapSession ldap;
};

// The engine sizes the blocks by these records.
static_assert(sizeof(AgentRecord) <= UINT16_MAX && sizeof(AgentThreadBlock) <= UINT16_MAX);

// The blocks of a context of this program (never null once the engine made them).
AgentRecord* agent_record(CxeCtx* ctx);
AgentThreadBlock* agent_thread(CxeCtx* ctx);
AgentStats* agent_stats(CxeCtx* ctx);
// The first administrator of the level in the configured list (the list
// owns it), or null.
const CxeAdminItem* agent_first_admin(CxeCtx* ctx, uint16_t level);
