// An engine driven with JSON texts, as the binding drives it with values.
#pragma once

#include <memory>
#include <string>

#include "aggregation/engine/aggregation_engine.h"
#include "aggregation_test_util.h"

namespace tavrin::testing {}

namespace tavrin::aggregation::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

class EngineDriver {
 public:
  EngineDriver() : clock_(std::make_shared<ManualClock>()), engine_(clock_) {}

  AggregationEngine& engine() { return engine_; }
  ManualClock& clock() { return *clock_; }

  // incrementalUpdate with JSON texts for the entity and previous entity.
  Result<std::string> update(const std::string& name, const char* entity,
                             const char* op, const char* previous = nullptr) {
    auto def = engine_.definition(name);
    if (!def) return def.error();
    Json e(entity);
    EntityProjection p, q;
    project_entity(e.view(), **def, &p);
    std::unique_ptr<Json> prev;
    if (previous) {
      prev = std::make_unique<Json>(previous);
      project_entity(prev->view(), **def, &q);
    }
    return engine_.incremental_update(name, p, op, previous ? &q : nullptr);
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  AggregationEngine engine_;
};

}  // namespace tavrin::aggregation::testing
