// Texts of the credential stores that only they read. The UTF-8/UTF-16 conversions and wiping of
// secrets are the base layer's (platform/VnText.h).
#pragma once

#include <string>

// The realm named by an authentication challenge ("Basic realm=\"Office\"" gives Office); empty
// when the challenge names none (NTLM, Negotiate).
std::string VnChallengeRealm(const std::string& challenge);
