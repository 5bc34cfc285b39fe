#include "VellumbrightCore/Billing/NativeBillingLedger.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "VellumbrightCore/Books/Books.hpp"
#include "VellumbrightCore/Library/DocumentFields.hpp"
#include "VellumbrightCore/Library/ChapterDocuments.hpp"
#include "VellumbrightCore/Library/NativeEngine.hpp"
#include "VellumbrightCore/Library/TakeWindows.hpp"
#include "VellumbrightCore/Services/NativeScriptRequest.hpp"

namespace vb {

namespace {

constexpr const char* kLedger = "native_billing";

}  // namespace

Document ledgerDocument(const NativeBillingEntry& entry) {
  Document document = entry;
  if (!document.is_object()) return Document::object();
  document["_id"] = std::move(document["id"]);
  document.erase("id");
  return document;
}

// Reads the stored document under the same rules as the entry's JSON form, taking its texts
// over instead of copying them: the whole ledger passes through here on every summary.
std::optional<NativeBillingEntry> ledgerEntry(Document document) {
  if (!document.is_object()) return std::nullopt;
  auto& members = document.get_ref<Document::object_t&>();
  bool readable = true;
  auto found = [&](const char* key) -> Document* {
    auto at = members.find(key);
    return at == members.end() ? nullptr : &at->second;
  };
  auto requiredText = [&](const char* key) -> std::string {
    Document* value = found(key);
    if (!value || !value->is_string()) {
      readable = false;
      return {};
    }
    return std::move(value->get_ref<std::string&>());
  };
  auto optionalText = [&](const char* key) -> std::optional<std::string> {
    Document* value = found(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      readable = false;
      return std::nullopt;
    }
    return std::move(value->get_ref<std::string&>());
  };
  try {
    // Texts are moved out of their members, which leaves the object's keys in place.
    const fields::Record record(document, "billing entry");
    NativeBillingEntry entry;
    entry.id = requiredText("_id");
    entry.at = record.number("at");
    entry.session = requiredText("session");
    entry.bookID = optionalText("bookID");
    entry.bookTitle = optionalText("bookTitle");
    entry.chapterID = optionalText("chapterID");
    entry.chapterTitle = optionalText("chapterTitle");
    entry.takeID = optionalText("takeID");
    entry.takeNumber = record.optionalInteger("takeNumber");
    entry.runID = optionalText("runID");
    Document* step = found("step");
    Document* location = found("location");
    if (!step || !location) return std::nullopt;
    entry.step = step->get<NativeCostStep>();
    entry.location = location->get<NativeDataLocation>();
    entry.provider = requiredText("provider");
    entry.model = requiredText("model");
    entry.units = record.number("units");
    entry.unit = requiredText("unit");
    entry.unitPrice = record.number("unitPrice");
    entry.estimatedUSD = record.number("estimatedUSD");
    entry.actualUSD = record.optionalNumber("actualUSD");
    entry.reconciled = record.flag("reconciled");
    entry.input = optionalText("input");
    entry.filmSeconds = record.optionalNumber("filmSeconds");
    entry.instanceID = record.optionalInteger("instanceID");
    entry.detail = optionalText("detail");
    if (!readable) return std::nullopt;
    return entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

NativeBillingLabels billingLabels(NativeEngine& engine, const std::string& chapterID) {
  auto lock = engine.serialise();
  NativeBillingLabels labels;
  Document head;
  try {
    std::vector<Document> found = engine.find("native_projects", {{"_id", chapterID}},
                                              Document{{"bookId", 1}, {"title", 1}, {"chapter", 1}});
    if (found.empty()) return labels;
    head = std::move(found.front());
  } catch (const std::exception&) {
    return labels;
  }

  std::vector<BookRow> books;
  try {
    books = bookRows(engine);
  } catch (const std::exception&) {
    books.clear();
  }
  const std::optional<std::string> bookId = fields::text(head, "bookId");
  const std::optional<std::string> title = fields::text(head, "title");
  const BookRow* chosen = nullptr;
  if (bookId) {
    for (const BookRow& row : books) {
      if (row.id == *bookId) {
        chosen = &row;
        break;
      }
    }
  }
  if (!chosen) {
    const std::string key = bookTitleKey(title.value_or(""));
    for (const BookRow& row : books) {
      if (bookTitleKey(row.title) == key) {
        chosen = &row;
        break;
      }
    }
  }
  if (chosen) {
    labels.bookID = chosen->id;
    labels.book = chosen->title;
  } else {
    labels.book = title;
  }
  labels.chapter = fields::text(head, "chapter");

  // The head keeps no recording; the chapter document does. A chapter that no longer loads
  // tells nothing about its input.
  try {
    const Document project = load(engine, chapterID).project;
    auto audio = project.find("audio");
    const bool recorded = audio != project.end() && audio->is_object() && fields::text(*audio, "file").has_value();
    labels.input = recorded ? "audio" : "text";
  } catch (const std::exception&) {
    labels.input.reset();
  }
  return labels;
}

std::optional<std::string> bookID(NativeEngine& engine, const std::string& chapterID) {
  return billingLabels(engine, chapterID).bookID;
}

void recordBilling(NativeEngine& engine, const NativeBillingEntry& entry) {
  NativeBillingLabelCache labels;
  recordBilling(engine, entry, labels);
}

void recordBilling(NativeEngine& engine, const NativeBillingEntry& entry, NativeBillingLabelCache& labels) {
  auto lock = engine.serialise();
  NativeBillingEntry complete = entry;
  if (complete.chapterID) {
    auto cached = labels.chapters.find(*complete.chapterID);
    if (cached == labels.chapters.end()) {
      cached = labels.chapters.emplace(*complete.chapterID, billingLabels(engine, *complete.chapterID)).first;
    }
    const NativeBillingLabels& chapter = cached->second;
    if (!complete.bookID) complete.bookID = chapter.bookID;
    if (!complete.bookTitle) complete.bookTitle = chapter.book;
    if (!complete.chapterTitle) complete.chapterTitle = chapter.chapter;
    if (!complete.input) complete.input = chapter.input;
    if (complete.takeID && !complete.takeNumber) {
      try {
        if (auto take = indexedTake(engine, *complete.chapterID, *complete.takeID)) complete.takeNumber = take->number;
      } catch (const std::exception&) {
        complete.takeNumber.reset();
      }
    }
  }
  engine.command({{"insert", kLedger}, {"documents", Document::array({ledgerDocument(complete)})}});
}

std::vector<NativeBillingEntry> billingEntries(NativeEngine& engine, const NativeBillingFilter& filter) {
  Document query = Document::object();
  if (filter.bookID) query["bookID"] = *filter.bookID;
  if (filter.chapterID) query["chapterID"] = *filter.chapterID;
  if (filter.session) query["session"] = *filter.session;
  if (filter.from) query["at"] = {{"$gte", *filter.from}};
  // Each document is decoded as it is read and dropped at once, so the ledger never sits in
  // memory twice. Entries gather in small blocks the allocator keeps reusing, and the list handed
  // back is made once at its final size: fresh memory is the dearest part of reading a large
  // ledger.
  std::deque<NativeBillingEntry> read;
  engine.each(kLedger, query, [&](Document& document) {
    std::optional<NativeBillingEntry> entry = ledgerEntry(std::move(document));
    if (!entry) return;
    if (filter.to && !(entry->at < *filter.to)) return;
    read.push_back(std::move(*entry));
  });
  std::vector<NativeBillingEntry> entries;
  entries.reserve(read.size());
  while (!read.empty()) {
    entries.push_back(std::move(read.front()));
    read.pop_front();
  }
  auto earlier = [](const NativeBillingEntry& a, const NativeBillingEntry& b) { return a.at < b.at; };
  // Entries are mostly stored in the order they happened; moving whole entries about is the
  // costly part of a sort, so an ordered ledger is left as it is.
  if (!std::is_sorted(entries.begin(), entries.end(), earlier)) {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return earlier(entries[a], entries[b]); });
    std::vector<NativeBillingEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
  }
  return entries;
}

NativeWritingRoute writingRoute(NativeEngine& engine, const std::string& chapterID,
                                const platform::UserDefaults* defaults) {
  const Document project = load(engine, chapterID).project;
  const NativeScriptSettings settings = NativeScriptSettings::from(project, std::nullopt, defaults);
  return {settings.model, settings.ollamaURL};
}

NativeRetryFactors retryFactors(NativeEngine& engine) {
  std::vector<NativeBillingEntry> entries = billingEntries(engine, NativeBillingFilter{});
  NativeRetryFactors factors;
  for (NativeCostStep step : {NativeCostStep::video, NativeCostStep::images, NativeCostStep::voices}) {
    std::set<std::string> takes;
    std::size_t count = 0;
    for (const NativeBillingEntry& entry : entries) {
      if (!entry.takeID || entry.step != step) continue;
      takes.insert(entry.chapterID.value_or("") + "|" + *entry.takeID);
      ++count;
    }
    if (takes.size() < 10) continue;
    factors.values[step] = std::max(1.0, static_cast<double>(count) / static_cast<double>(takes.size()));
  }
  return factors;
}

}  // namespace vb
