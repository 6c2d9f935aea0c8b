#include "server/credentials/VnCredentialsText.h"

#include "platform/VnGLibOwners.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

std::string VnValidUtf8(const std::string& text)
{
    std::string cut(text.c_str());  // not const: returned by moving
    if (g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr))
        return cut;
    VnGCharsPtr valid(g_utf8_make_valid(cut.data(), static_cast<gssize>(cut.size())));
    return valid.get();
}

std::u16string VnToUtf16(const std::string& text)
{
    const std::string valid = VnValidUtf8(text);
    glong written = 0;
    std::unique_ptr<gunichar2, VnGFree> wide(
        g_utf8_to_utf16(valid.data(), static_cast<glong>(valid.size()), nullptr, &written, nullptr));
    if (!wide)
        return {};
    return std::u16string(reinterpret_cast<const char16_t*>(wide.get()), static_cast<std::size_t>(written));
}

std::string VnFromUtf16(const std::u16string& text)
{
    // Lone surrogates can't be converted strictly; they become U+FFFD one unit at a time.
    std::string result;
    for (std::size_t start = 0; start < text.size();) {
        glong read = 0;
        glong written = 0;
        VnGErrorPtr error;
        VnGCharsPtr narrow(
            g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data() + start),
                            static_cast<glong>(text.size() - start), &read, &written, VnOut(error)));
        if (narrow) {
            result.append(narrow.get(), static_cast<std::size_t>(written));
            if (start + static_cast<std::size_t>(read) < text.size())
                result += "\xEF\xBF\xBD";  // a high surrogate left alone at the end
            break;
        }
        // Convert what was valid before the bad unit, then replace that unit.
        if (read > 0) {
            std::u16string head = text.substr(start, static_cast<std::size_t>(read));
            result += VnFromUtf16(head);
        }
        result += "\xEF\xBF\xBD";
        start += static_cast<std::size_t>(read) + 1;
    }
    return result;
}

std::size_t VnUtf16Length(const std::string& text) { return VnToUtf16(text).size(); }

void VnWipe(std::string& secret) noexcept
{
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

void VnWipe(std::u16string& secret) noexcept
{
    if (!secret.empty())
        sodium_memzero(secret.data(), secret.size() * sizeof(char16_t));
    secret.clear();
}

std::string VnChallengeRealm(const std::string& challenge)
{
    // scheme 1*SP param *("," param), param = name "=" (token / quoted-string)
    std::size_t at = challenge.find(' ');
    auto skip = [&](const char* characters) {
        while (at < challenge.size() && std::strchr(characters, challenge[at]) != nullptr)
            ++at;
    };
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
                if (challenge[at] == '\\' && at + 1 < challenge.size())
                    ++at;
                value += challenge[at];
            }
            ++at;
        } else {
            const std::size_t end = std::min(challenge.find(',', at), challenge.size());
            value = challenge.substr(at, end - at);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            at = end;
        }
        if (g_ascii_strcasecmp(name.c_str(), "realm") == 0)
            return VnValidUtf8(value);
    }
    return {};
}
