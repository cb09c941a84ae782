#include "column_store/scalars_for_ids.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "column_store/entity_index.h"
#include "column_store/flat_u64_map.h"

namespace tavrin::column_store {
namespace {

// The distinct requested ids: id -> its number, and the id of each number.
struct Requested {
  FlatU64Map<uint32_t> number_of;
  std::vector<uint64_t> ids;
};

// The value one field serves for each requested id (indexed by number).
template <class V>
struct FieldAnswer {
  std::vector<uint32_t> live_rows;
  std::vector<V> value;
};

template <class V>
void count_row(FieldAnswer<V>* answer, uint32_t number, V value) {
  ++answer->live_rows[number];
  answer->value[number] = value;
}

// The value of a tail row.
inline int64_t tail_value(const NumericTail& t, size_t i) { return t.rows()[i].value; }
inline double tail_value(const FloatTail& t, size_t i) { return t.rows()[i].value; }
inline std::string_view tail_value(const StringTail& t, size_t i) {
  return t.text_of(t.rows()[i]);
}

template <class V, class Tail>
FieldAnswer<V> answer_field(const FieldColumns& f, const Requested& requested,
                            const Tail* tail) {
  const size_t n = requested.ids.size();
  FieldAnswer<V> answer{std::vector<uint32_t>(n), std::vector<V>(n)};
  const ScanContext context = f.scan_context();
  const auto segments = f.segments();
  if (const EntityIndex* index = EntityIndex::of(f)) {
    // Rows lie scattered: find them all, start loading them, then read, so
    // that the loads overlap.
    struct Hit {
      uint32_t number;
      uint32_t segment;
      uint64_t row;
    };
    std::vector<Hit> hits;
    hits.reserve(n);
    for (uint64_t id : requested.ids) index->prefetch(id);
    for (uint32_t number = 0; number < n; ++number) {
      const uint64_t id = requested.ids[number];
      index->for_each_row(id, [&](size_t s, uint64_t row) {
        if (context.segment_row_live(s, id))
          hits.push_back({number, static_cast<uint32_t>(s), row});
      });
    }
    for (const Hit& h : hits) segments[h.segment]->prefetch_value(h.row);
    if constexpr (std::is_same_v<V, std::string_view>)
      for (const Hit& h : hits) segments[h.segment]->prefetch_text(h.row);
    for (const Hit& h : hits)
      count_row(&answer, h.number,
                segments[h.segment]->template value_at<V>(h.row));
  } else {
    for (size_t s = 0; s < segments.size(); ++s) {
      const ColumnSegment& segment = *segments[s];
      for (uint64_t row = 0; row < segment.row_count(); ++row) {
        const uint64_t id = segment.entity_id(row);
        const uint32_t* number = requested.number_of.find(id);
        if (number != nullptr && context.segment_row_live(s, id))
          count_row(&answer, *number, segment.template value_at<V>(row));
      }
    }
  }
  // The tail of the read kind; its rows take no epoch test.
  if (tail == nullptr || tail->empty()) return answer;
  if (const RowIndex* index = tail->entity_rows()) {
    for (uint32_t number = 0; number < n; ++number) {
      const uint64_t id = requested.ids[number];
      if (!context.tail_row_live(id)) continue;
      index->for_each(id, [&](uint32_t pos) {
        count_row(&answer, number, tail_value(*tail, pos));
      });
    }
  } else {
    for (size_t pos = 0; pos < tail->size(); ++pos) {
      const uint64_t id = tail->rows()[pos].entity;
      const uint32_t* number = requested.number_of.find(id);
      if (number != nullptr && context.tail_row_live(id))
        count_row(&answer, *number, tail_value(*tail, pos));
    }
  }
  return answer;
}

// One field's answer: its name as a JSON member name, and the value it
// serves for each requested id.
struct AnsweredField {
  std::string member;  // "\"name\":"
  std::variant<FieldAnswer<int64_t>, FieldAnswer<double>,
               FieldAnswer<std::string_view>>
      answer;
};

// Appends the value `a` serves for `number`; false when it serves none
// (no live row, more than one, or a float that is not finite).
template <class V>
bool append_served(std::string* out, const FieldAnswer<V>& a,
                   uint32_t number) {
  if (a.live_rows[number] != 1) return false;
  const V& v = a.value[number];
  if constexpr (std::is_same_v<V, double>) {
    if (!std::isfinite(v)) return false;
    out->append(codecs::json_double_text(v));
  } else if constexpr (std::is_same_v<V, int64_t>) {
    codecs::append_json_integer(out, v);
  } else {
    codecs::append_json_string(out, v);
  }
  return true;
}

}  // namespace

std::string scalars_for_ids(const ColumnStore& store,
                            std::span<const std::string> fields,
                            std::span<const uint64_t> ids) {
  if (ids.empty()) return "[]";
  Requested requested;
  requested.number_of.reserve(ids.size());
  std::vector<uint32_t> number_at(ids.size());
  for (size_t p = 0; p < ids.size(); ++p) {
    const uint32_t next = static_cast<uint32_t>(requested.ids.size());
    if (requested.number_of.insert(ids[p], next)) requested.ids.push_back(ids[p]);
    number_at[p] = *requested.number_of.find(ids[p]);
  }

  // A field named twice answers the same twice: read each once, in
  // ascending byte order (the order of the JSON members).
  std::vector<std::string_view> names(fields.begin(), fields.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<AnsweredField> answered;
  for (std::string_view name : names) {
    const FieldColumns* f = store.field(name);
    if (f == nullptr || !f->has_rows()) continue;
    AnsweredField& a = answered.emplace_back();
    codecs::append_json_string(&a.member, name);
    a.member.push_back(':');
    switch (f->read_kind()) {
      case ColumnValueKind::kString:
        a.answer = answer_field<std::string_view>(*f, requested,
                                                  f->string_tail());
        break;
      case ColumnValueKind::kFloat:
        a.answer = answer_field<double>(*f, requested, f->float_tail());
        break;
      case ColumnValueKind::kNumeric:
        a.answer = answer_field<int64_t>(*f, requested, f->numeric_tail());
        break;
    }
  }

  std::string out = "[";
  for (size_t p = 0; p < ids.size(); ++p) {
    if (p > 0) out.push_back(',');
    const uint32_t number = number_at[p];
    bool open = false;
    for (const AnsweredField& a : answered) {
      const size_t mark = out.size();
      out.push_back(open ? ',' : '{');
      out.append(a.member);
      const bool served = std::visit(
          [&](const auto& answer) {
            return append_served(&out, answer, number);
          },
          a.answer);
      if (served)
        open = true;
      else
        out.resize(mark);
    }
    out.append(open ? "}" : "null");
  }
  out.push_back(']');
  return out;
}

}  // namespace tavrin::column_store
