/*
 * Writes a migration manifest as indented JSON and reads it back. Writing appends straight to one
 * string through small object writers, which must be opened and closed in nesting order. Reading
 * parses the bytes, lets a decoder fill typed values from the document nodes, and checks the
 * version last. Inside the decoder a fault is an optional text, where nullopt means success; the
 * outer function turns it into a corruption status.
 */
#include "store_services/shard_migration/shard_migration_format.h"

#include <array>
#include <optional>
#include <string_view>

#include "codecs/json_document.h"
#include "codecs/json_fields.h"
#include "codecs/json_writer.h"

namespace tavrin::store_services {

// ---- Writing ----------------------------------------------------------------

namespace {

// Lines of one object at one indent: `"key": value`, comma-separated.
class PrettyObject {
 public:
  // Writes the opening brace at once, so an object must be constructed at the point where its
  // value belongs. `indent` is the column of the closing brace; members stand two columns further
  // in.
  PrettyObject(std::string* out, int indent) : out_(out), indent_(indent) {
    out_->push_back('{');
  }
  PrettyObject& raw(std::string_view key, std::string_view value) {
    begin(key);
    out_->append(value);
    return *this;
  }
  PrettyObject& text(std::string_view key, std::string_view value) {
    begin(key);
    codecs::append_json_string(out_, value);
    return *this;
  }
  PrettyObject& integer(std::string_view key, uint64_t value) {
    begin(key);
    codecs::append_json_integer(out_, value);
    return *this;
  }
  // Starts a member whose value the caller writes.
  void begin(std::string_view key) {
    // The comma goes before a member rather than after it, so the last one has none trailing and
    // close() need not know which it was.
    if (members_++ > 0) out_->push_back(',');
    out_->push_back('\n');
    out_->append(indent_ + 2, ' ');
    codecs::append_json_string(out_, key);
    out_->append(": ");
  }
  void close() {
    out_->push_back('\n');
    out_->append(indent_, ' ');
    out_->push_back('}');
  }

 private:
  std::string* out_;
  int indent_;
  int members_ = 0;
};

}  // namespace

std::string encode_shard_migration_manifest(const ShardMigrationManifest& m) {
  std::string out;
  out.reserve(256);
  PrettyObject root(&out, 0);
  root.integer("version", m.version())
      .text("currentDepth", shard_depth_json(m.current_depth()));
  // Leaves the output just after "state": so that the constructor below can supply the value.
  // Swapping these two lines would put the brace before its key.
  root.begin("state");
  PrettyObject state(&out, 2);
  if (const auto* g = std::get_if<ShardMigrationMigrating>(&m.state())) {
    state.text("kind", "migrating")
        .text("targetDepth", shard_depth_json(g->target_depth))
        .integer("scanned", g->scanned)
        .integer("total", g->total)
        .integer("startedAtMs", g->started_at_ms)
        .integer("lastProgressAtMs", g->last_progress_at_ms);
  } else if (const auto* c =
                 std::get_if<ShardMigrationCommitting>(&m.state())) {
    state.text("kind", "committing")
        .text("targetDepth", shard_depth_json(c->target_depth))
        .integer("startedAtMs", c->started_at_ms);
  } else {
    state.text("kind", "idle");
  }
  // Both writers append to the same string, so the inner object has to be closed before the outer
  // one.
  state.close();
  root.close();
  return out;
}

// ---- Reading ----------------------------------------------------------------

namespace {

using codecs::describe_json_value;
using codecs::json_error_at;
using codecs::JsonDocument;
using codecs::JsonFields;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;
using Failure = std::optional<std::string>;

// Walks a parsed document and fills the manifest's typed values. Its methods return a Failure and
// write through an out pointer. It keeps a reference to the document, which must outlive it.
class ManifestDecoder {
 public:
  explicit ManifestDecoder(const JsonDocument& doc) : doc_(doc) {}

