// Probes of the typed binder for the JavaScript tests (build/tavrin_test.node
// only): one bound callable per argument and result shape, a class bound
// from member pointers, and async methods.
#include <atomic>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/binder_napi.h"
#include "boundary/registry_napi.h"

namespace tavrin::boundary::probes {

// A counter whose members are bound by member pointer.
class Tally {
 public:
  explicit Tally(uint32_t start) : count_(start) {}

  uint32_t count() const { return count_; }
  uint32_t bump(uint32_t by) { return count_ += by; }
  Status check(std::string_view word) const {
    if (word == "ok") return Status::ok();
    return Status::invalid_argument("check: refused " + std::string(word));
  }
  Result<uint64_t> offset(BigIntWord by) const {
    if (by.negative) return Status::invalid_argument("offset: negative");
    return by.low + count_;
  }
  // Moves the other tally's count into this one.
  uint32_t absorb(Tally* other) {
    count_ += other->count_;
    other->count_ = 0;
    return count_;
  }

 private:
  uint32_t count_;
};

}  // namespace tavrin::boundary::probes

TAVRIN_DECLARE_CLASS(tavrin::boundary::probes::Tally, "NativeBinderTally",
                     "NativeBinderTally");

namespace tavrin::boundary::probes {
namespace {

// Engine calls made by binderPair: a call whose arguments fail never runs.
std::atomic<uint32_t> g_pair_calls{0};

std::string pair(uint32_t n, std::string_view text) {
  ++g_pair_calls;
  return std::string(text) + ":" + std::to_string(n);
}

Result<std::unique_ptr<Tally>> make_tally(std::optional<uint32_t> start) {
  if (start == 13u) return Status::invalid_argument("tally: unlucky start 13");
  return std::make_unique<Tally>(start.value_or(0));
}

// An error type of some subsystem: it has a message and nothing else.
struct ProbeError {
  std::string text;
  const std::string& message() const { return text; }
};

Result<uint32_t, ProbeError> halve(uint32_t n) {
  if (n % 2) return ProbeError{"halve: odd " + std::to_string(n)};
  return n / 2;
}

std::vector<std::string> reversed(std::span<const std::string> texts) {
  return std::vector<std::string>(texts.rbegin(), texts.rend());
}

std::vector<uint32_t> count_up(uint32_t n) {
  std::vector<uint32_t> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

std::vector<uint64_t> lows(const std::vector<BigIntWord>& words) {
  std::vector<uint64_t> out;
  for (const BigIntWord& w : words) out.push_back(w.low);
  return out;
}

// Every second one absent; the present ones hold their index in each byte.
std::vector<std::optional<std::array<uint8_t, 16>>> uuids(uint32_t n) {
  std::vector<std::optional<std::array<uint8_t, 16>>> out(n);
  for (uint32_t i = 0; i < n; i += 2) out[i].emplace().fill(uint8_t(i));
  return out;
}

// Async: the work owns what it needs.
auto async_status(bool fail) {
  return async_work([fail] {
    return fail ? Status::io_error("async: disk on fire") : Status::ok();
  });
}
auto async_sum(HeldBuffer bytes) {
  return async_work([held = std::move(bytes)]() -> Result<uint64_t> {
    uint64_t sum = 0;
    for (uint8_t b : held.span()) sum += b;
    return sum;
  });
}
auto async_nothing() {
  return async_work([] {});
}

const ProbeRegistration kBinderProbes[] = {
    register_probe<pair>("binderPair"),
    register_probe<[] { return g_pair_calls.load(); }>("binderPairCalls"),
    register_probe<halve>("binderHalve"),
    register_probe<[](std::optional<uint32_t> v) { return v; }>(
        "binderOptional"),
    register_probe<reversed>("binderReversed"),
    register_probe<count_up>("binderCountUp"),
    register_probe<lows>("binderLows"),
    // A writer of the element type writes vectors and optionals of it.
    register_probe<lows, js_number_from_u64>("binderLowsNumbers"),
    register_probe<[](std::optional<BigIntWord> w) {
      return w ? std::optional<uint64_t>(w->low) : std::nullopt;
    },
                   js_number_from_u64>("binderLowNumber"),
    register_probe<[](const BigIntValue& v) {
      return static_cast<uint32_t>(v.words.size());
    }>("binderWordCount"),
    register_probe<uuids>("binderUuids"),
    register_probe<[](WellFormedString key) { return *key; }>("binderKey"),
    register_probe<[](Path path) { return *path; }>("binderPath"),
    register_probe<[](napi_value v) { return v; }>("binderSame"),
    register_probe<[] { return int32_t{-5}; }>("binderI32"),
    register_probe<[] { return uint64_t{1} << 60; }>("binderU64"),
    register_probe<[] { return "text"; }>("binderCString"),
    register_probe<[] { return std::string_view("view"); }>("binderView"),
    register_probe<[] { return std::optional<std::string>(); }>(
        "binderNoString"),
    register_probe<[] {
      return std::vector<uint8_t>{1, 2, 3};
    }>("binderBytes"),
    register_probe<[] { return 0.25; }>("binderDouble"),
    register_probe<async_status>("binderAsyncStatus"),
    register_probe<async_sum>("binderAsyncSum"),
    register_probe<async_sum, js_number_from_u64>("binderAsyncSumNumber"),
    register_probe<async_nothing>("binderAsyncNothing"),
};

const ClassRegistration kTallyClass{
    ClassSpec::of<Tally>()
        .constructor<[](uint32_t start) { return make_tally(start); }>()
        .static_method<make_tally>("open")
        .getter<&Tally::count>("count")
        .method<&Tally::bump>("bump")
        .method<&Tally::check>("check")
        .method<&Tally::offset>("offset")
        .method<&Tally::offset, js_number_from_u64>("offsetNumber")
        .method<&Tally::absorb>("absorb")
        .method<[](Tally& t, const Tally& other) {
          return t.count() + other.count();
        }>("sumWith")};

}  // namespace
}  // namespace tavrin::boundary::probes
