// TCP service layer of the host library: the listener and connections that
// the POP3, IMAP4 and LDAP services run on. IPv4, non-blocking sockets waited
// on with poll; every wait is bounded, and a blocked read or write asks the
// connection's retry routine once a second whether to give up.
//
// Settings: CXENV_TCP_PORT_<NAME> (upper-cased service name) is taken ahead
// of the system's services list; CXENV_TCP_BIND is the listening address
// (default 0.0.0.0); CXENV_TCP_IDLE_MAX (seconds) caps every idle limit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct SvTcpLayer;     // one loaded layer (svTcpLoad)
struct SvTcpEndpoint;  // a listening endpoint or an accepted connection

// Asked after each second a read or write waited without progress, with the
// context given to svTcpSetConnRetryFunc; a non-zero answer gives up.
using SvTcpRetryFunc = void (*)(void* context, uint32_t* answer_r);

// 0 and a layer handle, or 0x8101; load_arg is 0 for every service, context
// a memory block that holds the listener's context (kept, not read).
[[nodiscard]] QmRc svTcpLoad(uint32_t load_arg, void* context, SvTcpLayer** layer_r);
// 0 with the port of the service (CXENV_TCP_PORT_<NAME>, else the system's
// services list); QM_TCP_NO_SERVICE when neither names it or the setting is
// not a port number (that is also written to standard error).
[[nodiscard]] QmRc svTcpServiceID(SvTcpLayer* layer, const char* service, uint16_t* port_r);
// 0 with a listening endpoint on CXENV_TCP_BIND (port 0 binds any free port;
// see svTcpListenerPort); QM_TCP_BIND_FAILED, or 0x8101.
[[nodiscard]] QmRc svTcpSrvrBind(SvTcpLayer* layer, uint16_t port, SvTcpEndpoint** listener_r, uint32_t flags);
// Waits at most accept_value x 100 ms for a client: 0 with an accepted
// connection whose idle limit is idle_limit seconds (0: none); else
// QM_TCP_NO_CLIENT (not an error).
[[nodiscard]] QmRc svTcpSrvrOpen(SvTcpEndpoint* listener, uint32_t accept_value, uint32_t idle_limit,
                                 SvTcpEndpoint** conn_r);
// The peer as "a.b.c.d:port" (a listener: its own address), cut to size.
[[nodiscard]] QmRc svTcpConnectInfoPeer(SvTcpEndpoint* conn, char* text, size_t size, uint32_t flags);
[[nodiscard]] QmRc svTcpSetConnRetryFunc(SvTcpEndpoint* conn, SvTcpRetryFunc retry, void* context);
// Read: 0 with 1 to length bytes. Write: 0 only when every byte is sent.
// Both: QM_TCP_PEER_CLOSED when the peer has gone, QM_TCP_IDLE after the idle
// limit without progress, QM_TCP_GAVE_UP when the retry routine said so;
// *count_r holds the bytes moved either way.
[[nodiscard]] QmRc svTcpRead(SvTcpEndpoint* conn, void* buffer, size_t length, size_t* count_r);
[[nodiscard]] QmRc svTcpWrite(SvTcpEndpoint* conn, const void* buffer, size_t length, size_t* count_r);
// Closes a connection or listener and clears the caller's handle (null accepted).
void svTcpClientClose(SvTcpEndpoint** endpoint);
// Releases the layer and clears the caller's handle (null accepted).
void svTcpUnload(SvTcpLayer** layer);

// Extension for tests: the port a listener bound to (after port 0).
[[nodiscard]] QmRc svTcpListenerPort(SvTcpEndpoint* listener, uint16_t* port_r);
// Extension: the value the LDAP server keeps with a connection; kept, no effect.
[[nodiscard]] QmRc svTcpConnSetValue(SvTcpEndpoint* conn, uint32_t value);
