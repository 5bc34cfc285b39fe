#pragma once
// The fixed texts and answer-schema pieces of a script revision request. They are sent to the
// model as they stand, so changing a word changes what the model is asked.
#include <string>
#include <vector>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb::NativeScriptPrompts {

// The take fields a full revision may change, in this order.
const std::vector<std::string>& revisionFields();
// The link fields a link scan answers.
const std::vector<std::string>& linkFields();

// Instructions of a full revision (script fields and prompt).
const std::string& fullRevisionInstructions();
// Instructions of a prompt-only revision; the rewrite rules follow them directly.
const std::string& promptOnlyInstructions();
const std::string& promptOnlyRewriteRules();
// Appended last for chapters written as scripts; begins with a blank.
const std::string& scriptDirectionSentence();
// Sent with prompt-only requests as "contextInstructions".
const std::string& contextNote();

// The answer of a prompt-only revision: "takes", each exactly "shotId", "videoPrompt" and
// "reason", all text.
Document promptOnlySchema();

// `schema` with "silentCharacters" and "objectNames" (lists of text, limited to the given names
// when there are any) added to, and required of, every answered take. A schema without
// properties.takes.items.properties comes back unchanged.
Document withLinkFields(const Document& schema, const std::vector<std::string>& characters,
                        const std::vector<std::string>& objects);

// What the instructions gain for a link scan (`scan`) and for subjects every take must show;
// empty when neither applies. Begins with a blank otherwise.
std::string linkInstructions(bool scan, const std::vector<std::string>& characters,
                             const std::vector<std::string>& objects);

}  // namespace vb::NativeScriptPrompts
