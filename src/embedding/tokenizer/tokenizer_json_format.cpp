/*
 * Turns a tokenizer description in JSON into a TokenizerSpec, one top-level section at a time.
 * parse_tokenizer_json parses the text and hands each section that is present and not null to its
 * reader, which pulls typed members out through Fields and fills the spec. The readers share one
 * Status: the first fault stays in it, reads after it yield nothing and the remaining sections are
 * skipped. An optional member left out keeps the default from the spec structs. Some members are
 * checked for type or value although the spec has no place for them.
 */
#include "embedding/tokenizer/tokenizer_json_format.h"

#include <algorithm>
#include <limits>

#include "codecs/json_document.h"
#include "codecs/json_number.h"
#include "common/text.h"

namespace tavrin::embedding {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;
constexpr Node kNone = JsonDocument::kNoNode;
// The longest fixed padding and the largest padding multiple accepted: a
// batch is never padded beyond this by a description alone.
constexpr uint64_t kMaxPadding = 65536;

// Reads typed fields of one object of the document; the first fault wins
// and names the section it is in ("padding: invalid type for `pad_id` ...").
class Fields {
 public:
  Fields(const JsonDocument& doc, Node object, std::string section,
         Status* status)
      : doc_(doc), object_(object), section_(std::move(section)), status_(status) {
    // The kind is asked only while no fault is recorded, so a Fields built after a fault neither
    // touches the node nor replaces the message.
    if (status_->is_ok() && doc_.kind(object_) != Kind::kObject)
      fail("expected an object");
  }

  // Speaks for the shared status, so it is also false after a fault recorded through another
  // Fields on the same Status.
  bool ok() const { return status_->is_ok(); }
  const JsonDocument& doc() const { return doc_; }

  // The member `name`, or kNone when it is absent (or null and `null_ok`),
  // or after a fault; a missing required member is a fault.
  Node get(std::string_view name, bool required) {
    if (!ok()) return kNone;
    const Node n = doc_.find(object_, name);
    // A member that is present but null comes back as a node, and the typed readers below then
    // refuse it as the wrong type.
    if (n == kNone) {
      if (required) fail("missing field `" + std::string(name) + "`");
      return kNone;
    }
    return n;
  }

  // Empty stands for both an absent member and a fault. Callers therefore keep their default on
  // empty and look at ok() before they use the result or dereference a required value.
  std::optional<bool> boolean(std::string_view name, bool required = false) {
    const Node n = get(name, required);
    if (n == kNone) return std::nullopt;
    // The comma operator records the fault first and then returns the empty optional.
    if (doc_.kind(n) != Kind::kBool) return type_fault(name, "a boolean"), std::nullopt;
    return doc_.boolean(n);
  }
  std::optional<uint64_t> unsigned_int(std::string_view name, bool required = false,
                                       uint64_t max = UINT64_MAX) {
    const Node n = get(name, required);
    if (n == kNone) return std::nullopt;
    return unsigned_value(n, name, max);
  }
  std::optional<std::string> text(std::string_view name, bool required = false) {
    const Node n = get(name, required);
    if (n == kNone) return std::nullopt;
    if (doc_.kind(n) != Kind::kString) return type_fault(name, "a string"), std::nullopt;
    return std::string(doc_.text(n));
  }
  // Works on a node rather than a member name, so array elements and vocabulary entries get the
  // same check; `what` only labels the message. A number that json_unsigned_integer gives no value
  // for fails like a string would.
  std::optional<uint64_t> unsigned_value(Node n, std::string_view what,
                                         uint64_t max = UINT64_MAX) {
    std::optional<uint64_t> v;
    if (doc_.kind(n) == Kind::kNumber) v = codecs::json_unsigned_integer(doc_.text(n));
    if (!v || *v > max) {
      // The wording follows the limit: with a max of 65536 the message ends in "an unsigned
      // integer up to 65536".
      type_fault(what, max == UINT64_MAX   ? "an unsigned integer"
                       : max == UINT32_MAX ? "an unsigned 32-bit integer"
                                           : "an unsigned integer up to " + std::to_string(max));
      return std::nullopt;
    }
    return v;
  }

  void type_fault(std::string_view name, std::string_view expected) {
    fail("invalid value for `" + std::string(name) + "`: expected " +
         std::string(expected));
  }
  void fail(const std::string& what) {
    // Writes only while the status is still ok, which is what keeps the first fault from being
    // overwritten by those that follow from it.
    if (ok()) *status_ = Status::corruption(section_ + ": " + what);
  }

