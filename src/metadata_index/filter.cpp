// Filter evaluation over the metadata index (see filter.h).
#include "metadata_index/filter.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/fatal.h"
#include "durable/uuid_text.h"
#include "metadata_index/extract.h"
#include "metadata_index/normalize.h"
#include "metadata_index/uuid_batch.h"
#include "metadata_index/value_key.h"

namespace tavrin::metadata_index {
namespace {

using codecs::JsonDocument;
using Node = JsonDocument::Node;
using Kind = JsonDocument::Kind;

// A set operation between the two id-space variants is a broken invariant.
void must(codecs::PostingListStatus st, std::string_view context) {
  // `context` is appended directly after the word "invariant", so callers pass either an empty
  // text or one that starts with ": ".
  if (!st.is_ok())
    fatal(std::string("PostingList variant invariant") + std::string(context) +
          ": " + st.error().debug_string());
}

// Even an empty set carries the id space of the index, because it is later united or intersected
// with sets of that space.
PostingList empty_of(const MetadataIndex& index) {
  return PostingList(index.id_space());
}

// The object's members as (name, value) in ascending byte order of names;
// a repeated name keeps its last value, as the reader's lookup does.
std::vector<std::pair<std::string_view, Node>> filter_sorted_members(
    const JsonDocument& doc, Node obj) {
  std::vector<std::pair<std::string_view, Node>> out;
  doc.for_each_child(obj, [&](Node c) { out.emplace_back(doc.name(c), c); });
  // The sort must be stable: repeated names then stay in document order, and the loop below lets
  // the last one win. {"b":1,"a":2,"b":3} becomes a:2, b:3.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
  std::vector<std::pair<std::string_view, Node>> unique;
  for (const auto& m : out) {
    if (!unique.empty() && unique.back().first == m.first)
      unique.back().second = m.second;
    else
      unique.push_back(m);
  }
  return unique;
}

// Names that clauses() and filter_needs_universe() do not take for field names.
bool is_structural(std::string_view name) {
  return name == "not" || name == "allOf" || name == "anyOf";
}

bool is_array_member(const JsonDocument& doc, Node obj, std::string_view name,
                     Node* out) {
  const Node n = doc.find(obj, name);
  // `*out` is written only on success, so a caller can try several names with one variable.
  if (n == JsonDocument::kNoNode || doc.kind(n) != Kind::kArray) return false;
  *out = n;
  return true;
}

// Needs nothing but `<`, so it serves both doubles and string views.
KeyOrder order_of(auto a, auto b) {
  if (a < b) return KeyOrder::kLess;
  if (b < a) return KeyOrder::kGreater;
  return KeyOrder::kEqual;
}

// The refusal for a word that op_of() does not know. It lists the served operators, so it has to
// be kept in step with op_of().
std::string unsupported_text(std::string_view word, std::string_view field) {
  const std::string w(word), f(field);
  return "unsupported filter operator '" + w + "' on field '" + f +
         "'. tavrin's metadata index serves eq/equals/is, ne/notEquals/isNot, "
         "in/oneOf, noneOf, gt/gte/lt/lte (with their long spellings), "
         "between, contains, excludes, hasAll, exists and missing. '" +
         w +
         "' is refused rather than skipped: skipping answered a filter naming "
         "only it with an EMPTY result, and one naming it beside another "
         "operator with an under-constrained result \u2014 both silently "
         "wrong. Express the predicate with a served operator, or filter it "
         "in the host after the indexed narrowing.";
}

// The refusal for words that op_of() knows but the index cannot answer: the normalized keys no
// longer hold the differences these predicates test.
std::string unservable_text(std::string_view word, std::string_view field) {
  const std::string w(word), f(field);
  return "filter operator '" + w + "' on field '" + f +
         "' is in tavrin's vocabulary but is not servable from the metadata "
         "index, and tavrin refuses it rather than answer it wrongly in "
         "silence. The index normalizes values before posting them \u2014 "
         "lowercase + trim, one posting per array element, canonical numbers, "
         "long strings hashed \u2014 which erases exactly what '" +
         w +
         "' reads: 'Alice' and 'alice' share one posting key, as do ['ax'] "
         "and 'ax', 42 and '42', and ['a','b'] and ['a','b','a']. Those pairs "
         "need opposite answers, so no index-side evaluation can be right for "
         "both. Served alternatives: eq/equals, in/oneOf, contains, hasAll, "
         "noneOf, excludes, ne, the range operators, between, exists and "
         "missing \u2014 the usual shape is to write the predicate's answer as "
         "its own indexed field (a lowercased slug, a prefix bucket, an array "
         "length stored as a number) and filter on that; otherwise narrow "
         "with a served operator and apply '" +
         w + "' in the host over the returned rows.";
}

enum class Op : uint8_t {
  kEq, kNe, kIn, kNoneOf, kHasAll, kGt, kGte, kLt, kLte, kBetween, kExists,
  kMissing, kUnservable, kUnknown
};

// Matches whole words, case included. "contains" is plain equality because each array element has
// its own posting: an entity with ["a","b"] is found under "a" and under "b". "excludes" is its
// negation in the same way.
Op op_of(std::string_view w) {
  if (w == "eq" || w == "is" || w == "equals" || w == "contains") return Op::kEq;
  if (w == "ne" || w == "isNot" || w == "notEquals" || w == "excludes")
    return Op::kNe;
  if (w == "in" || w == "oneOf") return Op::kIn;
  if (w == "noneOf") return Op::kNoneOf;
  if (w == "hasAll") return Op::kHasAll;
  if (w == "gt" || w == "greaterThan") return Op::kGt;
  if (w == "gte" || w == "greaterEqual" || w == "greaterThanOrEqual")
    return Op::kGte;
  if (w == "lt" || w == "lessThan") return Op::kLt;
  if (w == "lte" || w == "lessEqual" || w == "lessThanOrEqual") return Op::kLte;
  if (w == "between") return Op::kBetween;
  if (w == "exists") return Op::kExists;
  if (w == "missing") return Op::kMissing;
  if (w == "matches" || w == "startsWith" || w == "endsWith" || w == "length")
    return Op::kUnservable;
  return Op::kUnknown;
}

// One evaluation: the index, the parsed filter, the universe, the snapshot.
struct Evaluation {
  // The members are borrowed, so an Evaluation must not outlive the call that builds it.
  const MetadataIndex& index;
  const JsonDocument& doc;
  // Null stands for "no universe": complements and an empty hasAll then give the empty set.
  // ids_against_live_universe() uses this to learn which ints match without any universe.
  const PostingList* universe;
  // Postings are read from this one snapshot, so the operators of a filter see the same state. The
  // keys that a range covers come from the field statistics of `index`.
  const LsmSnapshot& snapshot;

