#include "VellumbrightCore/CloudProviders/NativeHeyGen.hpp"

#include "VellumbrightCore/CloudProviders/HostedRenderServer.hpp"
#include "VellumbrightCore/Services/NativeRenderConfiguration.hpp"

namespace vb {

NativeRenderServer NativeHeyGen::server(int maxJobs) {
  return hostedRenderServer<NativeHeyGen>(base, maxJobs);
}

const std::vector<std::string>& NativeHeyGen::resolutions() {
  static const std::vector<std::string> list = {"480p", "768p", "1080p", "2k"};
  return list;
}

const std::map<std::string, double>& NativeHeyGen::perSecond() {
  static const std::map<std::string, double> table = {{"480p", 0.036}, {"768p", 0.036}, {"1080p", 0.108}, {"2k", 0.108}};
  return table;
}

const std::map<std::string, double>& NativeHeyGen::referencePerSecond() {
  static const std::map<std::string, double> table = {{"480p", 0.1}, {"768p", 0.1}, {"1080p", 0.3}, {"2k", 0.3}};
  return table;
}

double NativeHeyGen::rate(const std::string& resolution, bool reference) {
  const auto& table = reference ? referencePerSecond() : perSecond();
  if (auto found = table.find(resolution); found != table.end()) return found->second;
  if (auto found = table.find("768p"); found != table.end()) return found->second;
  return 0;
}

}  // namespace vb
