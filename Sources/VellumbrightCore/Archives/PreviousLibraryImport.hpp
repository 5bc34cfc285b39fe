#pragma once
// The one-time import of a library kept by the earlier MongoDB-based version into a new, empty
// SQLite library.
#include <cstdint>
#include <functional>
#include <string>

#include "VellumbrightCore/Library/NativeFailure.hpp"

namespace vb {

class NativeEngine;

// Sends one database command (JSON text) to the previous library and returns its reply
// document (an empty object for a reply that is not an object).
using PreviousLibraryCommand = std::function<Document(const std::string& command)>;

// Copies the eight library collections of the previous library at `uri` (a "mongodb://" address
// of this computer: 127.0.0.1, localhost or [::1], with an optional port and credentials) into
// this library in one transaction, while holding the previous library's writer lease, and
// returns the number of chapters now in the library. Needs the writer lease and an empty library.
// `legacy` stands in for the server; left empty, a MongoDB client is opened for `uri`. The
// address never appears in an error text, as it may hold a password. Holds the engine's lock
// throughout, so no other engine operation runs meanwhile.
std::int64_t importPreviousMacLibrary(NativeEngine& engine, const std::string& uri, PreviousLibraryCommand legacy = {});

// True for an address of one local host, as the import accepts it.
bool isLocalMongoAddress(const std::string& uri);

}  // namespace vb
