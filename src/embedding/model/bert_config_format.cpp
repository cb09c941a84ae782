/*
 * Turns configuration text into a BertConfig. parse_bert_config walks the root object's members
 * once, finds each name in kKeys and passes the index to read_key, which converts the value and
 * stores it. The first failure stays in a shared status and keeps later members from being read.
 * Repeated names and then missing required keys are looked for only after a walk without failure,
 * so a bad value is reported ahead of a missing field.
 */
#include "embedding/model/bert_config_format.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "codecs/json_document.h"
#include "codecs/json_number.h"
#include "common/text.h"

namespace tavrin::embedding {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

Status field_error(std::string_view text) {
  return Status::corruption(std::string(text));
}

Status invalid_type(const JsonDocument& doc, Node n, std::string_view expected) {
  return field_error("invalid type for `" + std::string(doc.name(n)) +
                     "`: expected " + std::string(expected) + ", found " +
                     JsonDocument::kind_text(doc.kind(n)));
}

// Tells two failures apart: a number that is not an unsigned integer gives "invalid value" and
// shows its text, while any other kind gives "invalid type" and shows only the kind.
Result<uint64_t> read_unsigned(const JsonDocument& doc, Node n) {
  if (doc.kind(n) == Kind::kNumber) {
    if (auto v = codecs::json_unsigned_integer(doc.text(n))) return *v;
    return field_error("invalid value for `" + std::string(doc.name(n)) +
                       "`: expected an unsigned integer, found " +
                       message_value(doc.text(n)));
  }
  return invalid_type(doc, n, "an unsigned integer");
}

Result<double> read_number(const JsonDocument& doc, Node n) {
  double v = 0;
  if (doc.kind(n) == Kind::kNumber && codecs::json_number_to_double(doc.text(n), &v))
    return v;
  return invalid_type(doc, n, "a number");
}

// The match is exact and case-sensitive, so "GELU" is an unknown variant.
Result<HiddenAct> read_hidden_act(const JsonDocument& doc, Node n) {
  if (doc.kind(n) != Kind::kString) return invalid_type(doc, n, "a string");
  const std::string_view t = doc.text(n);
  if (t == "gelu") return HiddenAct::kGelu;
  if (t == "geluapproximate") return HiddenAct::kGeluApproximate;
  if (t == "relu") return HiddenAct::kRelu;
  return field_error("unknown variant " + message_quote(t) +
                     " for `hidden_act`, expected one of `gelu`, "
                     "`geluapproximate`, `relu`");
}

// The keys of the document; `required` ones must be present.
struct Key {
  std::string_view name;
  bool required;
};
// The order is part of the contract: read_key switches on the position in this table. "hidden_act"
// is entry 5 and case 5 reads it, so an entry added or moved here needs its case changed as well.
constexpr std::array<Key, 16> kKeys = {{
    {"vocab_size", true},
    {"hidden_size", true},
    {"num_hidden_layers", true},
    {"num_attention_heads", true},
    {"intermediate_size", true},
    {"hidden_act", true},
    {"hidden_dropout_prob", true},
    {"max_position_embeddings", true},
    {"type_vocab_size", true},
    {"initializer_range", true},
    {"layer_norm_eps", true},
    {"pad_token_id", true},
    {"position_embedding_type", false},
    {"use_cache", false},
    {"classifier_dropout", false},
    {"model_type", false},
}};

// Reads member `n` (named kKeys[key]) into `config`.
Status read_key(const JsonDocument& doc, Node n, size_t key, BertConfig* config) {
  // This helper and the next write through `out` only on success, so a failed read leaves the
  // field as it was.
  auto unsigned_into = [&](uint64_t* out) -> Status {
    auto v = read_unsigned(doc, n);
    if (!v) return v.error();
    *out = *v;
    return Status::ok();
  };
  auto number_into = [&](double* out) -> Status {
    auto v = read_number(doc, n);
    if (!v) return v.error();
    *out = *v;
    return Status::ok();
  };
  switch (key) {
    case 0: return unsigned_into(&config->vocab_size);
    case 1: return unsigned_into(&config->hidden_size);
    case 2: return unsigned_into(&config->num_hidden_layers);
    case 3: return unsigned_into(&config->num_attention_heads);
    case 4: return unsigned_into(&config->intermediate_size);
    case 5: {
      auto act = read_hidden_act(doc, n);
      if (!act) return act.error();
      config->hidden_act = *act;
      return Status::ok();
    }
    case 6: return number_into(&config->hidden_dropout_prob);
    case 7: return unsigned_into(&config->max_position_embeddings);
    case 8: return unsigned_into(&config->type_vocab_size);
    case 9: return number_into(&config->initializer_range);
    case 10: return number_into(&config->layer_norm_eps);
    case 11: return unsigned_into(&config->pad_token_id);
    // Checked but not stored: one value passes, so BertConfig has no field for it.
    case 12:
      if (doc.kind(n) != Kind::kString) return invalid_type(doc, n, "a string");
      if (doc.text(n) != "absolute")
        return field_error("unknown variant " + message_quote(doc.text(n)) +
                           " for `position_embedding_type`, expected `absolute`");
      return Status::ok();
    case 13:
      if (doc.kind(n) != Kind::kBool) return invalid_type(doc, n, "a boolean");
      config->use_cache = doc.boolean(n);
      return Status::ok();
    case 14: {
      // A null leaves the optional empty, the same result as an absent key.
      if (doc.kind(n) == Kind::kNull) return Status::ok();
      // number_into needs a plain double to write to, so the value goes through a local before it
      // fills the optional.
      double v = 0;
      TAVRIN_RETURN_IF_ERROR(number_into(&v));
      config->classifier_dropout = v;
      return Status::ok();
    }
    case 15:
      if (doc.kind(n) == Kind::kNull) return Status::ok();
      if (doc.kind(n) != Kind::kString)
        return invalid_type(doc, n, "a string or null");
      // An empty string still counts as a present value, unlike null.
      config->model_type = std::string(doc.text(n));
      return Status::ok();
  }
  // Cases 0 to 15 cover the 16 entries of kKeys, so only an index without a case would get here,
  // and it would be ignored.
  return Status::ok();
}

}  // namespace

