// Reads arbitrary text as a find plan; an accepted plan must hold what the
// checks promise, and its filter text must read back as one JSON object
// that writes to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codecs/json_document.h"
#include "codecs/json_writer.h"
#include "query_planner/find_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::query_planner::FindPlan;
  auto plan = FindPlan::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!plan) {
    if (plan.error().message().empty()) std::abort();
    return 0;
  }
  if (plan->limit == 0) std::abort();
  if (!plan->filter && !plan->connected) std::abort();
  if (plan->connected && (plan->connected->depth == 0 ||
                          (!plan->connected->from && !plan->connected->to)))
    std::abort();
  if (plan->filter) {
    auto doc = tavrin::codecs::JsonDocument::parse(*plan->filter);
    if (!doc || doc->kind(doc->root()) !=
                    tavrin::codecs::JsonDocument::Kind::kObject)
      std::abort();
    std::string again;
    tavrin::codecs::append_sorted_json(&again, *doc, doc->root());
    if (again != *plan->filter) std::abort();
  }
  return 0;
}
