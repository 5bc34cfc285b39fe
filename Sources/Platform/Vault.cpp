/*
 * Reads, writes, lists and deletes secrets through libsecret's blocking calls, so the calling
 * thread waits for the Secret Service. Each operation builds an attribute table as its query and
 * hands it to libsecret with the shared schema. A reported GError goes through fail(), which turns
 * it into a VaultError; the absence of an item is an ordinary result, not an error.
 */
#include "Platform/Vault.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace vb::platform {

namespace {

// Items are matched on their attributes only, so items written by other tools (secret-tool,
// older builds) under the same service and account are found too.
const SecretSchema* schema() {
  // Static because callers receive a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema value = {
      "com.vellumbright.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Table = std::unique_ptr<GHashTable, TableDeleter>;

// A null account leaves that attribute out, which widens the match to every item of the service.
// The table frees its keys and values with g_free, so both must be g_strdup copies, never
// literals.
Table attributes(const std::string& service, const std::string* account) {
  Table table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
  if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account->c_str()));
  return table;
}

// Copies the code and message before freeing the error, since both live inside it. The caller's
// Table is released as the exception unwinds.
[[noreturn]] void fail(GError* error) {
  int code = error->code;
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  throw VaultError(code, "Secret Service: " + text);
}

}  // namespace

std::optional<std::string> Vault::lookup(const std::string& service, const std::string& account) {
  Table query = attributes(service, &account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookupv_sync(schema(), query.get(), nullptr, &error);
  if (error) fail(error);
  // Null without an error means that no item matched.
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

void Vault::store(const std::string& service, const std::string& account, const std::string& label,
                  const std::string& secret) {
  Table query = attributes(service, &account);
  GError* error = nullptr;
  gboolean stored = secret_password_storev_sync(schema(), query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                secret.c_str(), nullptr, &error);
  if (error) fail(error);
  // A refusal without a GError has no code to pass on, so it is reported with status 0.
  if (!stored) throw VaultError(0, "Secret Service: the item was not stored");
}

namespace {
std::vector<std::string> searchAccounts(const std::string& service, const std::string* account, bool all) {
  Table query = attributes(service, account);
  GError* error = nullptr;
  // SECRET_SEARCH_NONE stops at one match, which is enough for exists(). Neither choice asks to
  // load secrets or to unlock, so listing accounts reads attributes only.
  GList* items = secret_password_searchv_sync(schema(), query.get(), all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE,
                                              nullptr, &error);
  if (error) fail(error);
  std::vector<std::string> found;
  for (GList* item = items; item; item = item->next) {
    GHashTable* itemAttributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
    if (!itemAttributes) continue;
    auto* name = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"));
    // An item without an account attribute still counts and appears as an empty string.
    found.emplace_back(name ? name : "");
    g_hash_table_unref(itemAttributes);
  }
  // The caller owns both the list and a reference to each item, so both are released here.
  g_list_free_full(items, g_object_unref);
  return found;
}
}  // namespace

bool Vault::exists(const std::string& service, const std::string& account) {
  return !searchAccounts(service, &account, false).empty();
}

// One entry per item without removing duplicates: an account repeats when several items of the
// service carry it.
std::vector<std::string> Vault::accounts(const std::string& service) { return searchAccounts(service, nullptr, true); }

bool Vault::remove(const std::string& service, const std::string& account) {
  Table query = attributes(service, &account);
  GError* error = nullptr;
  gboolean removed = secret_password_clearv_sync(schema(), query.get(), nullptr, &error);
  if (error) fail(error);
  return removed;
}

}  // namespace vb::platform