  // The manifest, or the fault (with its position) and the version read.
  Result<ShardMigrationManifest> decode(uint32_t* version) {
    const Node root = doc_.root();
    if (doc_.kind(root) != Kind::kObject)
      return Status::corruption(
          invalid_type(root, "struct ShardMigrationManifest"));
    // The order matters: the position of a name here is the case number in the switch below and
    // the index passed to missing().
    static constexpr std::array<std::string_view, 3> kNames = {
        "version", "currentDepth", "state"};
    // These starting values are not defaults for absent members; missing() below turns absence
    // into a failure.
    ShardDepth current = ShardDepth::kTwo;
    ShardMigrationState state;
    JsonFields fields(doc_, root, kNames);
    Failure failure = fields.each([&](size_t i, Node v) -> Failure {
      switch (i) {
        case 0: return u32(v, version);
        case 1: return depth(v, &current);
        default: return state_object(v, &state);
      }
    });
    // Absence is checked only when the members that are present were read without fault, so a bad
    // value is reported ahead of a missing one.
    if (!failure) failure = fields.missing({0, 1, 2});
    if (failure) return Status::corruption(std::move(*failure));
    return ShardMigrationManifest(current, state);
  }

 private:
  std::string invalid_type(Node v, std::string_view expected) const {
    return json_error_at(doc_, v,
                         "invalid type: " + describe_json_value(doc_, v) +
                             ", expected " + std::string(expected));
  }

  Failure u64(Node v, uint64_t* out) const {
    const std::optional<uint64_t> n = codecs::json_u64(doc_, v);
    if (!n) return invalid_type(v, "u64");
    *out = *n;
    return std::nullopt;
  }

  Failure u32(Node v, uint32_t* out) const {
    uint64_t n = 0;
    // The fault text from u64 is dropped and built anew, because it would name u64 as the expected
    // type.
    if (u64(v, &n)) return invalid_type(v, "u32");
    // An integer such as 4294967296 has the right type but is too large, so it gets an "invalid
    // value" message instead of "invalid type".
    if (n > UINT32_MAX)
      return json_error_at(doc_, v,
                           "invalid value: integer `" + std::to_string(n) +
                               "`, expected u32");
    *out = static_cast<uint32_t>(n);
    return std::nullopt;
  }

  // One of the texts of `variants`; its index in *out.
  template <size_t N>
  Failure variant(Node v, const std::array<std::string_view, N>& variants,
                  size_t* out) const {
    // Builds the list of choices for the messages: two variants read "`two` or `three`", three
    // read "`idle`, `migrating` or `committing`".
    std::string expected;
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) expected += i + 1 == N ? " or " : ", ";
      expected += "`" + std::string(variants[i]) + "`";
    }
    // The kind is tested before the text is compared, so a number or object is reported as a wrong
    // type and a string outside the list as an unknown variant.
    if (doc_.kind(v) != Kind::kString)
      return invalid_type(v, "one of " + expected);
    for (size_t i = 0; i < N; ++i) {
      if (doc_.text(v) == variants[i]) {
        *out = i;
        return std::nullopt;
      }
    }
    return json_error_at(doc_, v,
                         "unknown variant `" + std::string(doc_.text(v)) +
                             "`, expected " + expected);
  }

  Failure depth(Node v, ShardDepth* out) const {
    static constexpr std::array<std::string_view, 2> kDepths = {"two", "three"};
    size_t i = 0;
    if (Failure f = variant(v, kDepths, &i)) return f;
    *out = i == 0 ? ShardDepth::kTwo : ShardDepth::kThree;
    return std::nullopt;
  }

