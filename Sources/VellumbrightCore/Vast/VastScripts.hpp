#pragma once
// The two scripts a rented server runs, built into the program from Resources/Vast: the
// bootstrap that sets the bridge up once, and the inspect script that reports how far it got.
#include <string_view>

namespace vb {

struct VastScripts {
  // Bash; holds `credentialPlaceholder` once, replaced by the server's bridge credential before
  // upload.
  static std::string_view bootstrap();
  // Python 3, read from standard input; holds `tunnelDomainPlaceholder`, replaced by the
  // quick-tunnel domain written as a regular expression.
  static std::string_view inspect();

  static constexpr std::string_view credentialPlaceholder = "INCDLYXFNOZH_HHQLBK_EKJVRP_WNYHMF";
  static constexpr std::string_view tunnelDomainPlaceholder = "VELLUMBRIGHT_TUNNEL_DOMAIN_PATTERN";
};

}  // namespace vb
