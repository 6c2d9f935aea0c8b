// Text conversions of the credential stores. 8-bit texts are UTF-8; bytes that are not valid UTF-8
// become U+FFFD, as a code-page conversion without strict checking does.
#pragma once

#include <cstddef>
#include <string>

std::string VnValidUtf8(const std::string& text);        // also cuts the text at its first NUL
std::u16string VnToUtf16(const std::string& text);
std::string VnFromUtf16(const std::u16string& text);
std::size_t VnUtf16Length(const std::string& text);    // UTF-16 code units after conversion

// The realm named by an authentication challenge ("Basic realm=\"Office\"" gives Office); empty
// when the challenge names none (NTLM, Negotiate).
std::string VnChallengeRealm(const std::string& challenge);

// Overwrites a text that held a secret before its memory is given back.
void VnWipe(std::string& secret) noexcept;
void VnWipe(std::u16string& secret) noexcept;
