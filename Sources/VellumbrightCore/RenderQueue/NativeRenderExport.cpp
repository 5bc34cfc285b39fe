#include "VellumbrightCore/RenderQueue/NativeRenderExport.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Text.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/MediaReferences.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderEnqueue.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderPlanner.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"
#include "VellumbrightCore/StagePlan/NativeStageVideos.hpp"

namespace vb {

namespace {

constexpr std::size_t nameLimit = 120;
constexpr const char* dash = " \u2013 ";

// One export at a time per engine: an export lets go of the engine while it copies, and a
// second one must not interleave its folders with the first.
struct ExportState {
  std::mutex running;
  std::atomic<int> waiting{0};
};

struct FileCopy {
  std::filesystem::path source;
  std::string name;
};

// A planned take with every source resolved: what the write phase puts in its folder.
struct PlannedTake {
  std::string folderName;
  Document plan;
  std::vector<FileCopy> copies;
};

// Resolves sources for one take folder and names their copies. Runs under the engine's lock,
// so a missing media file ends the export before anything is written.
class TakeFiles {
 public:
  TakeFiles(const ChapterMedia& media, bool browser, std::vector<FileCopy>& copies)
      : media_(media), browser_(browser), copies_(copies) {}

  std::optional<std::string> add(const std::optional<std::string>& source, const std::string& label,
                                 bool stageVideo = false) {
    if (!source || source->empty()) return std::nullopt;
    if (browser_)
      if (auto copied = recorded_.find(*source); copied != recorded_.end()) return copied->second;
    std::filesystem::path file;
    if (source->front() == '/') {
      // A chapter never names files outside its media folder; only the stage preview, which
      // render planning takes from the stage reference, may live elsewhere.
      std::error_code error;
      if (!stageVideo || !std::filesystem::is_regular_file(std::filesystem::symlink_status(*source, error)))
        return std::nullopt;
      file = *source;
    } else {
      file = media_.url(*source);
    }
    const std::string extension = std::filesystem::path(*source).extension().string();
    std::string name = NativeRenderExport::safeName(label) + extension;
    copies_.push_back({file, name});
    recorded_[*source] = name;
    return name;
  }

 private:
  const ChapterMedia& media_;
  bool browser_;
  std::vector<FileCopy>& copies_;
  std::map<std::string, std::string, std::less<>> recorded_;
};

void setFile(Document& record, const std::optional<std::string>& name) {
  if (name)
    record["file"] = *name;
  else
    record.erase("file");
}

std::string pictureLabel(std::size_t n, const Document& record) {
  std::string label = fmt::format("Picture {}", n);
  for (const char* key : {"kind", "name"})
    if (auto value = fields::text(record, key); value && !value->empty()) label += dash + *value;
  return label;
}

std::string exportFolderName(const Document& chapter) {
  std::vector<std::string> parts;
  for (const char* key : {"title", "chapter"})
    if (auto value = fields::text(chapter, key); value && !value->empty()) parts.push_back(*value);
  if (parts.empty()) return "Vellumbright export";
  return NativeRenderExport::safeName(fmt::format("{}", fmt::join(parts, dash)));
}

PlannedTake resolveTake(const Document& take, Document plan, const ChapterMedia& media) {
  PlannedTake planned;
  std::string folder = fmt::format("Take {:03}", static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0)));
  if (auto title = fields::text(take, "title"); title && !title->empty()) folder += dash + *title;
  planned.folderName = NativeRenderExport::safeName(folder);

  const bool browser = NativeDezeZerivBrowser::uses(plan);
  TakeFiles files(media, browser, planned.copies);
  std::vector<Document> pictures;
  if (browser) {
    pictures = NativeDezeZerivBrowser::images(plan);
  } else {
    for (const auto& record : fields::listOf(plan, "references")) pictures.push_back(record);
  }
  Document references = Document::array();
  for (std::size_t n = 1; n <= pictures.size(); ++n) {
    Document record = pictures[n - 1];
    const auto name = files.add(fields::text(record, "file"), pictureLabel(n, record));
    if (record.is_object()) {
      setFile(record, name);
      record["token"] = browser ? fmt::format("@Image {}", n) : fmt::format("<Picture {}>", n);
    }
    references.push_back(std::move(record));
  }
  plan["references"] = std::move(references);

  for (auto [key, label] : {std::pair{"keyframe", "Opening keyframe"}, std::pair{"openingKeyframe", "Opening keyframe"},
                            std::pair{"endKeyframe", "Closing keyframe"}}) {
    auto found = plan.find(key);
    if (found == plan.end() || !found->is_object()) continue;
    setFile(*found, files.add(fields::text(*found, "file"), label));
  }
  if (auto video = fields::text(plan, "video")) {
    if (auto name = files.add(video, "Stage video", true))
      plan["video"] = *name;
    else
      plan.erase("video");
  }
  std::optional<std::string> clip;
  if (auto source = fields::text(plan, "sourceClip"); source && !source->empty()) clip = files.add(source, "Take audio");
  if (clip)
    plan["sourceClip"] = *clip;
  else
    plan.erase("sourceClip");
  if (!plan.contains("seed")) plan["seed"] = nullptr;
  planned.plan = std::move(plan);
  return planned;
}

}  // namespace

