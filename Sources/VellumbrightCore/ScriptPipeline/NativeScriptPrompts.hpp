#pragma once
// Instructions and answer schemas of the language-model passes that write a chapter's script.
// Every member returns a fresh value; nothing here keeps state.
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptPrompts {

// A JSON-schema object of `properties` (name to schema): every property required, in ascending
// order, and no other property allowed, as structured answers demand.
Document object(const Document& properties);

// Instructions of the second pass, which enriches the direction of groups of takes.
const std::string& directionNotes();
// Instructions of the character-link pass; its answer follows linkSchema.
const std::string& characterLinks();
// The anatomy paragraph that ends directionNotes and stands in every default take prompt.
const std::string& anatomy();

// Instructions of the first pass. "subject" (exactly) splits by subject; every other mode splits
// at speakers and action beats. `maximum` is the longest take in seconds; `hints` is the user's
// take-splitting guidance, used whenever it is not empty.
std::string chapterScript(const std::string& splitMode, double maximum, const std::string& hints);

// The script plan: characters, objects and takes over numbered transcript words.
Document chapterSchema();
// The character-link answer; `shotIds` are the take ids it may name, in order.
Document linkSchema(const std::vector<std::string>& shotIds);
// The answer to a revision of chosen takes.
Document revisionSchema();

// A number as the prompts write it, the same in every locale: whole numbers without decimals,
// others in the shortest form that reads back the same.
std::string number(double value);

}  // namespace vb::NativeScriptPrompts