  // A failed read is handed on beside the list. The positive operators in pair_set() take the list
  // and drop the failure; the negating ones pass both to complement().
  GuardedRead equality(std::string_view field, Node v) const {
    return read_value_postings_guarded(
        snapshot, field, operand_value_key(index, doc, v, field));
  }

  // Universe minus `read`; refused when the subtracted set is partial.
  Result<PostingList> complement(std::string_view word, std::string_view field,
                                 GuardedRead read) const {
    // Subtracting an incomplete set would let in entities that the filter excludes, so here a
    // failed read refuses the filter, while for a positive operator it can only leave matches out.
    if (read.failure)
      return Status::io_error("filter operator '" + std::string(word) +
                              "' on field '" + std::string(field) +
                              "' could not read the set it negates: " +
                              *read.failure);
    if (universe == nullptr) return empty_of(index);
    // Works on a copy because other operators of the same filter subtract from the same universe.
    PostingList out = universe->copy();
    must(out.difference_assign(read.list), "");
    return out;
  }

  // kDateTime when every given bound is an ISO date-time.
  RangeOrder order_of_bounds(std::optional<Node> lo,
                             std::optional<Node> hi) const {
    // One date-time bound beside a number bound gives kTyped; the open side of a one-sided range
    // does not count against kDateTime.
    const bool date_time = (lo || hi) &&
                           (!lo || is_date_time_operand(doc, *lo)) &&
                           (!hi || is_date_time_operand(doc, *hi));
    return date_time ? RangeOrder::kDateTime : RangeOrder::kTyped;
  }

  GuardedRead range(std::string_view field, std::optional<Node> lo,
                    std::optional<Node> hi, bool lo_in, bool hi_in) const {
    std::optional<std::string> lk, hk;
    // The bounds are encoded just as equality() encodes its operand, so they compare with the
    // stored keys in the same normalized form.
    if (lo) lk = operand_value_key(index, doc, *lo, field);
    if (hi) hk = operand_value_key(index, doc, *hi, field);
    return range_postings(index, field, lk, hk, lo_in, hi_in, snapshot,
                          order_of_bounds(lo, hi));
  }

  // Evaluates one operator of one field. `word` is kept beside its Op because the refusals quote
  // the spelling the caller used.
  Result<PostingList> pair_set(std::string_view field, std::string_view word,
                               Node arg) const {
    const Kind k = doc.kind(arg);
    switch (op_of(word)) {
      case Op::kEq: return equality(field, arg).list;
      case Op::kNe: return complement(word, field, equality(field, arg));
      case Op::kIn: {
        PostingList out = empty_of(index);
        // A non-array matches nothing here, whereas noneOf refuses it: there an empty set would be
        // negated into the whole universe.
        if (k != Kind::kArray) return out;
        doc.for_each_child(arg, [&](Node e) {
          must(out.union_assign(equality(field, e).list), "");
        });
        return out;
      }
      case Op::kNoneOf: {
        if (k != Kind::kArray)
          return Status::invalid_argument(
              "filter operator 'noneOf' on field '" + std::string(field) +
              "' takes an array of values (got " + JsonDocument::kind_text(k) + ")");
        // The value sets are united first and subtracted once. With universe {1,2,3}, "a" on {1}
        // and "b" on {3}, noneOf ["a","b"] gives {2}; an empty array gives the whole universe. The
        // first failed read is kept, so that complement() refuses.
        GuardedRead all{empty_of(index), std::nullopt};
        doc.for_each_child(arg, [&](Node e) {
          GuardedRead r = equality(field, e);
          if (r.failure && !all.failure) all.failure = r.failure;
          must(all.list.union_assign(r.list), "");
        });
        return complement(word, field, std::move(all));
      }
      case Op::kHasAll: {
        if (k != Kind::kArray)
          return Status::invalid_argument(
              "filter operator 'hasAll' on field '" + std::string(field) +
              "' takes an array of values (got " + JsonDocument::kind_text(k) + ")");
        // With no values to ask for, every entity has them all, so the answer is the universe.
        // This is why operator_needs_universe() looks at the element count.
        if (doc.child_count(arg) == 0)
          return universe ? universe->copy() : empty_of(index);
        std::optional<PostingList> out;
        doc.for_each_child(arg, [&](Node e) {
          PostingList s = equality(field, e).list;
          // The first element's set starts the intersection; starting from an empty set would make
          // every result empty. The array is known to have an element, so `out` is set when the
          // loop ends.
          if (!out)
            out = std::move(s);
          else
            must(out->intersect_assign(s), "");
        });
        return std::move(*out);
      }
      // The two flags say whether the lower and the upper bound are themselves included. The flag
      // of an open side is not read.
      case Op::kGt: return range(field, arg, std::nullopt, false, false).list;
      case Op::kGte: return range(field, arg, std::nullopt, true, false).list;
      case Op::kLt: return range(field, std::nullopt, arg, false, false).list;
      case Op::kLte: return range(field, std::nullopt, arg, false, true).list;
      case Op::kBetween: {
        // Exactly two elements are needed, lower bound first, and both are included. [10, 5] gives
        // an empty range, since the two are not swapped.
        if (k != Kind::kArray || doc.child_count(arg) != 2)
          return empty_of(index);
        const Node lo = doc.first_child(arg);
        const Node hi = doc.next_sibling(arg, lo);
        return range(field, lo, hi, true, true).list;
      }
      case Op::kExists:
      case Op::kMissing: {
        const bool is_false = k == Kind::kBool && !doc.boolean(arg);
        // Equal tests mean the entities without the field are wanted: exists false and missing
        // true give `absent`, while exists true and missing false give the entities that have it.
        const bool absent = (op_of(word) == Op::kExists) == is_false;
        GuardedRead present = field_presence_postings(index, field, snapshot);
        // Only the negated form needs the universe and a complete read.
        if (!absent) return std::move(present.list);
        return complement(word, field, std::move(present));
      }
      case Op::kUnservable:
        return Status::invalid_argument(unservable_text(word, field));
      case Op::kUnknown: break;
    }
    return Status::invalid_argument(unsupported_text(word, field));
  }

