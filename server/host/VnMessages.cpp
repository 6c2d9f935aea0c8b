/*
 * Puts one string into a fixed message text and prints the result. The inserted string is plain
 * data: a percent sign in it stays as it is.
 */
#include "server/host/VnMessages.h"

#include <cstdio>
#include <cstring>
#include <string_view>

std::string VnFormatText(const char* text, const std::string& insert)
{
    const std::string_view view(text);
    // The first hit ends the search; a text without a placeholder comes back unchanged.
    for (const std::string_view placeholder : {std::string_view("%s"), std::string_view("%lu")}) {
        const std::size_t at = view.find(placeholder);
        if (at != std::string_view::npos)
            return std::string(view.substr(0, at)) + insert + std::string(view.substr(at + placeholder.size()));
    }
    return std::string(view);
}

std::string VnMessageBoxText(const std::string& message) { return VnFormatText(VN_IDS_FRAME, message); }

std::string VnUsageText(const std::string& error)
{
    return VnFormatText(VN_IDS_USAGE, error.empty() ? std::string() : VnFormatText(VN_IDS_ERROR, error));
}

std::string VnSystemErrorText(HRESULT hr)
{
    // Unsigned, so a failure prints as a positive number: 0x80004004 gives "Unknown system error -
    // 2147500036."
    const auto bits = static_cast<std::uint32_t>(hr);
    // Failures of the operating system travel as facility 7 with the errno in the low word.
    if ((bits & 0xFFFF0000u) == 0x80070000u && (bits & 0xFFFFu) != 0)
        return std::strerror(static_cast<int>(bits & 0xFFFFu));
    return VnFormatText(VN_IDS_UNKNOWN_SYSTEM_ERROR, std::to_string(bits));
}

void VnShowMessage(const std::string& message, bool isError)
{
    // The frame text ends with the message, so the message's own last character decides whether a
    // line break is missing.
    const std::string text = VnMessageBoxText(message) + (message.ends_with('\n') ? "" : "\n");
    std::FILE* out = isError ? stderr : stdout;
    std::fputs(text.c_str(), out);
    std::fflush(out);
}
