#pragma once
// Rented GPU servers cost money for their whole life, not only while they render. The account's
// charges are read per rented instance, and each instance gets one ledger entry for the time it
// did not spend rendering, settled against those charges when they are known.
#include <cstdint>
#include <map>
#include <vector>

namespace vb {

class NativeEngine;
class NativeVast;
struct VastRental;

// One charge line of the rental account. Instants are seconds since 1970.
struct VastCharge {
  std::int64_t instanceID = 0;
  double start = 0;
  double end = 0;
  double amount = 0;  // US dollars

  bool operator==(const VastCharge&) const = default;
};

// The instance charges booked from `from` to `to`, page after page, in the order of the replies.
// Rows that are not an instance's charge are passed over; a page token already asked for ends
// the reading. Throws the REST access's failures.
std::vector<VastCharge> charges(NativeVast& vast, double from, double to);

// Writes, for every rental with an instance id and a creation time, the entry
// "vast-instance-" + id for its time not spent rendering; with charges for the instance, the
// entry is settled and the instance's render entries are flagged reconciled. Returns the number
// of instances settled with charges; throws the store's failures.
std::int64_t reconcileVast(NativeEngine& engine, const std::vector<VastRental>& rentals,
                           const std::map<std::int64_t, double>& hourly, const std::vector<VastCharge>& charges);

}  // namespace vb
