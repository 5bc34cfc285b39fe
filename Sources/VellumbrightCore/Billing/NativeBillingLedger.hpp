#pragma once
// The billing ledger: the library's record of money spent, one `native_billing` document per
// entry. Entries are completed with their book, chapter and take before they are stored, read
// back by filter oldest first, and teach how many billed attempts a take needs per step.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VellumbrightCore/Billing/NativeCostEstimator.hpp"
#include "VellumbrightCore/Billing/NativeCostRecords.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

namespace platform {
class UserDefaults;
}

// Which entries to read; an absent field does not restrict. Instants are seconds since 1970.
struct NativeBillingFilter {
  std::optional<std::string> bookID;
  std::optional<std::string> chapterID;
  std::optional<std::string> session;
  std::optional<double> from;  // `at` at or after it
  std::optional<double> to;    // `at` before it

  bool operator==(const NativeBillingFilter&) const = default;
};

// What a chapter tells about the charges made for it.
struct NativeBillingLabels {
  std::optional<std::string> bookID;
  std::optional<std::string> book;     // the book's title
  std::optional<std::string> chapter;  // the chapter's title
  std::optional<std::string> input;    // "audio" or "text"

  bool operator==(const NativeBillingLabels&) const = default;
};

// Labels already looked up, by chapter id, so a pass that records many entries reads each
// chapter once.
struct NativeBillingLabelCache {
  std::map<std::string, NativeBillingLabels> chapters;
};

// The script model and Ollama address a chapter's writing steps use.
struct NativeWritingRoute {
  std::string model;
  std::string ollamaURL;

  bool operator==(const NativeWritingRoute&) const = default;
};

// The stored form of an entry: its JSON with `id` kept as `_id`.
Document ledgerDocument(const NativeBillingEntry& entry);
// The entry a stored document holds, or none when it cannot be read (no `_id`, a missing or
// mistyped field, an unknown step or location).
std::optional<NativeBillingEntry> ledgerEntry(Document document);

// Completes the entry with its chapter's book, titles, input kind and take number where it has
// none, then inserts it. Store failures (a duplicate id among them) are thrown.
void recordBilling(NativeEngine& engine, const NativeBillingEntry& entry);
void recordBilling(NativeEngine& engine, const NativeBillingEntry& entry, NativeBillingLabelCache& labels);

// The readable entries that match, oldest first (equal times in the store's order).
std::vector<NativeBillingEntry> billingEntries(NativeEngine& engine, const NativeBillingFilter& filter);

// The chapter's labels; all absent when the chapter cannot be found. Never fails.
NativeBillingLabels billingLabels(NativeEngine& engine, const std::string& chapterID);
std::optional<std::string> bookID(NativeEngine& engine, const std::string& chapterID);

// Throws the chapter's load failure. Without `defaults` the Ollama address falls back to the
// standard preferences.
NativeWritingRoute writingRoute(NativeEngine& engine, const std::string& chapterID,
                                const platform::UserDefaults* defaults = nullptr);

// Billed attempts per take for video, images and voices, from steps with at least 10 takes.
NativeRetryFactors retryFactors(NativeEngine& engine);

}  // namespace vb
