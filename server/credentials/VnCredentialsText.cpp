/*
 * Walks the name=value parameters of one authentication challenge from left to right and returns
 * the value of the first one named realm, in any letter case.
 */
#include "server/credentials/VnCredentialsText.h"

#include "platform/VnText.h"

#include <algorithm>
#include <cstring>
#include <memory>

std::string VnChallengeRealm(const std::string& challenge)
{
    // scheme 1*SP param *("," param), param = name "=" (token / quoted-string)
    std::size_t at = challenge.find(' ');
    auto skip = [&](const char* characters) {
        while (at < challenge.size() && std::strchr(characters, challenge[at]) != nullptr)
            ++at;
    };
    // With no space in the challenge, at is npos and the loop never runs. For Basic
    // realm="Office", at moves from 5 to 6 and the '=' is found at 11.
    while (at < challenge.size()) {
        skip(" \t,");
        const std::size_t equals = challenge.find('=', at);
        if (equals == std::string::npos)
            return {};  // a token68 (NTLM, Negotiate data) names no realm
        std::string name = challenge.substr(at, equals - at);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        at = equals + 1;
        skip(" \t");
        std::string value;
        if (at < challenge.size() && challenge[at] == '"') {
            for (++at; at < challenge.size() && challenge[at] != '"'; ++at) {
                // A backslash makes the next character literal, so \" adds a quote to the value
                // instead of ending it.
                if (challenge[at] == '\\' && at + 1 < challenge.size())
                    ++at;
                value += challenge[at];
            }
            ++at;
        } else {
            // The last parameter has no comma after it; min turns npos into the end of the text.
            const std::size_t end = std::min(challenge.find(',', at), challenge.size());
            value = challenge.substr(at, end - at);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            at = end;
        }
        if (VnEqualNoCase(name, "realm"))
            return VnValidUtf8(value);
    }
    return {};
}
