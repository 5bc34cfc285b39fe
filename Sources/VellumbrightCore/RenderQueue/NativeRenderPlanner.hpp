#pragma once
// The render planner: which pictures a take's render sends, in which order and with which
// workflow, and how its prompt names them. Stateless; every operation reads only its arguments.
//
// Pictures travel as reference records: "id", "kind" ("character", "object", "style",
// "keyframe" or "stageLook"), "name", "file" (a media file name), perhaps "mime" and, on
// keyframes, "shotId". Missing or mistyped fields read as empty text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the plan holds records by value

#include "VellumbrightCore/Keyframes/NativeKeyframeRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderRecords.hpp"

namespace vb {

struct NativeRenderPlanner {
  // The pictures one render of a take sends, and how it renders.
  struct ReferencePlan {
    std::vector<Document> refs;  // picture N of the prompt is refs[N - 1]
    std::optional<Document> frame;         // the keyframe the job starts from
    std::optional<Document> primaryFrame;  // the opening keyframe sent among `refs` as the primary shot
    std::vector<Document> styles;          // chosen chapter styles; text-only when not among `refs`
    std::vector<Document> omitted;         // candidates left out of `refs`
    std::vector<Document> candidates;      // every picture considered before the limit
    std::vector<Document> selectable;      // the subject sheets a request may choose by id
    bool audio = false;                    // the take's recording drives the render
    std::string workflow;                  // "stage", "cast", "r2v", "av", "i2v" or "t2v"
    std::optional<Document> closing;
    std::optional<Document> opening;
  };

  // The one cloud model that takes every picture, without the picture or the cast limit.
  static constexpr const char* unlimitedModel = "dezezeriv/seedance-2-5-safari";

  // What planning many takes of one chapter shares, found in one walk over the chapter: where
  // each take sits, the takes' scenes, and each take's keyframe versions. Without one, every
  // call walks the whole chapter for its take. Passing one gives the same plans as passing none;
  // it refers to `chapter`, which must outlive it unchanged, and is ignored for another chapter.
  class ChapterIndex {
   public:
    explicit ChapterIndex(const Document& chapter);
    struct Data;
    const Data& data() const { return *data_; }

    // The position in "shots" of the first take with this id, or none.
    std::optional<std::int64_t> position(const std::string& takeID) const;
    // The scene of every entry of "shots" (NativeScenes::sceneIDs of the chapter).
    const std::vector<std::optional<std::string>>& sceneIDs() const;
    // The keyframe records whose "shotId" text is the take's id, in chapter order; they point
    // into the chapter.
    const std::vector<const Document*>& keyframes(const std::string& takeID) const;

   private:
    std::shared_ptr<const Data> data_;
  };

  // ---- The render plan ----

  // Opens every render prompt: the one body rule every renderer gets.
  static constexpr const char* anatomy =
      "HUMAN ANATOMY: Within the chosen visual style, depict coherent human proportions and anatomically plausible "
      "movement. Keep two arms and two legs per person, correctly attached joints, natural wrist and elbow bends, "
      "correctly oriented left and right hands, and five distinct fingers including a correctly placed thumb when "
      "visible. Maintain believable grips, contact, balance and occlusion throughout the shot. No extra, missing, "
      "fused or twisted limbs or fingers. Preserve stylization; do not force photorealism.";
  static constexpr const char* closingDirection =
      "FIRST AND LAST FRAMES: the video opens on the supplied opening keyframe and ends on the supplied closing "
      "keyframe. Move the action, characters and camera continuously from the opening composition to the closing "
      "composition within the take, and arrive at the closing frame exactly at the end.";
  static constexpr const char* silentSpeech =
      "Generate silent visual action. All people remain silent. No speech, lip sync, vocal reactions or music; the "
      "take\u2019s current processed voice-over will be added in editing.";

  // Everything one render job of the take is sent with, as the job stores it under "plan".
  // Throws NativeFailure with a sentence naming the take when it cannot be rendered as asked,
  // and what the reference planning, the prompt binding and the provider's checks throw. Reads
  // only its arguments: equal arguments give equal plans.
  static Document plan(const Document& chapter, const Document& take, const NativeRenderItem& item,
                       const NativeRenderOptions& options, const ChapterIndex* index = nullptr);

  // The longest take in seconds, as the user's locale writes it with the fewest digits that
  // read back ("15"; 12.5 is "12,5" in German). An empty locale is the user's.
  static std::string limitText(double seconds, const std::string& locale = {});

  // ---- Reference plan ----

  // The pictures a render of the take sends, in picture order. Throws NativeFailure when the
  // request names pictures that do not belong to the take, or the take cannot be rendered as
  // asked (too many characters for a recorded take, a recorded take with nothing to show; a
  // preview plans the latter as "av" instead).
  static ReferencePlan referencePlan(const Document& chapter, const Document& take, const NativeRenderItem& item,
                                     const NativeRenderOptions& options, bool preview,
                                     const ChapterIndex* index = nullptr);

  // At most `limit` records: characters, then objects, then everything else, each group in
  // input order.
  static std::vector<Document> prioritized(const std::vector<Document>& records, std::size_t limit);

  // "kind:id", else "kind:file", else "kind:".
  static std::string identity(const Document& record);

