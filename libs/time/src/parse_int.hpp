#pragma once
// The strict integer form of timecode and position texts: an optional sign, then one or more ASCII digits
// and nothing else; overflow fails.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorin::time::detail {

std::optional<std::int64_t> parse_i64(std::string_view s);

}  // namespace halvorin::time::detail
