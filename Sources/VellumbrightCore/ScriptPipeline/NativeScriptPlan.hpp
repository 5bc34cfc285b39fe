#pragma once
// The script plan's shared reading rules. The plan is the document of characters, objects and
// takes over numbered transcript words that a language model writes for a chapter; the plan's
// operations (transcript words, scene links, take prompts, validation, takes from word ranges)
// each have a header of their own in this folder and all live in this namespace.
#include <string>
#include <string_view>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptPlan {

// A value as messages quote it: compact JSON (strings in quotes, slashes as they are), "null"
// for an absent value or one that cannot be written.
std::string jsonForm(const Document* value);

// The white space and line breaks a trim removes, then empty?
bool isBlank(std::string_view text);

}  // namespace vb::NativeScriptPlan
