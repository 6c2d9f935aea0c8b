// Host names as URLs, authorities and "host:port" texts write them, and as connections use them:
// an IPv6 address goes in square brackets wherever a port may follow ("[::1]:3128"), and without
// them to the resolver, in comparisons, exclusion lists and proxy scripts. Every layer brackets and
// unbrackets through these, so that a host never gets its brackets twice.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <utility>

// The host without the brackets of an IPv6 literal ("[::1]" -> "::1"); other hosts as they are.
inline std::string VnBareHost(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Whether the text (no brackets) is an IPv6 address, with or without a zone ("fe80::1%eth0").
inline bool VnIsIpv6Literal(std::string_view host)
{
    const std::string address(host.substr(0, host.find('%')));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The host as an authority writes it: an IPv6 literal in brackets, once; anything else as it is.
inline std::string VnBracketedHost(std::string_view host)
{
    std::string bare = VnBareHost(host);
    return VnIsIpv6Literal(bare) ? "[" + bare + "]" : std::string(host);
}

// "host:port" with the host bracketed as needed.
inline std::string VnHostPort(std::string_view host, long port)
{
    return VnBracketedHost(host) + ":" + std::to_string(port);
}

// "host:port", "[v6]:port", "[v6]", "host" or a bare IPv6 address: the host (no brackets) and the
// port text after its colon (empty when there is none).
inline std::pair<std::string, std::string> VnSplitHostPort(std::string_view text)
{
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close != std::string_view::npos) {
            const std::string_view rest = text.substr(close + 1);
            return {std::string(text.substr(1, close - 1)),
                    std::string(!rest.empty() && rest.front() == ':' ? rest.substr(1) : std::string_view())};
        }
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return {std::string(text), {}};  // no port, or an IPv6 address without brackets
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}
