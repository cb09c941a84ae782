#include "vector/vamana_pass.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <numeric>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/thread_pool.h"
#include "vector/build_log.h"
#include "vector/insert_node.h"
#include "vector/random.h"

namespace tavrin::vector {

std::vector<uint32_t> pass_order(uint64_t n, uint64_t seed, float alpha) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  if (n < 2) return order;
  Xoshiro256pp gen(seed + std::bit_cast<uint32_t>(alpha));  // wraps
  for (uint64_t i = n - 1; i >= 1; --i) {
    const uint32_t j = uniform_below(gen, static_cast<uint32_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

std::string pass_label(int pass, float alpha) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, alpha);
  std::string number(text, ec == std::errc() ? end : text);
  if (number.find_first_not_of("-0123456789") == std::string::npos)
    number += ".0";
  return std::to_string(pass) + "/2 (alpha=" + number + ")";
}

PassProgress::PassProgress(std::string label, uint64_t n, Sink sink)
    : label_(std::move(label)), n_(n), sink_(std::move(sink)) {
  if (!sink_) sink_ = build_log_line;
  start_ = Clock::system()->monotonic();
}

void PassProgress::start() {
  start_ = Clock::system()->monotonic();
  sink_("Vamana pass " + label_ + " starting over " + std::to_string(n_) +
        " nodes...");
}

void PassProgress::report(uint64_t k) {
  const uint64_t done = done_.fetch_add(k, std::memory_order_relaxed) + k;
  uint64_t scaled;
  if (__builtin_mul_overflow(done, uint64_t{20}, &scaled)) scaled = UINT64_MAX;
  const uint64_t bucket = std::min<uint64_t>(20, scaled / std::max<uint64_t>(n_, 1));
  uint64_t last = last_bucket_.load(std::memory_order_relaxed);
  while (last < bucket) {
    if (last_bucket_.compare_exchange_weak(last, bucket,
                                           std::memory_order_relaxed)) {
      const std::chrono::duration<double> elapsed =
          Clock::system()->monotonic() - start_;
      sink_(line(label_, bucket, done, n_, elapsed.count()));
      return;
    }
  }
}

std::string PassProgress::line(std::string_view label, uint64_t bucket,
                               uint64_t done, uint64_t n,
                               double elapsed_seconds) {
  const double elapsed = std::max(elapsed_seconds, 1e-6);
  const double rate = static_cast<double>(done) / elapsed;
  const double left = done >= n ? 0.0 : static_cast<double>(n - done);
  const double eta_minutes = left / std::max(rate, 1.0) / 60.0;
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%.0f nodes/s, ETA %.1f min)", rate,
                eta_minutes);
  return "Vamana pass " + std::string(label) + " - " +
         std::to_string(bucket * 5) + "% (" + std::to_string(done) + "/" +
         std::to_string(n) + " nodes, " + numbers;
}

void vamana_pass(const VamanaParams& params, const VectorSource& source,
                 NeighborRows& rows, uint32_t entry, int pass, float alpha) {
  const uint64_t n = rows.node_count();
  const uint64_t max_degree = params.max_degree;
  TAVRIN_CHECK(max_degree >= 1 && max_degree == rows.max_degree(),
               "vamana pass: degree outside the rows");
  TAVRIN_CHECK(n <= source.count() && n < kEmptySlot,
               "vamana pass: more rows than vectors");
  if (n == 0) return;
  TAVRIN_CHECK(entry < n, "vamana pass: entry point outside the graph");
  const uint64_t limit = params.walk_limit();
  const std::vector<uint32_t> order = pass_order(n, params.seed, alpha);

  const bool progress_on = n >= kProgressNodes;
  PassProgress progress(pass_label(pass, alpha), n);
  if (progress_on) progress.start();

  if (!params.parallel) {
    SearchScratch scratch(max_degree);
    for (const uint32_t node : order)
      insert_node(source, rows, entry, node, max_degree, limit, alpha, scratch);
    if (progress_on) progress.report(n);
    return;
  }
  const uint64_t batch = std::max<uint64_t>(params.parallel_batch, 1);
  const uint64_t chunks = (n + batch - 1) / batch;
  // Each task of the pool takes consecutive chunks and one scratch for all
  // of them; a chunk's nodes go in one after the other.
  parallel_for(0, chunks, 1, [&](size_t first, size_t last) {
    SearchScratch scratch(max_degree);
    for (size_t chunk = first; chunk < last; ++chunk) {
      const uint64_t begin = chunk * batch;
      const uint64_t end = std::min(n, begin + batch);
      for (uint64_t i = begin; i < end; ++i)
        insert_node(source, rows, entry, order[i], max_degree, limit, alpha,
                    scratch);
      if (progress_on) progress.report(end - begin);
    }
  });
}

}  // namespace tavrin::vector