  // Two bounds in one operator object are two range sets intersected. When
  // no entity holds two values of the field (its statistics are not marked
  // multi-valued) and both bounds are of one kind, that intersection is the
  // single range between them: read it once and take both bounds out of
  // `members`. Otherwise none, and `members` is left as it is.
  std::optional<PostingList> single_valued_range(
      std::string_view field,
      std::vector<std::pair<std::string_view, Node>>& members) const {
    // members.size() serves as the mark for "not found", as no member has that index.
    size_t lower = members.size(), upper = members.size();
    for (size_t i = 0; i < members.size(); ++i) {
      const Op op = op_of(members[i].first);
      size_t* slot = op == Op::kGt || op == Op::kGte   ? &lower
                     : op == Op::kLt || op == Op::kLte ? &upper
                                                       : nullptr;
      if (slot == nullptr) continue;
      // With both gt and gte present, one range cannot hold the two lower bounds, so the operators
      // are left to be intersected one by one.
      if (*slot != members.size()) return std::nullopt;  // a repeated side
      *slot = i;
    }
    if (lower == members.size() || upper == members.size())
      return std::nullopt;
    const MetadataFieldIndex* stats = index.fields().find(field);
    // Why one value per entity matters: an entity holding 1 and 10 satisfies gt 5 through the 10
    // and lt 7 through the 1, so the intersection has it, yet neither value lies between 5 and 7.
    if (stats == nullptr || stats->multi_value) return std::nullopt;
    std::string lk =
        operand_value_key(index, doc, members[lower].second, field);
    std::string hk =
        operand_value_key(index, doc, members[upper].second, field);
    const ValueKind kind = decode_value_key(lk).kind;
    // Both keys must have the same typed kind. For other pairs `members` is still untouched, and
    // field_clause() reads the two ranges separately.
    if (kind == ValueKind::kRaw || decode_value_key(hk).kind != kind)
      return std::nullopt;
    GuardedRead read = range_postings(
        index, field, std::move(lk), std::move(hk),
        op_of(members[lower].first) == Op::kGte,
        op_of(members[upper].first) == Op::kLte, snapshot,
        order_of_bounds(members[lower].second, members[upper].second));
    // The higher index goes first; erasing the lower one first would shift the other out of place.
    members.erase(members.begin() + std::max(lower, upper));
    members.erase(members.begin() + std::min(lower, upper));
    return std::move(read.list);
  }

  Result<PostingList> field_clause(std::string_view field, Node operand) const {
    // A bare value is shorthand for equality: {"status":"open"} means the same as
    // {"status":{"eq":"open"}}.
    if (doc.kind(operand) != Kind::kObject) return equality(field, operand).list;
    if (doc.child_count(operand) == 0) return empty_of(index);
    // The sorted order makes the refusal that gets reported independent of the order in which the
    // operators were written.
    auto members = filter_sorted_members(doc, operand);
    // Ranges never fail, so reading the merged one first keeps the first
    // refusal among the other operators the one reported.
    std::optional<PostingList> out = single_valued_range(field, members);
    for (const auto& [word, arg] : members) {
      // The loop does not stop at an empty set, so an unsupported operator is refused even when an
      // earlier one already matched nothing.
      auto set = pair_set(field, word, arg);
      if (!set) return std::move(set).error();
      if (!out)
        out = std::move(*set);
      else
        must(out->intersect_assign(*set), "");
    }
    // Always set here: `members` had at least one entry, which was either merged into the range or
    // handled by the loop.
    return std::move(*out);
  }

  // The field clauses of `obj` (structural members skipped), intersected.
  Result<PostingList> clauses(Node obj) const {
    std::optional<PostingList> out;
    // Fields are evaluated in byte order of their names, whatever their order in the text.
    for (const auto& [name, value] : filter_sorted_members(doc, obj)) {
      if (is_structural(name)) continue;
      auto set = field_clause(name, value);
      if (!set) return std::move(set).error();
      // An intersection with an empty set stays empty, so the remaining fields are not read. A
      // refusal they would have caused is then not reported.
      if (set->is_empty()) return empty_of(index);
      if (!out) {
        out = std::move(*set);
      } else {
        must(out->intersect_assign(*set), "");
        if (out->is_empty()) return empty_of(index);
      }
    }
    // Without a single field clause the result is empty, not the universe.
    if (!out) return empty_of(index);
    return std::move(*out);
  }

