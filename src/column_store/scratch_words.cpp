#include "column_store/scratch_words.h"

#include <utility>

namespace tavrin::column_store {
namespace {

// At most a few vectors are kept per thread.
constexpr size_t kPooled = 2;
thread_local std::vector<std::vector<uint64_t>> pool;

}  // namespace

std::vector<uint64_t> take_scratch_words(size_t count) {
  std::vector<uint64_t> words;
  if (!pool.empty()) {
    words = std::move(pool.back());
    pool.pop_back();
  }
  words.assign(count, 0);
  return words;
}

void give_back_scratch_words(std::vector<uint64_t>&& words) {
  if (words.capacity() > 0 && pool.size() < kPooled)
    pool.push_back(std::move(words));
}

}  // namespace tavrin::column_store