 private:
  // Neither the document nor the status is owned; both must outlive this object.
  const JsonDocument& doc_;
  Node object_;
  std::string section_;
  Status* status_;
};

// A member `name` of `object` that is absent or null.
bool absent(const JsonDocument& doc, Node object, std::string_view name) {
  // Needed before a typed read wherever null is allowed to mean "not set", since the typed readers
  // count null as a fault.
  const Node n = doc.find(object, name);
  return n == kNone || doc.kind(n) == Kind::kNull;
}

std::optional<std::string> type_of(Fields& f) {
  return f.text("type", /*required=*/true);
}

void read_normalizer(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                     Status* status) {
  Fields f(doc, n, "normalizer", status);
  auto type = type_of(f);
  if (!f.ok()) return;
  if (*type != "BertNormalizer") {
    f.fail("unsupported type " + message_quote(*type) + " (supported: BertNormalizer)");
    return;
  }
  NormalizerSpec ns;
  if (auto v = f.boolean("clean_text")) ns.clean_text = *v;
  if (auto v = f.boolean("handle_chinese_chars")) ns.handle_chinese_chars = *v;
  // Left unset on null or absence, which differs from false: unset means the setting follows
  // lowercase.
  if (!absent(doc, n, "strip_accents")) ns.strip_accents = f.boolean("strip_accents");
  if (auto v = f.boolean("lowercase")) ns.lowercase = *v;
  // Stored only when every field was read, so a faulty section leaves the spec's normalizer empty.
  if (f.ok()) spec->normalizer = ns;
}

// Appends to `out` in document order. A Sequence adds no entry of its own: its items are read
// recursively into the same list, so [Split, [Split, Bert]] ends up as three flat entries.
void read_pre_tokenizer(const JsonDocument& doc, Node n, int depth,
                        std::vector<PreTokenizerSpec>* out, Status* status) {
  Fields f(doc, n, "pre_tokenizer", status);
  auto type = type_of(f);
  if (!f.ok()) return;
  if (*type == "BertPreTokenizer") {
    // A default PreTokenizerSpec already has kind kBert, and its other fields matter to Split
    // only.
    out->push_back({});
    return;
  }
  if (*type == "Sequence") {
    const Node list = f.get("pretokenizers", true);
    if (!f.ok()) return;
    if (doc.kind(list) != Kind::kArray) return f.type_fault("pretokenizers", "an array");
    // Bounds the recursion. The outermost call has depth 0, so Sequences at depths 0 to 7 are read
    // and a ninth one inside them is refused; other types are still accepted at depth 8.
    if (depth >= 8) return f.fail("Sequence nested more than 8 deep");
    doc.for_each_child(list, [&](Node item) {
      // The walk cannot be stopped from the callback, so the items after a fault are passed over
      // here.
      if (status->is_ok()) read_pre_tokenizer(doc, item, depth + 1, out, status);
    });
    return;
  }
  if (*type != "Split") {
    f.fail("unsupported type " + message_quote(*type) +
           " (supported: BertPreTokenizer, Split, Sequence)");
    return;
  }
  PreTokenizerSpec p;
  p.kind = PreTokenizerSpec::Kind::kSplit;
  const Node pattern = f.get("pattern", true);
  if (!f.ok()) return;
  // Uses the same status as `f` with a longer section name, so a fault in the pattern is seen
  // through either object.
  Fields pf(doc, pattern, "pre_tokenizer: pattern", status);
  if (!pf.ok()) return;
  // The count comes before first_child, so exactly one member exists when its name is read.
  if (doc.child_count(pattern) != 1)
    return pf.fail("expected one of `Regex` or `String`");
  const Node only = doc.first_child(pattern);
  if (doc.name(only) != "Regex" && doc.name(only) != "String")
    return pf.fail("expected one of `Regex` or `String`");
  p.pattern_is_regex = doc.name(only) == "Regex";
  if (doc.kind(only) != Kind::kString) return pf.type_fault(doc.name(only), "a string");
  p.pattern = std::string(doc.text(only));
  auto behavior = f.text("behavior", true);
  if (!f.ok()) return;
  static constexpr std::pair<std::string_view, SplitBehavior> kBehaviors[] = {
      {"Removed", SplitBehavior::kRemoved},
      {"Isolated", SplitBehavior::kIsolated},
      {"MergedWithPrevious", SplitBehavior::kMergedWithPrevious},
      {"MergedWithNext", SplitBehavior::kMergedWithNext},
      {"Contiguous", SplitBehavior::kContiguous},
  };
  // Names must match exactly, case included.
  auto it = std::find_if(std::begin(kBehaviors), std::end(kBehaviors),
                         [&](const auto& b) { return b.first == *behavior; });
  if (it == std::end(kBehaviors))
    return f.fail("unknown behavior " + message_quote(*behavior));
  p.behavior = it->second;
  if (auto v = f.boolean("invert")) p.invert = *v;
  // `invert` may have just failed, hence the last check before the entry is added.
  if (f.ok()) out->push_back(std::move(p));
}

void read_model(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                Status* status) {
  Fields f(doc, n, "model", status);
  auto type = type_of(f);
  if (!f.ok()) return;
  if (*type != "WordPiece") {
    f.fail("unsupported type " + message_quote(*type) + " (supported: WordPiece)");
    return;
  }
  // Written in place, unlike the other sections. A fault can leave the model half filled, but
  // parse_tokenizer_json then returns the status and not the spec.
  WordPieceSpec& m = spec->model;
  if (auto v = f.text("unk_token")) m.unk_token = *v;
  if (auto v = f.text("continuing_subword_prefix")) m.continuing_subword_prefix = *v;
  if (auto v = f.unsigned_int("max_input_chars_per_word")) m.max_input_chars_per_word = *v;
  const Node vocab = f.get("vocab", true);
  if (!f.ok()) return;
  if (doc.kind(vocab) != Kind::kObject) return f.type_fault("vocab", "an object");
  m.vocab.reserve(doc.child_count(vocab));
  // Entries keep document order and repeated names are not looked for here; WordPiece::create
  // refuses them.
  doc.for_each_child(vocab, [&](Node entry) {
    if (!f.ok()) return;
    auto id = f.unsigned_value(entry, "vocab", UINT32_MAX);
    if (id) m.vocab.emplace_back(std::string(doc.name(entry)), static_cast<uint32_t>(*id));
  });
}

// Reads one piece, an object whose only member's name gives its kind. Returns empty exactly when
// it has recorded a fault in `f`.
std::optional<TemplatePiece> read_template_piece(Fields& f, Node item) {
  const JsonDocument& doc = f.doc();
  if (doc.kind(item) != Kind::kObject || doc.child_count(item) != 1) {
    f.fail("a template piece must be {\"SpecialToken\": ...} or {\"Sequence\": ...}");
    return std::nullopt;
  }
  const Node body = doc.first_child(item);
  const std::string_view kind = doc.name(body);
  if (kind != "SpecialToken" && kind != "Sequence") {
    f.fail("unknown template piece " + message_quote(kind));
    return std::nullopt;
  }
  // A separate status lets the inner message be wrapped by the outer section: a piece without its
  // id reads "post_processor: SpecialToken: missing field `id`".
  Status inner;
  Fields pf(doc, body, std::string(kind), &inner);
  TemplatePiece piece;
  piece.is_special = kind == "SpecialToken";
  auto id = pf.text("id", true);
  auto type_id = pf.unsigned_int("type_id", true, UINT32_MAX);
  if (!inner.is_ok()) {
    f.fail(inner.message());
    return std::nullopt;
  }
  // With `inner` ok both required values are present, so they can be dereferenced from here on.
  if (!piece.is_special && *id != "A" && *id != "B") {
    f.fail("unknown sequence " + message_quote(*id) + " (expected A or B)");
    return std::nullopt;
  }
  piece.special_id = *id;
  piece.type_id = static_cast<uint32_t>(*type_id);
  return piece;
}

void read_template(const JsonDocument& doc, Fields& f, PostProcessorSpec* post) {
  // Both templates are required and checked piece by piece, but only the pieces of "single" are
  // stored. A malformed "pair" therefore still refuses the description.
  for (const char* which : {"single", "pair"}) {
    const Node list = f.get(which, true);
    if (!f.ok()) return;
    if (doc.kind(list) != Kind::kArray) return f.type_fault(which, "an array");
    doc.for_each_child(list, [&](Node item) {
      if (!f.ok()) return;
      auto piece = read_template_piece(f, item);
      if (piece && std::string_view(which) == "single") {
        // A single text has no second sequence, so B is accepted in the pair template only.
        if (!piece->is_special && piece->special_id != "A")
          return f.fail("the single template names sequence B");
        post->single.push_back(std::move(*piece));
      }
    });
  }
  const Node specials = f.get("special_tokens", true);
  if (!f.ok()) return;
  if (doc.kind(specials) != Kind::kObject)
    return f.type_fault("special_tokens", "an object");
  doc.for_each_child(specials, [&](Node entry) {
    if (!f.ok()) return;
    Status inner;
    Fields ef(doc, entry, "special token", &inner);
    SpecialTokenSpec s;
    auto id = ef.text("id", true);
    const Node ids = ef.get("ids", true);
    // After a fault `ids` may be kNone, so its kind is asked only while `inner` is ok; the same
    // test keeps the loop below from walking something that is not an array.
    if (inner.is_ok() && doc.kind(ids) != Kind::kArray) ef.type_fault("ids", "an array");
    if (inner.is_ok())
      doc.for_each_child(ids, [&](Node v) {
        if (auto x = ef.unsigned_value(v, "ids", UINT32_MAX))
          s.ids.push_back(static_cast<uint32_t>(*x));
      });
    if (!inner.is_ok()) return f.fail(inner.message());
    s.id = *id;
    post->special_tokens.push_back(std::move(s));
  });
  // Runs last because the templates are read before special_tokens. Once it passes, each special
  // piece of the single template has an entry to take its ids from.
  for (const TemplatePiece& p : post->single) {
    if (!p.is_special) continue;
    auto it = std::find_if(post->special_tokens.begin(), post->special_tokens.end(),
                           [&](const SpecialTokenSpec& s) { return s.id == p.special_id; });
    if (it == post->special_tokens.end())
      return f.fail("special token " + message_quote(p.special_id) +
                    " of the single template is not in special_tokens");
  }
}

// BertProcessing: [CLS] A [SEP], as a template.
void read_bert_processing(const JsonDocument& doc, Fields& f,
                          PostProcessorSpec* post) {
  for (const char* which : {"cls", "sep"}) {
    const Node pair = f.get(which, true);
    if (!f.ok()) return;
    // The tests run in this order so that first_child is asked only of an array known to have two
    // items.
    if (doc.kind(pair) != Kind::kArray || doc.child_count(pair) != 2 ||
        doc.kind(doc.first_child(pair)) != Kind::kString)
      return f.type_fault(which, "a [token, id] pair");
    const Node token = doc.first_child(pair);
    auto id = f.unsigned_value(doc.next_sibling(pair, token), which, UINT32_MAX);
    if (!id) return;
    // The pair ["[CLS]", 101] becomes the entry "[CLS]" with the id list {101}.
    post->special_tokens.push_back({std::string(doc.text(token)), {static_cast<uint32_t>(*id)}});
  }
  // Relies on the loop order: entry 0 is "cls" and entry 1 is "sep". Any fault has returned by
  // now, so both exist.
  post->single = {{true, post->special_tokens[0].id, 0},
                  {false, "A", 0},
                  {true, post->special_tokens[1].id, 0}};
}

void read_post_processor(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                         Status* status) {
  Fields f(doc, n, "post_processor", status);
  auto type = type_of(f);
  if (!f.ok()) return;
  PostProcessorSpec post;
  if (*type == "TemplateProcessing") {
    read_template(doc, f, &post);
  } else if (*type == "BertProcessing") {
    read_bert_processing(doc, f, &post);
  } else {
    return f.fail("unsupported type " + message_quote(*type) +
                  " (supported: TemplateProcessing, BertProcessing)");
  }
  // `post` is built aside and moved over only when complete.
  if (f.ok()) spec->post_processor = std::move(post);
}

void read_truncation(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                     Status* status) {
  Fields f(doc, n, "truncation", status);
  TruncationSpec t;
  auto max_length = f.unsigned_int("max_length", true);
  if (auto d = f.text("direction")) {
    if (*d != "Left" && *d != "Right") return f.fail("unknown direction " + message_quote(*d));
    t.from_left = *d == "Left";
  }
  // The name is checked but not kept, as TruncationSpec has no strategy.
  if (auto s = f.text("strategy")) {
    if (*s != "LongestFirst" && *s != "OnlyFirst" && *s != "OnlySecond")
      return f.fail("unknown strategy " + message_quote(*s));
  }
  // Read for its type check alone; the value is dropped.
  f.unsigned_int("stride");
  if (!f.ok()) return;
  t.max_length = *max_length;
  spec->truncation = t;
}

void read_padding(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                  Status* status) {
  Fields f(doc, n, "padding", status);
  PaddingSpec p;
  const Node strategy = f.get("strategy", false);
  if (strategy != kNone) {
    // Nothing to store: an unset fixed_length already means the batch's longest. Leaving the
    // strategy out has the same effect, while a null one is refused below.
    if (doc.kind(strategy) == Kind::kString && doc.text(strategy) == "BatchLongest") {
    } else if (doc.kind(strategy) == Kind::kObject && doc.child_count(strategy) == 1 &&
               doc.name(doc.first_child(strategy)) == "Fixed") {
      p.fixed_length = f.unsigned_value(doc.first_child(strategy), "Fixed", kMaxPadding);
    } else {
      return f.fail("strategy must be \"BatchLongest\" or {\"Fixed\": n}");
    }
  }
  if (auto d = f.text("direction")) {
    if (*d != "Left" && *d != "Right") return f.fail("unknown direction " + message_quote(*d));
    p.on_left = *d == "Left";
  }
  if (!absent(doc, n, "pad_to_multiple_of"))
    p.multiple_of = f.unsigned_int("pad_to_multiple_of", false, kMaxPadding);
  if (auto v = f.unsigned_int("pad_id", false, UINT32_MAX)) p.pad_id = static_cast<uint32_t>(*v);
  if (auto v = f.unsigned_int("pad_type_id", false, UINT32_MAX))
    p.pad_type_id = static_cast<uint32_t>(*v);
  // Only the type is checked; padding is described by pad_id and pad_type_id.
  f.text("pad_token");
  if (f.ok()) spec->padding = p;
}

void read_added_tokens(const JsonDocument& doc, Node n, TokenizerSpec* spec,
                       Status* status) {
  // Tested by hand because Fields expects an object and this section is an array.
  if (doc.kind(n) != Kind::kArray) {
    *status = Status::corruption("added_tokens: expected an array");
    return;
  }
  doc.for_each_child(n, [&](Node item) {
    if (!status->is_ok()) return;
    Fields f(doc, item, "added_tokens", status);
    AddedTokenSpec t;
    auto id = f.unsigned_int("id", true, UINT32_MAX);
    auto content = f.text("content", true);
    if (auto v = f.boolean("single_word")) t.single_word = *v;
    if (auto v = f.boolean("lstrip")) t.lstrip = *v;
    if (auto v = f.boolean("rstrip")) t.rstrip = *v;
    if (auto v = f.boolean("normalized")) t.normalized = *v;
    if (auto v = f.boolean("special")) t.special = *v;
    if (!f.ok()) return;
    // Empty text occurs at every position of any input, so it could not mark out a token.
    if (content->empty()) return f.fail("a token's content is empty");
    t.id = static_cast<uint32_t>(*id);
    t.content = std::move(*content);
    spec->added_tokens.push_back(std::move(t));
  });
}

}  // namespace

