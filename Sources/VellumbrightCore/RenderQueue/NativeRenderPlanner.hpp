#pragma once
// The render planner: which pictures a take's render sends and how its prompt names them.
// Stateless; every operation reads only its arguments.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the plan holds records by value

#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

struct NativeRenderPlanner {
  // The pictures one render of a take sends, and how it renders.
  struct ReferencePlan {
    std::vector<Document> refs;  // picture N of the prompt is refs[N - 1]
    std::optional<Document> frame;
    std::optional<Document> primaryFrame;
    std::vector<Document> styles;
    std::vector<Document> omitted;
    std::vector<Document> candidates;
    std::vector<Document> selectable;
    bool audio = false;
    std::string workflow;
    std::optional<Document> closing;
    std::optional<Document> opening;
  };

  // The chapter's style references ("references" of kind "style", in stored order) that apply
  // to a take with these style ids: all without a list, none with an empty list, all when the
  // list names none of them, else those the list names.
  static std::vector<Document> takeStyles(const Document& chapter, const std::optional<std::vector<std::string>>& ids);

  // The spoken-dialogue block of a "DIALOGUE" take's render prompt; empty for every other take.
  static std::string dialoguePrompt(const Document& take);

  // The pictures a render of the take sends, in picture order. Throws NativeFailure when the
  // request names pictures that do not belong to the take, or when no planner is installed.
  static ReferencePlan referencePlan(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                     const NativeRenderOptions& options, bool preview);

  // The prompt with its numbered picture bindings brought in line with the pictures the take's
  // render sends. Throws what referencePlan throws.
  static std::string bindTakePrompt(const Document& chapter, const Document& take, const std::string& prompt,
                                    const NativeRenderItem& item, const NativeRenderOptions& options);

  // The reference planning and prompt binding in use. Until one is installed, both operations
  // above refuse rather than guess at pictures or hand back an unbound prompt.
  struct Planner {
    std::function<ReferencePlan(const Document&, const Document&, const NativeRenderItem&, const NativeRenderOptions&,
                                bool)>
        referencePlan;
    std::function<std::string(const Document&, const Document&, const std::string&, const NativeRenderItem&,
                              const NativeRenderOptions&)>
        bindTakePrompt;
  };
  // Installs `planner` and returns the one it replaces.
  static Planner install(Planner planner);
};

}  // namespace vb
