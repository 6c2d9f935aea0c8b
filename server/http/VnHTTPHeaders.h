// An ordered list of header fields (and, for a response, its status line) that is also an
// enumerator of "name: value" texts.
#pragma once

#include "server/idl/VnInterfaces.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CVnHTTPHeaders : public IVnEnumVARIANT {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces fields and status line from a raw response header block; E_FAIL for no block.
    HRESULT InitHeaders(const char* block);
    // 0 when a field was appended, replaced or removed; 1 when nothing changed.
    int SetHeader(const std::string& name, const std::string& value);
    // Removes every field of that name, regardless of case; the number removed.
    std::size_t RemoveHeader(const std::string& name);
    // 0 and the value of the first field whose name matches regardless of case; 1 when none does.
    int GetHeaderValue(const std::string& name, std::string& value) const;
    HRESULT GetResultCode(std::int32_t& code) const;
    // 1 when there is no status line, else 0.
    int GetStatusLine(std::string& line) const;
    // "name: value" CR LF for each field, then one more CR LF.
    std::string GetHeaderBlock() const;
    std::vector<Field> Fields() const;

    HRESULT Next(std::uint32_t celt, std::vector<VnVariant>& items) override;
    HRESULT Skip(std::uint32_t celt) override;
    HRESULT Reset() override;
    HRESULT Clone(std::shared_ptr<IVnEnumVARIANT>& copy) override;

private:
    mutable std::mutex m_lock;  // clients may enumerate while the request changes the list
    std::vector<Field> m_fields;
    std::size_t m_position = 0;
    std::string m_statusLine;
};