  // Reads the state in two passes over the same object. The first finds `kind`, and the second, in
  // migrating() or committing(), reads the fields that belong to it. An idle state needs no second
  // pass.
  Failure state_object(Node v, ShardMigrationState* out) const {
    if (doc_.kind(v) != Kind::kObject)
      return invalid_type(v, "internally tagged enum ShardMigrationState");
    // The tag may stand anywhere; find it first.
    static constexpr std::array<std::string_view, 1> kTag = {"kind"};
    // The position of a name is the case number in the switch below, so a new kind needs an entry
    // in both places.
    static constexpr std::array<std::string_view, 3> kKinds = {
        "idle", "migrating", "committing"};
    size_t kind = 0;
    JsonFields tag(doc_, v, kTag);
    Failure failure = tag.each(
        [&](size_t, Node k) -> Failure { return variant(k, kKinds, &kind); });
    if (!failure) failure = tag.missing({0});
    if (failure) return failure;
    switch (kind) {
      case 0:
        *out = ShardMigrationIdle{};
        return std::nullopt;
      case 1:
        return migrating(v, out);
      default:
        return committing(v, out);
    }
  }

  Failure migrating(Node v, ShardMigrationState* out) const {
    static constexpr std::array<std::string_view, 5> kNames = {
        "targetDepth", "scanned", "total", "startedAtMs", "lastProgressAtMs"};
    // Fields are gathered in a local, and `out` is assigned only after all five are present and
    // valid; a failure leaves it unchanged. The depth given here is a mere starting value that the
    // required `targetDepth` replaces.
    ShardMigrationMigrating m{ShardDepth::kTwo};
    JsonFields fields(doc_, v, kNames);
    Failure failure = fields.each([&](size_t i, Node f) -> Failure {
      switch (i) {
        case 0: return depth(f, &m.target_depth);
        case 1: return u64(f, &m.scanned);
        case 2: return u64(f, &m.total);
        case 3: return u64(f, &m.started_at_ms);
        default: return u64(f, &m.last_progress_at_ms);
      }
    });
    if (!failure) failure = fields.missing({0, 1, 2, 3, 4});
    if (failure) return failure;
    *out = m;
    return std::nullopt;
  }

  Failure committing(Node v, ShardMigrationState* out) const {
    static constexpr std::array<std::string_view, 2> kNames = {"targetDepth",
                                                               "startedAtMs"};
    // Filled like the migrating state, with `out` untouched on failure, but with two required
    // fields.
    ShardMigrationCommitting c{ShardDepth::kTwo};
    JsonFields fields(doc_, v, kNames);
    Failure failure = fields.each([&](size_t i, Node f) -> Failure {
      return i == 0 ? depth(f, &c.target_depth) : u64(f, &c.started_at_ms);
    });
    if (!failure) failure = fields.missing({0, 1});
    if (failure) return failure;
    *out = c;
    return std::nullopt;
  }

  const JsonDocument& doc_;
};

// Gives syntax faults and faults of content the same message start, so callers see one form for
// either.
Status decode_failed(const std::string& fault) {
  return Status::corruption("shard_migration: manifest JSON decode failed: " +
                            fault);
}

}  // namespace

// Parses, decodes, then checks the version. The parsed document stays in a local because the
// decoder refers to it. The text is a view of `bytes`, not a copy.
Result<ShardMigrationManifest> decode_shard_migration_manifest(
    std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  auto parsed = JsonDocument::parse(text);
  if (!parsed) return decode_failed(parsed.error().message());
  uint32_t version = 0;
  auto manifest = ManifestDecoder(*parsed).decode(&version);
  if (!manifest) return decode_failed(manifest.error().message());
  // The manifest object is built without the version that was read, so a mismatch has to be caught
  // here or it would be lost. As decoding comes first, a manifest of another version with a
  // malformed member reports the decode fault, not the version.
  if (version != kShardMigrationManifestVersion)
    return Status::corruption("shard_migration: unsupported manifest version " +
                              std::to_string(version) + " (expected " +
                              std::to_string(kShardMigrationManifestVersion) +
                              ")");
  return std::move(manifest).value();
}

}  // namespace tavrin::store_services
