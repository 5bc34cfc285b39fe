// The rental journal rentals.json in the manager's folder, read whole and written whole, and
// the folder itself, made owner-only.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/AtomicFile.hpp"
#include "VellumbrightCore/Vast/NativeVast.hpp"

namespace vb {

namespace {

constexpr const char* kJournal = "rentals.json";

std::string reason(int error) { return std::strerror(error); }

}  // namespace

void NativeVast::prepare() {
  std::error_code error;
  if (root_.has_parent_path()) std::filesystem::create_directories(root_.parent_path(), error);
  if (error) throw NativeFailure("Couldn't create the folder " + root_.parent_path().string() + ": " + error.message() + ".");
  // Made owner-only from the start; whatever umask applies can only narrow that.
  if (::mkdir(root_.c_str(), 0700) != 0) {
    const int failure = errno;
    if (failure != EEXIST || !std::filesystem::is_directory(root_, error))
      throw NativeFailure("Couldn't create the folder " + root_.string() + ": " + reason(failure) + ".");
  }
}

std::vector<VastRental> NativeVast::rentals() {
  auto turn = enter();
  const std::filesystem::path file = root_ / kJournal;
  // Only a journal that is not there reads as empty: one that can't be reached or read fails,
  // so an unreadable journal never lets a rental of unknown outcome be forgotten.
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) throw NativeFailure("Can't read the rental journal: " + error.message() + ".");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw NativeFailure("Can't read the rental journal: " + reason(errno) + ".");
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw NativeFailure("Can't read the rental journal: " + reason(errno) + ".");
  return rentalsFromJSON(text.str());
}

void NativeVast::saveRentals(const std::vector<VastRental>& rentals) {
  auto turn = enter();
  prepare();
  try {
    platform::writeFileAtomically(root_ / kJournal, rentalsJSON(rentals));
  } catch (const std::exception& error) {
    throw NativeFailure("Couldn't save the rental journal: " + std::string(error.what()) + ".");
  }
}

}  // namespace vb
