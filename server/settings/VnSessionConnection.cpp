/*
 * Builds a session's working copy from a stored record and lays the imported system settings over
 * it. The record is copied first, because both imports overwrite single fields of that copy and
 * leave the others as stored. The proxy import runs in two steps, a query that can fail and a
 * mapping that always succeeds, so a failed query changes nothing. The dial-up import follows in
 * either case and alone decides the result of PrepareConfigData.
 */
#include "server/settings/VnSessionConnection.h"

#include "platform/VnHostText.h"
#include "platform/VnLog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* kProxyMethod = "CVnSessionConnection::GetProxyDefault";

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// The pointer refers to the option's own text, so it holds only while that option lives unchanged;
// an unset option reads as empty text.
const char* OptionText(const std::optional<std::string>& option) { return option ? option->c_str() : ""; }

// Leading decimal digits (after an optional sign) as a number; none gives 0.
std::int32_t LeadingNumber(const std::string& text)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
        negative = text[pos++] == '-';
    // Capping after each digit keeps the next step within 64 bits however long the text is.
    // Reading ends at the first other character: "3128/" gives 3128, "99999999999" gives
    // 2147483647.
    std::int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = std::min<std::int64_t>(value * 10 + (text[pos] - '0'), INT32_MAX);
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

HRESULT CVnSessionConnection::PrepareConfigData(const CConfigData& config)
{
    m_WorkData = config;
    // The result is not passed on: when the desktop's settings can't be read, the proxy fields
    // copied from the record stay in force and the dial-up import still runs.
    if (m_WorkData.m_UseSystemProxy)
        GetProxyDefault();
    m_WorkData.m_UseSystemConnection = true;
    return GetRASDefault();
}

HRESULT CVnSessionConnection::GetProxyDefault()
{
    VnPerConnectionOptions options;
    int error = 0;
    if (!CVnSystemProxySettings::Query(options, error)) {
        LogMessage(VN_LOG_ERROR_CODE, kProxyMethod, "InternetQueryOption failed.", error);
        return E_FAIL;
    }
    return ApplyProxyOptions(options);
}

// Address, script and exclusions are taken over whatever the mode is, so a working copy with
// ProxyNone can still hold an address.
HRESULT CVnSessionConnection::ApplyProxyOptions(const VnPerConnectionOptions& options)
{
    const std::uint32_t flags = options.flags;
    LogMessage("Info about method [%s]. IE Settings [Proxy mode]: \n %s = %s;\n %s = %s;\n %s = %s;\n", kProxyMethod,
               "ProxyManual", TrueFalse(flags & PROXY_TYPE_PROXY), "ProxyScript",
               TrueFalse(flags & PROXY_TYPE_AUTO_PROXY_URL), "ProxyAuto", TrueFalse(flags & PROXY_TYPE_AUTO_DETECT));
    LogMessage("Info about method [%s]. IE Settings [Proxy Script]: %s", kProxyMethod,
               OptionText(options.autoConfigUrl));
    LogMessage("Info about method [%s]. IE Settings [Proxy Exclude]: %s", kProxyMethod, OptionText(options.bypass));
    LogMessage("Info about method [%s]. IE Settings [Proxy Address]: %s", kProxyMethod, OptionText(options.server));

    // A manual proxy wins over a script, a script over automatic detection.
    m_WorkData.m_ProxyMode = ProxyNone;
    if (flags & PROXY_TYPE_PROXY)
        m_WorkData.m_ProxyMode = ProxyManual;
    else if (flags & PROXY_TYPE_AUTO_PROXY_URL)
        m_WorkData.m_ProxyMode = ProxyScript;
    else if (flags & PROXY_TYPE_AUTO_DETECT)
        m_WorkData.m_ProxyMode = ProxyAuto;

    m_WorkData.m_ProxyScript = options.autoConfigUrl.value_or("");

    // "<local>" is not an entry of the list but the switch for local addresses; only its seven
    // characters go, the separators around it stay.
    m_WorkData.m_ProxyExclude = options.bypass.value_or("");
    // For "a;<local>;b" the switch becomes true and "a;;b" stays as the list.
    const auto local = m_WorkData.m_ProxyExclude.find("<local>");
    m_WorkData.m_ProxyNoLocal = local != std::string::npos;
    if (m_WorkData.m_ProxyNoLocal)
        m_WorkData.m_ProxyExclude.erase(local, 7);

    if (options.server) {
        m_WorkData.m_ProxyAddress = *options.server;
        // The bracketed form must be handled before the split at the first colon, which would cut
        // "[::1]:3128" down to "[".
        if (!m_WorkData.m_ProxyAddress.empty() &&
            m_WorkData.m_ProxyAddress.front() == '[') {  // "[::1]:3128": the port after the bracket
            auto [host, port] = VnSplitHostPort(m_WorkData.m_ProxyAddress);
            m_WorkData.m_ProxyAddress = std::move(host);
            if (!port.empty())
                m_WorkData.m_ProxyPort = LeadingNumber(port);
        } else if (const auto colon = m_WorkData.m_ProxyAddress.find(':'); colon != std::string::npos) {
            // The port is read before the address is cut, since afterwards nothing is left behind
            // the colon: "proxy:3128" gives 3128 and then "proxy".
            m_WorkData.m_ProxyPort = LeadingNumber(m_WorkData.m_ProxyAddress.substr(colon + 1));
            m_WorkData.m_ProxyAddress.erase(colon);
        }
    } else {
        // Without a server text, the address and port copied from the record must not survive the
        // import.
        m_WorkData.m_ProxyAddress.clear();
        m_WorkData.m_ProxyPort = 0;
    }

    LogMessage("Info about method [%s]. cdAWorkData structure [Proxy settings]: \n %s = %s;\n %s = %d;\n %s = %s;\n "
               "%s = %d;\n %s = %s;\n %s = %s;\n %s = %s;\n",
               kProxyMethod, "m_UseSystemProxy", TrueFalse(m_WorkData.m_UseSystemProxy),
               "m_ProxyMode (ProxyNone-0,ProxyAuto-1,ProxyManual-2,ProxyScript-3)", m_WorkData.m_ProxyMode,
               "m_ProxyAddress", m_WorkData.m_ProxyAddress.c_str(), "m_ProxyPort", m_WorkData.m_ProxyPort,
               "m_ProxyExclude", m_WorkData.m_ProxyExclude.c_str(), "m_ProxyNoLocal",
               TrueFalse(m_WorkData.m_ProxyNoLocal), "m_ProxyScript", m_WorkData.m_ProxyScript.c_str());
    return S_OK;
}