  Result<PostingList> filter(Node f) const {
    if (doc.kind(f) != Kind::kObject)
      return Status::invalid_argument("Filter must be an object");
    Node list = JsonDocument::kNoNode;
    if (is_array_member(doc, f, "allOf", &list)) {
      std::optional<PostingList> acc;
      // Walks the siblings by hand because a refusal must return from filter() itself, which a
      // callback could not do. first_child() is asked only when the list has an element.
      for (Node e = doc.child_count(list) ? doc.first_child(list)
                                          : JsonDocument::kNoNode;
           e != JsonDocument::kNoNode; e = doc.next_sibling(list, e)) {
        auto set = filter(e);
        if (!set) return std::move(set).error();
        if (!acc)
          acc = std::move(*set);
        else
          must(acc->intersect_assign(*set), "");
        // Nothing can be added to an empty intersection, so the elements after this one are not
        // evaluated.
        if (acc->is_empty()) return empty_of(index);
      }
      if (!acc) return empty_of(index);
      return std::move(*acc);
    }
    if (is_array_member(doc, f, "anyOf", &list)) {
      PostingList acc = empty_of(index);
      for (Node e = doc.child_count(list) ? doc.first_child(list)
                                          : JsonDocument::kNoNode;
           e != JsonDocument::kNoNode; e = doc.next_sibling(list, e)) {
        auto set = filter(e);
        if (!set) return std::move(set).error();
        // A union can still grow after any element, so unlike allOf this loop has no early end
        // other than a refusal.
        must(acc.union_assign(*set), "");
      }
      // clauses() answers with the empty set when there are no field members, and intersecting
      // with that would wipe out the union. So it is called only if there is one:
      // {"anyOf":[A,B],"c":1} means (A or B) and c.
      bool others = false;
      doc.for_each_child(f, [&](Node c) {
        if (!is_structural(doc.name(c))) others = true;
      });
      if (others) {
        auto rest = clauses(f);
        if (!rest) return std::move(rest).error();
        must(acc.intersect_assign(*rest), "");
      }
      return acc;
    }
    return clauses(f);
  }
};

// Judges by the operator and its argument alone, reading no postings, so that callers can avoid
// gathering the live ids. A new operator that subtracts from the universe needs a case here, or it
// would be evaluated with a null universe and come out empty.
bool operator_needs_universe(const JsonDocument& doc, std::string_view word,
                             Node arg) {
  const Kind k = doc.kind(arg);
  switch (op_of(word)) {
    case Op::kNe:
    case Op::kNoneOf: return true;
    // An empty array is answered with the universe. A non-array is refused later by pair_set()
    // whichever way this goes.
    case Op::kHasAll: return k != Kind::kArray || doc.child_count(arg) == 0;
    case Op::kExists: return k == Kind::kBool && !doc.boolean(arg);
    case Op::kMissing: return k == Kind::kBool && doc.boolean(arg);
    default: return false;
  }
}

// The universe of the mapper's live ints (empty without a mapper).
Result<PostingList> live_universe(const MetadataIndex& index) {
  PostingList u = empty_of(index);
  const std::vector<uint64_t> ints = index.id_mapper().live_ints();
  // The ints are added in one call; if the list refuses them, the caller gets a status instead of
  // the fatal() that must() leads to.
  auto st = u.add_many(ints);
  if (!st.is_ok())
    return Status::invalid_argument("all_ids construction (mapper): " +
                                    st.message());
  return u;
}

// Holds the document together with the test on its root. Nodes have meaning only with this
// document, so it must live until the evaluation ends.
struct ParsedFilter {
  JsonDocument doc;
  bool has_members;
};

Result<ParsedFilter> parse_filter(std::string_view text) {
  auto parsed = JsonDocument::parse(text);
  if (!parsed)
    return Status::invalid_argument("Invalid filter JSON: " +
                                    parsed.error().message());
  // Node 0 is the root. Both {} and a root that is not an object count as having no members, and
  // the callers answer those with an empty result. The refusal "Filter must be an object" is thus
  // met through them only for nested elements.
  const bool members = parsed->kind(0) == Kind::kObject &&
                       parsed->child_count(0) > 0;
  return ParsedFilter{std::move(*parsed), members};
}

}  // namespace

std::shared_ptr<const LsmSnapshot> take_index_snapshot(
    const MetadataIndex& index) {
  return index.lsm()->snapshot();
}

GuardedRead read_value_postings_guarded(const LsmSnapshot& snapshot,
                                        std::string_view field,
                                        std::string_view key) {
  GuardedRead out{PostingList(snapshot.id_space()), std::nullopt};
  auto l = snapshot.read_posting_list(field, key);
  if (!l) {
    out.failure = l.error().message();
    return out;
  }
  const DecodedValueKey d = decode_value_key(key);
  // The same value may also be stored under an untyped key, which is the text without the two-byte
  // kind prefix; hence substr(2). The postings of both keys are united. A raw key has no prefix to
  // strip and is read once.
  if (d.kind != ValueKind::kRaw && snapshot.may_hold_untyped_keys()) {
    auto twin = snapshot.read_posting_list(field, key.substr(2));
    if (!twin) {
      // `out.list` is still empty at this point, although the first read succeeded: the list is
      // moved in only after both reads worked, so a failure here comes with no ids.
      out.failure = twin.error().message();
      return out;
    }
    if (!twin->is_empty())
      must(l->union_assign(*twin), ": both reads share the snapshot id_space");
  }
  out.list = std::move(*l);
  return out;
}

std::optional<PostingList> read_value_postings(const LsmSnapshot& snapshot,
                                               std::string_view field,
                                               std::string_view key) {
  GuardedRead r = read_value_postings_guarded(snapshot, field, key);
  // A failed read also ends here, as its list is empty. Callers that must tell failure from
  // absence need the guarded form.
  if (r.list.is_empty()) return std::nullopt;
  return std::move(r.list);
}

GuardedRead field_presence_postings(const MetadataIndex& index,
                                    std::string_view field,
                                    const LsmSnapshot& snapshot) {
  // Without bounds the range takes in every key the statistics know, so the union of their
  // postings is the set of entities having the field. A field without statistics gives an empty
  // set.
  return range_postings(index, field, std::nullopt, std::nullopt, false, false,
                        snapshot);
}

bool is_date_time_operand(const JsonDocument& doc, Node n) {
  return doc.kind(n) == Kind::kString &&
         iso_date_time_millis(doc.text(n)).has_value();
}

namespace {

// A value key decoded once: kind, text, and its double when the text is a
// canonical number text.
struct KeyView {
  // `text` is a view into the key it was made from, so that key must outlive the KeyView.
  ValueKind kind;
  std::string_view text;
  std::optional<double> number;
};

KeyView view_of(std::string_view key) {
  const DecodedValueKey d = decode_value_key(key);
  // A string key gets no number even if its text is "42". Otherwise a string bound would be sent
  // down the number path in range_postings().
  const bool numeric = d.kind == ValueKind::kNumber || d.kind == ValueKind::kRaw;
  return {d.kind, d.text,
          numeric ? canonical_number_value(d.text) : std::nullopt};
}

KeyOrder compare_views(const KeyView& x, const KeyView& y) {
  // A raw key carries no kind, so its text decides. If both sides have numbers they compare as
  // numbers: raw "10" is above number 9, though its text sorts lower. If just one side has a
  // number there is no order, and if neither has, the texts compare by bytes.
  if (x.kind == ValueKind::kRaw || y.kind == ValueKind::kRaw) {
    if (x.number && y.number) return order_of(*x.number, *y.number);
    if (x.number.has_value() != y.number.has_value())
      return KeyOrder::kIncomparable;
    return order_of(x.text, y.text);
  }
  // Two typed keys of different kinds have no order, so a number bound does not take in string
  // keys.
  if (x.kind != y.kind) return KeyOrder::kIncomparable;
  if (x.kind == ValueKind::kNumber) {
    // A number key whose text is not canonical has no double and fits no range with a bound.
    if (!x.number || !y.number) return KeyOrder::kIncomparable;
    return order_of(*x.number, *y.number);
  }
  return order_of(x.text, y.text);
}

// The known keys between the bounds, compared one by one.
std::vector<std::string_view> qualifying_keys(const MetadataFieldIndex& stats,
                                              const std::optional<KeyView>& lo,
                                              const std::optional<KeyView>& hi,
                                              bool lower_included,
                                              bool upper_included) {
  // The slow path for cases the sorted lists do not serve. It visits each key of the field and
  // returns views into the statistics.
  std::vector<std::string_view> keys;
  for (const auto& [key, count] : stats.values) {
    (void)count;
    // With no bound at all, keys are taken without being decoded; this is the case behind exists
    // and missing.
    if (lo || hi) {
      const KeyView k = view_of(key);
      if (lo) {
        const KeyOrder c = compare_views(k, *lo);
        // An incomparable key is dropped by either bound, so what remains can be ordered against
        // each given bound.
        if (c == KeyOrder::kLess || c == KeyOrder::kIncomparable ||
            (c == KeyOrder::kEqual && !lower_included))
          continue;
      }
      if (hi) {
        const KeyOrder c = compare_views(k, *hi);
        if (c == KeyOrder::kGreater || c == KeyOrder::kIncomparable ||
            (c == KeyOrder::kEqual && !upper_included))
          continue;
      }
    }
    keys.push_back(key);
  }
  return keys;
}

// The keys of `entries` ((position, key) pairs ascending by position)
// whose position lies between the bounds.
template <class Entries, class Position>
std::vector<std::string_view> keys_between(const Entries& entries,
                                           const std::optional<Position>& lo,
                                           const std::optional<Position>& hi,
                                           bool lower_included,
                                           bool upper_included) {
  using Entry = typename Entries::value_type;
  // Two binary searches, which need `entries` sorted by position. For positions 1, 3, 3, 7, an
  // excluded lower bound of 3 moves `first` to the 7, and an included upper bound of 7 leaves
  // `last` at the end, so one key is returned.
  auto first = entries.begin();
  auto last = entries.end();
  if (lo)
    first = std::partition_point(first, last, [&](const Entry& e) {
      // partition_point() stops at the first entry for which this is false. With `<` that entry
      // may equal the bound; with `<=` equal entries are passed over.
      return lower_included ? e.first < *lo : e.first <= *lo;
    });
  if (hi)
    last = std::partition_point(first, last, [&](const Entry& e) {
      // The comparison is the reverse of the lower one: an included bound keeps equal entries
      // inside the slice. The search starts at `first`, so a lower bound above the upper one gives
      // an empty slice.
      return upper_included ? e.first <= *hi : e.first < *hi;
    });
  std::vector<std::string_view> keys;
  keys.reserve(static_cast<size_t>(std::max<std::ptrdiff_t>(last - first, 0)));
  // The views point into the cached list of the statistics and hold only until that list is
  // rebuilt.
  for (auto it = first; it < last; ++it) keys.push_back(it->second);
  return keys;
}

}  // namespace

KeyOrder compare_value_keys(std::string_view a, std::string_view b) {
  return compare_views(view_of(a), view_of(b));
}

GuardedRead range_postings(const MetadataIndex& index, std::string_view field,
                           const std::optional<std::string>& lower,
                           const std::optional<std::string>& upper,
                           bool lower_included, bool upper_included,
                           const LsmSnapshot& snapshot, RangeOrder order) {
  GuardedRead out{empty_of(index), std::nullopt};
  const MetadataFieldIndex* stats = index.fields().find(field);
  // A field without statistics has no known keys, so the snapshot is not read at all.
  if (stats == nullptr) return out;
  // The bounds are decoded once; each key once.
  std::optional<KeyView> lo, hi;
  if (lower) lo = view_of(*lower);
  if (upper) hi = view_of(*upper);
  std::optional<int64_t> lo_instant, hi_instant;
  // The instants are worked out for any order, but they are used only under kDateTime.
  if (lo) lo_instant = date_time_bucket_value(lo->text);
  if (hi) hi_instant = date_time_bucket_value(hi->text);
  std::vector<std::string_view> keys;
  // Asking for kDateTime is not enough: each given bound must also be a string key whose text is a
  // bucket. If one is not, the range falls through to the typed cases below.
  if (order == RangeOrder::kDateTime && (lo || hi) &&
      (!lo || (lo->kind == ValueKind::kString && lo_instant)) &&
      (!hi || (hi->kind == ValueKind::kString && hi_instant))) {
    // Date-time bounds take in the date-time buckets, in time order.
    keys = keys_between(stats->date_time_keys(), lo_instant, hi_instant,
                        lower_included, upper_included);
  } else if ((lo || hi) && (!lo || lo->number) && (!hi || hi->number)) {
    // Bounds with numbers take in only keys with numbers, compared as
    // doubles: a slice of the field's keys in number order.
    std::optional<double> lo_number, hi_number;
    if (lo) lo_number = *lo->number;
    if (hi) hi_number = *hi->number;
    keys = keys_between(stats->number_keys(), lo_number, hi_number,
                        lower_included, upper_included);
  } else if ((lo || hi) && (!lo || lo->kind == ValueKind::kString) &&
             (!hi || hi->kind == ValueKind::kString)) {
    // String bounds take in string keys and raw keys without a number,
    // compared by text: a slice of the field's keys in text order.
    const auto& texts = stats->text_keys();
    // The list is sorted by text without the kind prefix, so the searches must compare the same
    // way; comparing whole keys would break their order.
    auto text = [](const std::string& key) {
      return decode_value_key(key).text;
    };
    auto first = texts.begin();
    auto last = texts.end();
    if (lo)
      first = std::partition_point(first, last, [&](const std::string& k) {
        return lower_included ? text(k) < lo->text : text(k) <= lo->text;
      });
    if (hi)
      last = std::partition_point(first, last, [&](const std::string& k) {
        return upper_included ? text(k) <= hi->text : text(k) < hi->text;
      });
    for (auto it = first; it < last; ++it) keys.push_back(*it);
  } else {
    // Left for this path are ranges with no bounds, bounds of two different kinds, and kinds that
    // have no sorted list.
    keys = qualifying_keys(*stats, lo, hi, lower_included, upper_included);
  }
  // One ordered walk over the qualifying keys (date-time and number keys
  // of one width often come in that order already).
  if (!std::is_sorted(keys.begin(), keys.end()))
    std::sort(keys.begin(), keys.end());
  // One call reads the postings of the whole key list. The loop below runs only when that call
  // fails.
  auto all = snapshot.read_union(field, keys);
  if (all) {
    out.list = std::move(*all);
    return out;
  }
  // A failed read: key by key, so that every readable key still counts.
  for (std::string_view key : keys) {
    auto l = snapshot.read_posting_list(field, key);
    if (!l) {
      // Keeps the first failure and goes on, so the caller gets both the readable part and the
      // reason it is incomplete. complement() refuses such a set; positive operators use it.
      if (!out.failure) out.failure = l.error().message();
      continue;
    }
    must(out.list.union_assign(*l), ": snapshot honors core.id_space");
  }
  return out;
}

std::string operand_value_key(const MetadataIndex& index,
                              const JsonDocument& doc, Node n,
                              std::string_view field) {
  // Postings are found by exact key, so the operand needs the same treatment as the stored values:
  // "Alice" has to become "alice" before it is encoded. The field name and the configured
  // timestamp precision also enter the normalization.
  return encode_value_key(
      value_kind(doc.kind(n)),
      normalize_value(doc, n, field, index.config().timestamp_precision_ms));
}

// Walks the filter without evaluating it, going down into allOf and anyOf and looking at each
// operator object on the way.
bool filter_needs_universe(const JsonDocument& doc, Node f) {
  if (doc.kind(f) != Kind::kObject) return false;
  Node list = JsonDocument::kNoNode;
  bool needs = false;
  for (const char* name : {"allOf", "anyOf"}) {
    if (is_array_member(doc, f, name, &list))
      doc.for_each_child(list, [&](Node e) {
        // Once `needs` is true the short circuit skips further descent, though the iteration
        // itself runs on.
        needs = needs || filter_needs_universe(doc, e);
      });
  }
  doc.for_each_child(f, [&](Node c) {
    // A field with a bare value is plain equality, which reads no universe, so only operator
    // objects are examined.
    if (is_structural(doc.name(c)) || doc.kind(c) != Kind::kObject) return;
    doc.for_each_child(c, [&](Node op) {
      needs = needs || operator_needs_universe(doc, doc.name(op), op);
    });
  });
  return needs;
}

Result<PostingList> evaluate_filter(const MetadataIndex& index,
                                    const JsonDocument& doc, Node filter,
                                    const PostingList* universe,
                                    const LsmSnapshot& snapshot) {
  return Evaluation{index, doc, universe, snapshot}.filter(filter);
}

Result<PostingList> evaluate_filter_json(const MetadataIndex& index,
                                         std::string_view filter_text,
                                         const PostingList* universe) {
  auto parsed = parse_filter(filter_text);
  if (!parsed) return std::move(parsed).error();
  // Returns before a snapshot is taken, as there is nothing to evaluate.
  if (!parsed->has_members) return empty_of(index);
  auto snapshot = take_index_snapshot(index);
  const JsonDocument& doc = parsed->doc;
  if (universe != nullptr)
    return evaluate_filter(index, doc, 0, universe, *snapshot);
  // Gathering every live int is costly, so it is done only if some operator may subtract from the
  // universe.
  if (!filter_needs_universe(doc, 0))
    return evaluate_filter(index, doc, 0, nullptr, *snapshot);
  auto live = live_universe(index);
  if (!live) return std::move(live).error();
  return evaluate_filter(index, doc, 0, &*live, *snapshot);
}

namespace {

// `offset` counts resolved ids to skip; an empty `limit` means there is no upper end.
struct Page {
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

// The offset counts only with a limit.
Page page_of(std::optional<uint32_t> limit, std::optional<uint32_t> offset) {
  // Without a limit both members keep their defaults, so an offset given alone is ignored.
  if (!limit) return {};
  return {offset.value_or(0), *limit};
}

uint64_t page_end(const Page& page) {
  // Gives the number of resolved ids after which a walk can stop. Offset 10 and limit 5 give 15:
  // ids 11 to 15 are listed. The sum saturates instead of wrapping, and 0 tells the caller that
  // the page is empty.
  if (!page.limit) return UINT64_MAX;
  return page.offset > UINT64_MAX - *page.limit ? UINT64_MAX
                                                : page.offset + *page.limit;
}

// Every int below `end`.
PostingList ints_below(IdSpace space, uint64_t end) {
  PostingList out(space);
  must(out.add_range(0, end), ": ints below the watermark");
  return out;
}

// getIdsForFilter against the mapper's live ints without looking each int
// up twice. The filter's sets are unions and intersections in which the
// universe U appears only as U minus a set, so the result is N | (U & B),
// where N is the result with no universe. With W = every int below the
// mapper's watermark, the live universe L is W's mapped ints, and the
// result against L is the result against W restricted to ints that are
// mapped or in N. The page walk looks every int of the W result up once
// anyway: a mapped int is listed, an unmapped one counts as looked up only
// when it is in N (read only if such an int turns up). Same UUIDs, same
// page and the same filter_ids_resolved as evaluating against L.
Status ids_against_live_universe(MetadataIndex& index, const JsonDocument& doc,
                                 const LsmSnapshot& snapshot,
                                 std::optional<uint32_t> limit,
                                 std::optional<uint32_t> offset,
                                 durable::UuidSink& out) {
  const auto mapper = index.id_mapper().mapper();
  // Without a mapper the watermark is 0 and the universe is empty, so the result then holds just
  // the ints that match without one.
  const uint64_t watermark = mapper ? mapper->next_int() : 0;
  PostingList universe = ints_below(index.id_space(), watermark);
  auto result = evaluate_filter(index, doc, 0, &universe, snapshot);
  if (!result) return std::move(result).error();
  const Page page = page_of(limit, offset);
  const uint64_t end = page_end(page);
  // An empty page or result needs no lookup, so the resolved counter is left alone.
  if (end == 0 || result->is_empty()) return Status::ok();
  if (!mapper) {
    // No mapper: no live ints, and no int resolves. Without a universe the
    // result is N itself, every int of which counts as looked up.
    index.add_filter_ids_resolved(static_cast<int64_t>(result->len()));
    return Status::ok();
  }
  std::optional<PostingList> without_universe;
  std::optional<Status> failure;
  uint64_t looked_up = 0;
  uint64_t mapped = 0;
  if (!page.limit) {
    // The whole result: looked up in bulk, the unmapped ints checked after.
    std::vector<uint64_t> unmapped;
    looked_up = append_mapped_uuid_texts(*mapper, *result, out, &unmapped,
                                         kUuidSliceInts, index.uuid_scratch());
    if (!unmapped.empty()) {
      // Runs the filter a second time, now without a universe, to tell unmapped ints that really
      // have matching postings from those that came in only through a complement. If the result is
      // {1,2,5} and 2 is unmapped, 2 is counted only if this set has it.
      auto none = evaluate_filter(index, doc, 0, nullptr, snapshot);
      if (!none) return std::move(none).error();
      for (uint64_t n : unmapped) looked_up += none->contains(n);
    }
    index.add_filter_ids_resolved(static_cast<int64_t>(looked_up));
    return Status::ok();
  }
  // The callback returns false to end the walk, which spares the lookups after the page is full.
  for_each_uuid(*mapper, *result, [&](uint64_t n, const auto& uuid) {
    if (!uuid) {
      // Evaluated at the first unmapped int and then kept, so the second evaluation happens at
      // most once, and not at all when every int resolves.
      if (!without_universe) {
        auto none = evaluate_filter(index, doc, 0, nullptr, snapshot);
        if (!none) {
          // The callback cannot return a status from the function, so it stores it and stops the
          // walk; the check after the loop returns it.
          failure = std::move(none).error();
          return false;
        }
        without_universe.emplace(std::move(*none));
      }
      if (without_universe->contains(n)) ++looked_up;
      return true;
    }
    ++looked_up;
    ++mapped;
    // With offset 2 and limit 3, `end` is 5: the third, fourth and fifth mapped ids are appended,
    // and the walk stops at the fifth. Unmapped ints take no place on the page.
    if (mapped > page.offset) out.append(*uuid);
    return mapped != end;
  });
  if (failure) return std::move(*failure);
  index.add_filter_ids_resolved(static_cast<int64_t>(looked_up));
  return Status::ok();
}

}  // namespace

Status get_ids_for_filter(MetadataIndex& index, std::string_view filter_text,
                          const std::optional<std::string>& all_ids_json,
                          std::optional<uint32_t> limit,
                          std::optional<uint32_t> offset,
                          durable::UuidSink& out) {
  auto parsed = parse_filter(filter_text);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->has_members) return Status::ok();
  auto snapshot = take_index_snapshot(index);
  const JsonDocument& doc = parsed->doc;

