/*
 * Reads or changes one field of a settings record by its text key, using a constant table that
 * ties each key to a member pointer and a value form. Both directions first divert the
 * whole-record XML key to a temporary document manager, then look the key up and switch on its
 * form. Nothing is kept between calls and nothing is locked, so the record's owner must serialise
 * access.
 */
#include "server/settings/VnConfigurationKeys.h"

#include "platform/VnLog.h"
#include "server/settings/VnConduvaXMLConfigManager.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace {

enum class ValueForm { Boolean, Number, Text };

// Exactly one of the three member pointers is set, the one matching the form. The switches
// dereference by form alone, so a mismatched row would go through a null member pointer; the
// builders below keep the two in step.
struct KeyEntry {
    const char* key;
    ValueForm form;
    bool CConfigData::*boolean;
    std::int32_t CConfigData::*number;
    std::string CConfigData::*text;
};

constexpr KeyEntry Boolean(const char* key, bool CConfigData::*field)
{
    return {key, ValueForm::Boolean, field, nullptr, nullptr};
}
constexpr KeyEntry Number(const char* key, std::int32_t CConfigData::*field)
{
    return {key, ValueForm::Number, nullptr, field, nullptr};
}
constexpr KeyEntry Text(const char* key, std::string CConfigData::*field)
{
    return {key, ValueForm::Text, nullptr, nullptr, field};
}

// m_SessionFlags has no row, so its name gets E_INVALIDARG like any other unknown key.
const KeyEntry kKeys[] = {
    Boolean("proxy/useSystemProxy", &CConfigData::m_UseSystemProxy),
    Number("proxy/mode", &CConfigData::m_ProxyMode),
    Text("proxy/address", &CConfigData::m_ProxyAddress),
    Number("proxy/port", &CConfigData::m_ProxyPort),
    Text("proxy/exclude", &CConfigData::m_ProxyExclude),
    Boolean("proxy/noLocal", &CConfigData::m_ProxyNoLocal),
    Text("proxy/script", &CConfigData::m_ProxyScript),
    Boolean("dialup/useSystemConnection", &CConfigData::m_UseSystemConnection),
    Number("dialup/mode", &CConfigData::m_DialMode),
    Text("dialup/dialConnectionName", &CConfigData::m_DefaultConnection),
};

// Matches the whole key, case included. The result points into the constant table and stays valid.
const KeyEntry* FindKey(const std::string& key)
{
    for (const KeyEntry& entry : kKeys)
        if (key == entry.key)
            return &entry;
    return nullptr;
}

HRESULT UnknownKey(const char* method)
{
    LogMessage(VN_LOG_ERROR, method, "Unknown configuration parameter");
    return E_INVALIDARG;
}

}  // namespace

std::int32_t CVnConfigurationKeys::ParseDecimal(const std::string& text)
{
    std::size_t at = 0;
    // The cast matters because isspace is undefined for negative values, which UTF-8 bytes above
    // 127 become where char is signed.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // The limit is 2147483648, the magnitude of the lowest 32-bit value. Clamping after each digit
    // keeps the 64-bit product from overflowing on long input; a positive result then drops to
    // 2147483647.
    constexpr std::int64_t kLimit = std::int64_t {std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        magnitude = std::min<std::int64_t>(magnitude * 10 + (text[at] - '0'), kLimit);
    const std::int64_t value = negative ? -magnitude : std::min<std::int64_t>(magnitude, kLimit - 1);
    return static_cast<std::int32_t>(value);
}

bool CVnConfigurationKeys::FormatDecimal(std::int32_t number, std::string& text)
{
    std::string digits = std::to_string(number);
    // The minus sign counts: -12345678 fits, -123456789 does not. On failure the caller's text is
    // left unchanged.
    if (digits.size() > 9)
        return false;
    text = std::move(digits);
    return true;
}

HRESULT CVnConfigurationKeys::GetValue(const CConfigData& record, const std::string& key, std::string& value,
                                       const char* method)
{
    if (key == kXmlConfigKey) {
        CVnConduvaXMLConfigManager manager;
        return manager.ConfigDataToXML(record, value);
    }
    const KeyEntry* entry = FindKey(key);
    if (!entry)
        return UnknownKey(method);
    switch (entry->form) {
    case ValueForm::Boolean:
        value = FormatBoolean(record.*entry->boolean);
        return S_OK;
    case ValueForm::Number:
        if (!FormatDecimal(record.*entry->number, value)) {
            value.clear();
            LogMessage(VN_LOG_ERROR, method, "Can not convert integer value");
            return S_FALSE;
        }
        return S_OK;
    case ValueForm::Text:
        value = record.*entry->text;
        return S_OK;
    }
    return E_UNEXPECTED;
}

HRESULT CVnConfigurationKeys::SetValue(CConfigData& record, const std::string& key, const std::string& value,
                                       const char* method)
{
    if (key == kXmlConfigKey) {
        // A new manager holds no document, so the text is parsed. Passing c_str() ends it at the
        // first null byte.
        CVnConduvaXMLConfigManager manager;
        return manager.XMLToConfigData(value.c_str(), record);
    }
    const KeyEntry* entry = FindKey(key);
    if (!entry)
        return UnknownKey(method);
    switch (entry->form) {
    case ValueForm::Boolean:
        // Anything but exactly "true" stores false, including "True" and "1", and still returns
        // S_OK.
        record.*entry->boolean = ParseBoolean(value);
        break;
    case ValueForm::Number:
        record.*entry->number = ParseDecimal(value);
        break;
    case ValueForm::Text:
        record.*entry->text = value;
        break;
    }
    return S_OK;
}
