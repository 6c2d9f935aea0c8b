// The configuration keys through which clients read and change single fields of the settings
// record (or the whole record as XML text), with the value forms they use.
#pragma once

#include "platform/VnHResult.h"
#include "server/settings/VnConfigData.h"

#include <cstdint>
#include <string>

class CVnConfigurationKeys {
public:
    static constexpr const char* kXmlConfigKey = "_xmlconfig";

    // S_OK with the value; S_FALSE and no value for a number wider than nine characters;
    // E_INVALIDARG for an unknown key; for "_xmlconfig" the document conversion's result.
    // Failures are logged under `method`.
    static HRESULT GetValue(const CConfigData& record, const std::string& key, std::string& value,
                            const char* method);
    // S_OK; E_INVALIDARG for an unknown key; for "_xmlconfig" the document conversion's result.
    static HRESULT SetValue(CConfigData& record, const std::string& key, const std::string& value,
                            const char* method);

    // Leading white space, an optional sign, then digits up to the first other character; no
    // digits give 0. Values beyond 32 bits saturate.
    static std::int32_t ParseDecimal(const std::string& text);
    // False when the decimal text would need more than nine characters.
    static bool FormatDecimal(std::int32_t number, std::string& text);
    static bool ParseBoolean(const std::string& text) { return text == "true"; }
    static const char* FormatBoolean(bool value) { return value ? "true" : "false"; }
};
