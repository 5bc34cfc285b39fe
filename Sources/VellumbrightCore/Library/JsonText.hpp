#pragma once
// Compact JSON text of request bodies that carry media as long text.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vb {

// The same text as `value.dump()`, made in one buffer sized up front. Texts that need no escape
// (Base64 data addresses, most keys) are copied as they are instead of character by character.
// Throws what `dump()` throws for text that is not UTF-8.
std::string compactJson(const nlohmann::json& value);

}  // namespace vb
