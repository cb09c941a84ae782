// Reads arbitrary text as a find plan; an accepted plan must hold what the
// checks promise, and its filter text must read back as one JSON object
// that writes to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/json_document.h"
#include "codecs/json_writer.h"
#include "fuzz_check.h"
#include "query_planner/find_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrin::codecs::JsonDocument;
  using tavrin::query_planner::FindPlan;
  auto plan = FindPlan::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!plan) {
    FUZZ_CHECK(!plan.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(plan->limit >= 1);
  FUZZ_CHECK(plan->filter || plan->connected);
  if (plan->connected) {
    FUZZ_CHECK(plan->connected->depth >= 1);
    FUZZ_CHECK(plan->connected->from || plan->connected->to);
  }
  if (plan->filter) {
    auto doc = JsonDocument::parse(*plan->filter);
    FUZZ_CHECK(doc && doc->kind(doc->root()) == JsonDocument::Kind::kObject);
    FUZZ_CHECK(doc->child_count(doc->root()) > 0);
    std::string again;
    tavrin::codecs::append_sorted_json(&again, *doc, doc->root());
    FUZZ_CHECK(again == *plan->filter);
  }
  return 0;
}
