// VectorSource: n vectors of dim floats, read by slot. Every build stage
// reads vectors through one (a caller's buffer, a mapped file, an existing
// index merged with new vectors).
//
// Thread safety: vector() may be called from many threads at once. The
// pointer it returns stays valid while the source lives.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin::vector {

class VectorSource {
 public:
  virtual ~VectorSource() = default;
  virtual uint64_t count() const = 0;
  virtual uint64_t dim() const = 0;
  // The dim floats of vector i. REQUIRES: i < count().
  virtual const float* vector(uint64_t i) const = 0;
};

// Vectors laid end to end in memory the caller keeps alive.
class InMemoryVectorSource final : public VectorSource {
 public:
  // REQUIRES: dim > 0 and data.size() is a multiple of dim.
  InMemoryVectorSource(std::span<const float> data, uint64_t dim)
      : data_(data), dim_(dim) {}

  uint64_t count() const override { return data_.size() / dim_; }
  uint64_t dim() const override { return dim_; }
  const float* vector(uint64_t i) const override {
    return data_.data() + i * dim_;
  }

 private:
  std::span<const float> data_;
  uint64_t dim_;
};

}  // namespace tavrin::vector
