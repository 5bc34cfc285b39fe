#pragma once
// The records of the DezeZeriv device sign-in: the stored tokens and one sign-in in progress.
// The operations are members of NativeDezeZeriv.
#include <optional>
#include <string>

#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {

// The tokens kept in the credential vault under `NativeDezeZeriv::account`, as one compact
// line of JSON.
struct NativeDezeZerivTokens {
  std::string clientID;  // given at registration; needed to refresh
  std::string access;    // never empty in a record made here
  std::optional<std::string> refresh;
  double expiresAt = 0;  // seconds since 1970
  std::string scope;     // space-separated

  bool operator==(const NativeDezeZerivTokens&) const = default;

  // {"clientID", "access", "refresh" (left out when none), "expiresAt", "scope"}; "" when it
  // cannot be written.
  std::string json() const;
  // None for no text, or one that is not such an object.
  static std::optional<NativeDezeZerivTokens> decode(const std::optional<std::string>& text);
};

// One device sign-in between its start and its end.
struct NativeDezeZerivSignIn {
  std::string code;     // the user code to show
  std::string link;     // the https page where the user approves
  double expiresAt = 0;  // when the device code expires, seconds since 1970
  double interval = 5;   // seconds between two polls, at least 5
  std::string deviceCode;
  std::string clientID;

  bool operator==(const NativeDezeZerivSignIn&) const = default;
};

}  // namespace vb