  std::optional<PostingList> all_ids;
  if (all_ids_json) {
    // The universe starts empty and stays so when the text is not JSON, is not an array or has an
    // element that is not a string. Negations then match nothing, and no refusal is given.
    all_ids.emplace(empty_of(index));
    auto ids = JsonDocument::parse(*all_ids_json);
    const bool usable = ids && ids->kind(0) == Kind::kArray;
    if (usable) {
      // Checked over the whole array before any id is added, so a mixed array does not yield a
      // partial universe.
      bool all_strings = true;
      ids->for_each_child(0, [&](Node e) {
        all_strings = all_strings && ids->kind(e) == Kind::kString;
      });
      if (all_strings) {
        for (Node e = ids->child_count(0) ? ids->first_child(0)
                                          : JsonDocument::kNoNode;
             e != JsonDocument::kNoNode; e = ids->next_sibling(0, e)) {
          auto n = index.id_mapper().get_int(ids->text(e));
          // A failed mapper read is refused, since leaving the id out would silently shrink the
          // universe.
          if (!n)
            return Status::io_error("all_ids construction (mapper read): " +
                                    n.error().message());
          // An id the mapper does not know has no int and cannot be in a result, so it is skipped.
          if (!*n) continue;
          auto st = all_ids->add(**n);
          if (!st.is_ok())
            return Status::invalid_argument(
                "all_ids construction (explicit): " + st.message());
        }
      }
    }
  } else if (filter_needs_universe(doc, 0)) {
    // Taken only when the caller gave no ids. It does its own paging and counting, so nothing
    // below runs.
    return ids_against_live_universe(index, doc, *snapshot, limit, offset,
                                     out);
  }

