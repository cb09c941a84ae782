// Arrays of plain objects of one shape, built in bulk. The values travel in
// a few bulk transfers (numbers, flags and number lists in typed arrays,
// texts in one Array, repeated short texts made once) and the objects are
// made by a function the host compiles once per shape, instead of two
// Node-API calls per property of every object.
//
//   static constexpr RecordField kFields[] = {
//       {"id", RecordField::kText}, {"shard", RecordField::kNumber},
//       {"vector", RecordField::kNumberList, /*optional=*/true}};
//   RecordArray rows(env, "canonical.noun", kFields);
//   for (...) { rows.text(id); rows.number(shard); rows.absent(); }
//   return rows.finish();
//
// Each record gives one value per field, in field order. JavaScript thread
// only, within one callback.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/error_napi.h"

namespace tavrin::boundary {

struct RecordField {
  enum Kind : uint8_t {
    kText,        // a string
    kSymbol,      // a string from a small set (made once per distinct text)
    kNumber,      // a number
    kBool,        // a boolean
    kNumberList,  // an Array of numbers
    kBigInt,      // a BigInt from an unsigned 64-bit word
  };
  const char* name;  // a fixed name of the engine's, never outside input
  Kind kind;
  bool optional = false;  // left out of the object when absent()
};

class RecordArray {
 public:
  // `shape` names `fields` for the compiled function: one name, one field
  // list, for the life of the process.
  RecordArray(napi_env env, std::string shape,
              std::span<const RecordField> fields);
  ~RecordArray();
  RecordArray(const RecordArray&) = delete;
  RecordArray& operator=(const RecordArray&) = delete;

  // Room for `count` more numbers of lists, when the caller knows them.
  void reserve_list_numbers(size_t count);

  // The value of the next field of the current record.
  void text(std::string_view value);
  void symbol(std::string_view value);
  void number(double value);
  void boolean(bool value);
  void numbers(std::span<const double> values);
  void bigint(uint64_t value);
  // The next field, which must be optional, is left out.
  void absent();

  // The Array of the records given, in order, or the first failure.
  Expected<napi_value> finish();

 private:
  void present(bool is_present);
  std::string source() const;

  napi_env env_;
  std::string shape_;
  std::span<const RecordField> fields_;
  size_t next_field_ = 0;
  uint32_t records_ = 0;
  std::vector<double> numbers_;       // kNumber, kBool (0/1), list bounds
  std::vector<uint64_t> bigints_;     // kBigInt
  std::vector<uint8_t> present_;      // one per optional field of each record
  std::vector<uint32_t> text_index_;  // per text field: its index in texts_
  std::vector<double> lists_;         // the numbers of every list
  napi_value texts_ = nullptr;        // Array of the distinct texts made
  uint32_t text_count_ = 0;
  std::vector<std::pair<std::string, uint32_t>> symbols_;
  std::optional<BoundaryError> error_;
};

}  // namespace tavrin::boundary
