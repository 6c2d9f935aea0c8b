// Which authentication scheme answers a challenge, and whether Negotiate (SPNEGO with Kerberos
// through GSS-API) can serve a host with the user's ticket cache.
//
// A challenge that offers several schemes is answered with the strongest: Negotiate, then NTLM,
// then Digest, then Basic. Negotiate uses the ticket cache (KRB5CCNAME or the default), never a
// user name and password; the other schemes use the credentials found for the proxy or server.
#pragma once

#include <curl/curl.h>

#include <string>

// The scheme to use from the offered ones (CURLAUTH_* bits), Negotiate included; 0 for none.
unsigned long VnPreferredScheme(unsigned long offered);

// The scheme that answers with a user name and password: the strongest offered one but
// Negotiate. Nothing offered yet (0): every scheme but Negotiate, so curl learns the challenge.
// Only Negotiate offered: 0, a password can't answer it.
unsigned long VnPasswordScheme(unsigned long offered);

// "Negotiate", "NTLM", "Digest", "Basic", or "none".
const char* VnSchemeName(unsigned long scheme);

// The host part of a proxy text ("host:port", "http://host:port/", "[v6]:port").
std::string VnProxyHost(const std::string& proxy);

// Empty when a Kerberos ticket for the service "HTTP@host" can be had from the user's ticket
// cache (or a client keytab); otherwise why not, in GSS-API's words (no ticket, no service
// principal, clock skew ...). Never holds a secret. May ask the KDC for the service ticket.
std::string VnNegotiateUnavailableReason(const std::string& host);

// Puts Negotiate on the transfer for the proxy (or the server): the ticket cache answers, so the
// transfer gets an empty user name and password, which curl needs to answer at all.
CURLcode VnUseNegotiate(CURL* transfer, bool proxy);

// Writes why Negotiate was passed over for the peer ("the proxy localhost:3128", "the server
// example.com") and which scheme comes next (one CURLAUTH_* bit; 0: none is offered).
void VnLogNegotiatePassedOver(const char* method, const std::string& peer, const std::string& reason,
                              unsigned long nextScheme);

// Writes which scheme the peer accepted.
void VnLogSchemeServed(const char* method, const std::string& peer, unsigned long scheme);
