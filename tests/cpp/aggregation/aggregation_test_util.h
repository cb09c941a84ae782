// Helpers of the aggregation unit tests: JSON values from text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "aggregation/view/json_view.h"
#include "codecs/json_document.h"

namespace tavrin::testing {}

namespace tavrin::aggregation::testing {
// The shared test helpers (TempDir, CrashChild, ...) stay reachable as
// testing::X from this subsystem's namespace.
using namespace ::tavrin::testing;

// A parsed JSON text that outlives its views.
class Json {
 public:
  explicit Json(std::string_view text)
      : text_(std::make_unique<std::string>(text)) {
    auto doc = codecs::JsonDocument::parse(*text_);
    if (!doc) {
      ADD_FAILURE() << "bad test JSON: " << doc.error().message() << ": "
                    << text;
      *text_ = "null";
      doc = codecs::JsonDocument::parse(*text_);
    }
    doc_ = std::make_unique<codecs::JsonDocument>(std::move(doc).value());
  }
  DocView view() const { return DocView::root(*doc_); }
  const codecs::JsonDocument& doc() const { return *doc_; }

 private:
  std::unique_ptr<std::string> text_;
  std::unique_ptr<codecs::JsonDocument> doc_;
};

}  // namespace tavrin::aggregation::testing
