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

namespace fields {

// Documents are read leniently: a key that is missing, or whose value has another type, counts
// as absent.
const Document* find(const Document& record, std::string_view key);
// The text under `key`, or empty.
std::string text(const Document& record, std::string_view key);
// True when the text under `key` is `expected`.
bool textIs(const Document& record, std::string_view key, std::string_view expected);
// True for an array whose every element is an object.
bool isEntryList(const Document* value);
// The white space and line breaks a trim removes, then empty?
bool isBlank(std::string_view text);

}  // namespace fields

}  // namespace vb::NativeScriptPlan
