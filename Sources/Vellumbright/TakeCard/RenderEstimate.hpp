#pragma once
// When a take's render should be ready, as its render badge says it: "· ready about 3:45 PM
// (in 15 min)".
#include <optional>
#include <string>

namespace vb::RenderEstimate {

// `completion` and `now` are seconds since 1970. The clock part is in `locale` and `timeZone`
// (empty: the user's), with the abbreviated date in front when the completion falls on another
// calendar day than `now`. No completion gives "· estimate after the first render finishes".
std::string estimate(std::optional<double> completion, double now, const std::string& locale = {},
                     const std::string& timeZone = {});

}  // namespace vb::RenderEstimate