  // The chapter's style references ("references" of kind "style", in stored order) that apply
  // to a take with these style ids: all without a list, none with an empty list, all when the
  // list names none of them, else those the list names.
  static std::vector<Document> takeStyles(const Document& chapter, const std::optional<std::vector<std::string>>& ids);
  // The style ids a take's render asks for: the request's, else the take's stored list (its text
  // entries), else none.
  static std::optional<std::vector<std::string>> styleIDs(const Document& take, const NativeRenderItem& item);

  // The keyframe the take's render opens on, or none (none too when the request leaves the
  // keyframe out). A requested id must name the take's own opening frame (which for a chained
  // take is the previous take's closing frame) or a keyframe of the take; otherwise throws.
  static std::optional<Document> selectedKeyframe(const Document& chapter, const Document& take,
                                                  const NativeRenderItem& item, const ChapterIndex* index = nullptr);
  // The closing keyframe of a take framed with opening and closing keyframes, or none. A
  // requested id must name a keyframe of the take; otherwise throws.
  static std::optional<Document> closingKeyframe(const Document& chapter, const Document& take,
                                                 const NativeRenderItem& item, const ChapterIndex* index = nullptr);

  // True for a narrated take, a request without audio, or a prompt that asks for a silent picture.
  static bool isSilentRender(const Document& take, const NativeRenderItem& item);

  // The job's picture record: "id" (null when missing), "kind", "name", "file" and "mime" (the
  // record's own, else the type of its file name).
  static Document image(const Document& record);
  // The record of a picture left out of a job: "id", "kind" and "name".
  static Document omittedImage(const Document& record);
  // One keyframe-module reference per candidate, in order: its kind and name only.
  static std::vector<NativeKeyframes::Reference> candidateReferences(const std::vector<Document>& candidates);
  // Each picture of `refs`, in order, with the position of the first candidate of the same
  // identity and that candidate's reference; pictures that are no candidate are left out.
  static std::vector<NativeKeyframes::Prioritized> candidateLookup(const ReferencePlan& plan);

  // ---- Prompt binding ----

  // Capture groups of one match, group 0 the whole match; none for a group that took no part.
  using Groups = std::vector<std::optional<std::string>>;

  // One "<Picture N> is ..." line per picture, numbered from 1, joined by line breaks.
  static std::string bindingText(const std::vector<Document>& refs);

  // The stored prompt brought in line with the pictures a preview plan of the take sends: fresh
  // binding lines on top, old ones and the "PICTURE BINDINGS:" header removed, tags renumbered,
  // and tags of pictures no longer sent turned into the subject's name. Throws what
  // referencePlan throws.
  static std::string bindTakePrompt(const Document& chapter, const Document& take, const std::string& prompt,
                                    const NativeRenderItem& item, const NativeRenderOptions& options,
                                    const ChapterIndex* index = nullptr);

  // The prompt with the tags of its style lines pointing at the style pictures in `refs`, or,
  // for a style not sent, replaced by a text naming it (`selected`: the chosen style ids).
  static std::string bindStylePrompt(const Document& chapter, const std::string& prompt,
                                     const std::vector<Document>& refs, const std::vector<std::string>& selected);

  // The legend tying the coloured figures of the stage video (subject name to colour) to their
  // pictures; empty without a legend.
  static std::string stageLinks(const std::optional<std::map<std::string, std::string>>& legend,
                                const std::vector<Document>& refs);

  // The spoken-dialogue block of a "DIALOGUE" take's render prompt; empty for every other take.
  static std::string dialoguePrompt(const Document& take);

  // The run's switch when set, else the take's stored Boolean, else off (sound effects) or on
  // (leaving the linked scene subjects out).
  static bool wantsSoundEffects(const Document& take, const NativeRenderOptions& options);
  static bool suppressesLinkedSubjects(const Document& take, const NativeRenderOptions& options);

  // Every match of `pattern` (with ^ and $ at every line) in `text`; nothing when the pattern
  // does not compile.
  static std::vector<Groups> matches(const std::string& text, const std::string& pattern);
  // `text` with every match of `pattern` (compiled with `flags`, platform::Regex::Flags)
  // replaced by what `replacement` makes of its groups; unchanged when the pattern does not compile.
  static std::string replace(const std::string& text, const std::string& pattern, unsigned flags,
                             const std::function<std::string(const Groups&)>& replacement);

  // The sections that are not empty, in order.
  static std::vector<std::string> nonEmptySections(const std::vector<std::string>& sections);
  // The position of the first character picture named exactly `speaker`, or none.
  static std::optional<std::size_t> speakerPicture(const std::vector<Document>& refs, const std::string& speaker);

  // ---- Test seam ----

  // A stand-in for the reference planning and prompt binding above; an operation it leaves
  // empty (or every operation, while none is installed) is answered by the real planner. A
  // stand-in is not given the chapter index.
  struct Planner {
    std::function<ReferencePlan(const Document&, const Document&, const NativeRenderItem&, const NativeRenderOptions&,
                                bool)>
        referencePlan;
    std::function<std::string(const Document&, const Document&, const std::string&, const NativeRenderItem&,
                              const NativeRenderOptions&)>
        bindTakePrompt;
  };
  // Installs `planner` and returns the one it replaces; installing an empty one restores the
  // real planner.
  static Planner install(Planner planner);
};

}  // namespace vb
