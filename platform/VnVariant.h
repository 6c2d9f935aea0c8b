// The automation value types shared by the server, its interfaces and the client library.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// VARIANT: the kinds the interfaces carry. std::monostate is VT_EMPTY.
using VnVariant = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, std::int64_t, double,
                               std::string>;

using VnBytes = std::vector<std::uint8_t>;  // one-dimensional safe array of VT_UI1
