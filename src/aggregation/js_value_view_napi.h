// A view (aggregation/view/json_view.h) of a JavaScript value, read on
// demand: a change converts only the members its aggregate reads, not the
// whole entity. Values are judged by the conversion rules of JSON values
// (boundary/json_napi.h): a value read that has no JSON form (undefined in
// an array, NaN, a symbol, a function) fails the read with that
// conversion's error, recorded in the JsReadContext; the caller checks
// failed() before using what it read. A member is what reading the property
// gives, as `entity.metadata` does in JavaScript (own, inherited or a
// getter's value), except the members every object inherits from
// Object.prototype; an undefined member counts as absent. Listing an
// object's members (for its JSON text) takes its enumerable properties.
//
// Lives for one callback: views hold napi_values of the callback's scope.
#pragma once

#include <node_api.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/view/json_view.h"
#include "boundary/error_napi.h"

namespace tavrin::aggregation {

class JsReadContext;

class JsView {
 public:
  // The view of `value`; on a failed read, a null view (the context holds
  // the error).
  static JsView of(JsReadContext* context, napi_value value, int depth = 0);
  // The same when the value's type is known.
  static JsView of(JsReadContext* context, napi_value value,
                   napi_valuetype type, int depth);

  ValueKind kind() const { return kind_; }
  bool boolean() const { return boolean_; }
  std::string_view string() const { return text_; }
  double number() const { return number_.value; }
  NumberValue number_value() const { return number_; }

  std::optional<JsView> member(std::string_view name) const;

  template <class Fn>
  void for_each_element(Fn&& fn) const;
  template <class Fn>
  void for_each_member(Fn&& fn) const;

 private:
  JsView(JsReadContext* context, napi_value value, int depth)
      : context_(context), value_(value), depth_(depth) {}

  bool array_length(uint32_t* length) const;
  JsView element(uint32_t index) const;
  // Own enumerable members with defined values, sorted by name.
  std::vector<std::pair<std::string_view, JsView>> members() const;

  JsReadContext* context_;
  napi_value value_;
  int depth_;
  ValueKind kind_ = ValueKind::kNull;
  bool boolean_ = false;
  NumberValue number_;
  std::string_view text_;
};


class JsReadContext {
 public:
  explicit JsReadContext(napi_env env) : env_(env) {}
  JsReadContext(const JsReadContext&) = delete;
  JsReadContext& operator=(const JsReadContext&) = delete;

  napi_env env() const { return env_; }
  bool failed() const { return error_.has_value(); }
  // The first failure wins.
  void fail(boundary::BoundaryError error) {
    if (!error_) error_ = std::move(error);
  }
  const std::optional<boundary::BoundaryError>& error() const { return error_; }
  // Keeps a text alive for the context's life.
  std::string_view keep(std::string text) {
    return texts_.emplace_back(std::move(text));
  }

  // Member reads already made (the same object handle and name): the rules
  // look a few members up more than once, and each read is several host
  // calls. Names are those of the definition and of the rules, which
  // outlive the context. The first kCachedReads reads are kept.
  static constexpr size_t kCachedReads = 16;
  struct MemberRead {
    napi_value object;
    std::string_view name;
    std::optional<JsView> result;
  };
  const MemberRead* find_read(napi_value object, std::string_view name) const;
  void add_read(napi_value object, std::string_view name,
                const std::optional<JsView>& result);

 private:
  napi_env env_;
  std::optional<boundary::BoundaryError> error_;
  std::deque<std::string> texts_;
  std::array<MemberRead, kCachedReads> reads_;
  size_t read_count_ = 0;
};

template <class Fn>
void JsView::for_each_element(Fn&& fn) const {
  uint32_t length = 0;
  if (!array_length(&length)) return;
  for (uint32_t i = 0; i < length && !context_->failed(); ++i) {
    JsView e = element(i);
    if (context_->failed()) return;
    fn(e);
  }
}

template <class Fn>
void JsView::for_each_member(Fn&& fn) const {
  for (const auto& [name, value] : members()) {
    if (context_->failed()) return;
    fn(name, value);
  }
}

}  // namespace tavrin::aggregation