namespace NativeRenderExport {

std::string safeName(std::string_view title) {
  std::string replaced;
  replaced.reserve(title.size());
  for (char c : title) replaced.push_back(c == '/' || c == ':' || c == '\\' || c == '\0' ? '-' : c);
  const std::string name = platform::Text::trimmed(replaced);
  return platform::Text::graphemePrefix(name.starts_with('.') ? "_" + name : name, nameLimit);
}

std::filesystem::path uniqueFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return folder;
  for (int n = 2;; ++n) {
    auto candidate = folder.parent_path() / fmt::format("{} ({})", folder.filename().string(), n);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
  }
}

int waiting(NativeEngine& engine) { return engine.state<ExportState>().waiting.load(); }

}  // namespace NativeRenderExport

NativeRenderExportResult exportRenders(NativeEngine& engine, const std::string& chapterID,
                                       const std::vector<NativeRenderItem>& requested,
                                       const NativeRenderOptions& requestedOptions, const std::string& requestedTarget,
                                       const NativeRenderConfiguration& configuration, const std::filesystem::path& to,
                                       const NativeRenderExport::CopyStep& copy) {
  // The export lock comes before the engine's, so an export waiting here holds nothing the
  // running one needs.
  ExportState& state = engine.state<ExportState>();
  ++state.waiting;
  std::unique_lock running(state.running);
  --state.waiting;

  NativeRenderExportResult result;
  std::vector<PlannedTake> planned;
  std::string target;
  NativeRenderOptions options;
  auto guard = engine.serialise();
  {
    target = requestedTarget.empty() ? configuration.active : requestedTarget;
    options = targetOptions(requestedOptions, target);
    const std::vector<NativeRenderItem> items = withStageVideos(engine, chapterID, requested, options);
    const LoadedChapter chapter = load(engine, chapterID);
    std::map<std::string, const Document*, std::less<>> takes;
    for (const auto& take : fields::listOf(chapter.project, "shots"))
      if (const std::string* id = fields::textRef(take, "id")) takes.emplace(*id, &take);

    const NativeRenderPlanner::ChapterIndex index(chapter.project);
    const ChapterMedia media(engine, chapterID);
    for (const auto& item : items) {
      auto found = takes.find(item.takeID);
      if (found == takes.end()) continue;
      const Document& take = *found->second;
      Document plan;
      try {
        plan = NativeRenderPlanner::plan(chapter.project, take, item, options, &index);
      } catch (const NativeFailure& refused) {
        result.skipped.push_back(
            refused.message.starts_with("Take ")
                ? refused.message
                : fmt::format("Take {}: {}", static_cast<std::int64_t>(fields::wholeNumber(take, "number").value_or(0)),
                              refused.message));
        continue;
      }
      planned.push_back(resolveTake(take, std::move(plan), media));
    }
    result.folder = to / exportFolderName(chapter.project);
    const std::string chapterName = fields::text(chapter.project, "chapter").value_or("");
    const std::string book = fields::text(chapter.project, "title").value_or("");
    for (auto& take : planned) {
      const std::string workflow = fields::text(take.plan, "workflow").value_or("");
      take.plan["exportedFor"] = {{"target", target},
                                   {"model", options.cloudModel ? *options.cloudModel : "Comfy bridge \u00b7 " + workflow},
                                   {"chapter", chapterName},
                                   {"book", book}};
    }
  }
  if (guard.owns_lock()) guard.unlock();

  std::filesystem::create_directories(result.folder);
  for (auto& take : planned) {
    const auto folder = NativeRenderExport::uniqueFolder(result.folder / take.folderName);
    std::filesystem::create_directories(folder);
    for (const auto& file : take.copies) {
      if (copy)
        copy(file.source, folder / file.name);
      else
        platform::copyFileWithoutReplacing(file.source, folder / file.name);
    }
    Document& plan = take.plan;
    plan["exportedFor"]["exportedAt"] = platform::Clock::iso8601(engine.now());
    platform::writeFileWithoutReplacing(folder / "Prompt.txt", fields::text(plan, "prompt").value_or(""));
    platform::writeFileWithoutReplacing(folder / "Render plan.json",
                                        plan.dump(2, ' ', false, Document::error_handler_t::replace) + "\n");
    result.folders.push_back(folder);
  }
  return result;
}

}  // namespace vb