  // Here the universe is either the caller's ids or not needed by the filter, so a null pointer is
  // enough.
  auto result = evaluate_filter(index, doc, 0,
                                all_ids ? &*all_ids : nullptr, *snapshot);
  if (!result) return std::move(result).error();
  const Page page = page_of(limit, offset);
  resolve_uuid_page(index, *result, page.offset, page.limit, out);
  return Status::ok();
}

Result<durable::UuidTextList> get_ids_for_filter(
    MetadataIndex& index, std::string_view filter_text,
    const std::optional<std::string>& all_ids_json,
    std::optional<uint32_t> limit, std::optional<uint32_t> offset) {
  durable::UuidTextList out;
  Status st =
      get_ids_for_filter(index, filter_text, all_ids_json, limit, offset, out);
  // On a refusal the ids already gathered in `out` are dropped with it.
  if (!st.is_ok()) return st;
  return out;
}

void resolve_uuid_page(MetadataIndex& index, const PostingList& set,
                       uint64_t offset, std::optional<uint64_t> limit,
                       durable::UuidSink& out) {
  // Also called with an offset but no limit, as page_of() is not applied here: the walk then skips
  // `offset` ids and runs to the end of the set.
  const uint64_t end = page_end({offset, limit});
  if (end == 0 || set.is_empty()) return;
  uint64_t looked_up = 0;
  uint64_t mapped = 0;
  // The handle is taken once; without a mapper no int resolves.
  const auto mapper = index.id_mapper().mapper();
  if (!mapper) {
    // Nothing resolves without a mapper, yet each int counts as looked up.
    looked_up = set.len();
  } else if (!limit && offset == 0) {
    // The whole set: looked up in bulk.
    append_mapped_uuid_texts(*mapper, set, out, nullptr, kUuidSliceInts,
                             index.uuid_scratch());
    looked_up = set.len();
  } else {
    for_each_uuid(*mapper, set, [&](uint64_t, const auto& uuid) {
      // Counts an int before knowing whether it resolves. `looked_up` thus may exceed `mapped`,
      // and the ints after the end of the page are not counted.
      ++looked_up;
      if (!uuid) return true;
      ++mapped;
      if (mapped > offset) out.append(*uuid);
      return mapped != end;
    });
  }
  index.add_filter_ids_resolved(static_cast<int64_t>(looked_up));
}

Result<std::vector<std::string>> filter_ids_within(
    const MetadataIndex& index, std::string_view filter_text,
    const std::vector<std::string>& candidates) {
  auto parsed = parse_filter(filter_text);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->has_members || candidates.empty())
    return std::vector<std::string>{};
  auto snapshot = take_index_snapshot(index);
  PostingList universe = empty_of(index);
  // Runs parallel to `candidates`, one entry each, with an empty one for an id the mapper does not
  // know.
  std::vector<std::optional<uint64_t>> ints;
  ints.reserve(candidates.size());
  for (const std::string& c : candidates) {
    auto n = index.id_mapper().get_int(c);
    if (!n)
      return Status::io_error("filterIdsWithin (mapper read for '" + c +
                              "'): " + n.error().message());
    // Pushed before the skip below; otherwise the positions in `ints` and `candidates` would drift
    // apart after the first unknown id.
    ints.push_back(*n);
    if (!*n) continue;
    auto st = universe.add(**n);
    if (!st.is_ok())
      return Status::invalid_argument("filterIdsWithin (candidate universe): " +
                                      st.message());
  }
  // The candidates serve as the universe that negations subtract from. Positive operators do not
  // look at it, so the result may also hold ints outside the candidates.
  auto result = evaluate_filter(index, parsed->doc, 0, &universe, *snapshot);
  if (!result) return std::move(result).error();
  std::vector<std::string> out;
  // Going through the candidates, not the result, removes those outside ints, keeps the caller's
  // order and returns an id twice if it was listed twice.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (ints[i] && result->contains(*ints[i])) out.push_back(candidates[i]);
  return out;
}

}  // namespace tavrin::metadata_index