Result<TokenizerSpec> parse_tokenizer_json(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc) return Status::corruption(doc.error().message());
  const Node root = doc->root();
  if (doc->kind(root) != Kind::kObject)
    return Status::corruption("expected a tokenizer object");
  TokenizerSpec spec;
  Status status;
  const Node model = doc->find(root, "model");
  if (model == kNone) return Status::corruption("missing field `model`");
  // Skips sections that are missing or null, and all of them after a fault. The order of the calls
  // below thus decides which fault is reported when several sections have one.
  auto section = [&](std::string_view name, auto read) {
    if (!status.is_ok() || absent(*doc, root, name)) return;
    read(*doc, doc->find(root, name), &spec, &status);
  };
  section("added_tokens", read_added_tokens);
  section("normalizer", read_normalizer);
  // Called directly because this reader also takes a depth and writes to a list, which does not
  // fit the shape `section` expects.
  if (status.is_ok() && !absent(*doc, root, "pre_tokenizer"))
    read_pre_tokenizer(*doc, doc->find(root, "pre_tokenizer"), 0,
                       &spec.pre_tokenizers, &status);
  section("model", read_model);
  section("post_processor", read_post_processor);
  section("truncation", read_truncation);
  section("padding", read_padding);
  if (!status.is_ok()) return status;
  return spec;
}

}  // namespace tavrin::embedding
