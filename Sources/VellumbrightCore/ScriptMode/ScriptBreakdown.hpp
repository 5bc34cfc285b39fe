#pragma once
// The script breakdown: before a script chapter's takes are planned, its script model reads the
// script one section at a time and names its characters, objects, per-line direction, scenes
// and style. Each finished section is saved with the count of finished sections, so a stopped
// run resumes at the first unfinished one.
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/ScriptPipeline/ScriptDriver.hpp"

namespace vb::NativeScriptMode {

// The JSON schema of one section's answer; built afresh on each use.
Document breakdownSchema();
// The instructions of every breakdown request.
const std::string& breakdownInstructions();

// How a character and an object of the chapter are described to the script model: {"name",
// "description", "voice"} and {"name", "description"}, each as stored, empty text when missing.
Document characterSummary(const Document& character);
Document objectSummary(const Document& object);

// Breaks the run's chapter down, section by section from "scriptMode.sectionsDone", saving after
// every section, then merges the style into the chapter's visual direction and marks the chapter
// broken down. Returns at once when the chapter needs no breakdown. Server errors are tried again
// through the run's wait. Fails with "This script chapter has no script or dialog." before any
// request when there is no script text or no cue, with the model's failures, or when stopped.
void runScriptBreakdown(ScriptRun& run);

}  // namespace vb::NativeScriptMode
