// TCP service layer of the host library: the listener and connections that
// the POP3, IMAP4 and LDAP services run on. Declared now so that the Internet
// side links; the bodies come with the TCP listener service and answer
// QM_NOT_YET until then.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct SvTcpLayer;     // one loaded layer (svTcpLoad)
struct SvTcpEndpoint;  // a listening endpoint or an accepted connection

// The layer asks this before it retries a blocked read or write; non-zero gives up.
using SvTcpRetryFunc = int (*)(SvTcpEndpoint* conn, void* context);

// 0 and a layer handle; load_arg is 0 for every service, context a memory
// block that holds the listener's context.
[[nodiscard]] QmRc svTcpLoad(uint32_t load_arg, void* context, SvTcpLayer** layer_r);
// 0 with the port when the system's services list names the service
// (CXENV_TCP_PORT_<NAME> overrides it for tests).
[[nodiscard]] QmRc svTcpServiceID(SvTcpLayer* layer, const char* service, uint16_t* port_r);
// 0 with a listening endpoint (port 0 binds any free port; see svTcpListenerPort).
[[nodiscard]] QmRc svTcpSrvrBind(SvTcpLayer* layer, uint16_t port, SvTcpEndpoint** listener_r, uint32_t flags);
// 0 with an accepted connection; QM_TCP_NO_CLIENT when no client came this time.
[[nodiscard]] QmRc svTcpSrvrOpen(SvTcpEndpoint* listener, uint32_t accept_value, uint32_t idle_limit,
                                 SvTcpEndpoint** conn_r);
// A text naming the peer, for the log.
[[nodiscard]] QmRc svTcpConnectInfoPeer(SvTcpEndpoint* conn, char* text, size_t size, uint32_t flags);
[[nodiscard]] QmRc svTcpSetConnRetryFunc(SvTcpEndpoint* conn, SvTcpRetryFunc retry, void* context);
// 0 with at least one byte read / every byte written; non-zero ends the dialogue.
[[nodiscard]] QmRc svTcpRead(SvTcpEndpoint* conn, void* buffer, size_t length, size_t* count_r);
[[nodiscard]] QmRc svTcpWrite(SvTcpEndpoint* conn, const void* buffer, size_t length, size_t* count_r);
// Closes a connection or listener and clears the caller's handle.
void svTcpClientClose(SvTcpEndpoint** endpoint);
// Releases the layer and clears the caller's handle.
void svTcpUnload(SvTcpLayer** layer);

// Extension for tests: the port a listener bound to (after port 0).
[[nodiscard]] QmRc svTcpListenerPort(SvTcpEndpoint* listener, uint16_t* port_r);