Result<BertConfig> parse_bert_config(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc) return Status::corruption(doc.error().message());
  const Node root = doc->root();
  if (doc->kind(root) != Kind::kObject)
    return Status::corruption(std::string("invalid type: expected a configuration object, found ") +
                              JsonDocument::kind_text(doc->kind(root)));
  BertConfig config;
  std::array<bool, kKeys.size()> seen{};
  std::vector<std::string_view> names;
  Status status;
  doc->for_each_child(root, [&](Node n) {
    // The callback has no return value to end the walk with, so after a failure each remaining
    // member is passed over and the first error survives.
    if (!status.is_ok()) return;
    const std::string_view name = doc->name(n);
    // Recorded before the table lookup, so that unknown names take part in the repeat check after
    // the walk.
    names.push_back(name);
    auto it = std::find_if(kKeys.begin(), kKeys.end(),
                           [&](const Key& k) { return k.name == name; });
    if (it == kKeys.end()) return;  // ignored
    const size_t key = static_cast<size_t>(it - kKeys.begin());
    // A known key's repeat is caught before its second value is read, so it is reported as a
    // duplicate even when that value has the wrong type.
    if (seen[key]) {
      status = field_error("duplicate field `" + message_value(name) + "`");
      return;
    }
    seen[key] = true;
    status = read_key(*doc, n, key, &config);
  });
  if (!status.is_ok()) return status;
  // Keys outside the table are ignored, but not repeated.
  std::sort(names.begin(), names.end());
  // Sorting has put equal names side by side, so comparing neighbours is enough. With several
  // repeats, the one reported is first in name order, not in document order.
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end())
    return field_error("duplicate field `" + message_value(*dup) + "`");
  // Missing keys are reported in table order, one at a time: an empty object fails on
  // `vocab_size`.
  for (size_t k = 0; k < kKeys.size(); ++k)
    if (kKeys[k].required && !seen[k])
      return field_error("missing field `" + std::string(kKeys[k].name) + "`");
  return config;
}

}  // namespace tavrin::embedding
