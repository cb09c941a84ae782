/*
 * Summarises a directory tree as an entry count, a byte total and a digest, and compares two such
 * summaries. take_census lists the root and admits names by prefix; the Accumulator then walks
 * each admitted entry and feeds its lines to one running hash. Names are sorted at each listed
 * level so that the directory's own order does not change the digest. Line format, sort order and
 * depth all shape the digest, so a change to one of them makes stored digests differ.
 */
#include "store_services/census/census.h"

#include <algorithm>

#include "common/sha256.h"
#include "common/text.h"

namespace tavrin::store_services {
namespace {

// Depth of the directories summarised by their name count.
constexpr int kSummaryDepth = 3;

// A listed name: as it lies on disk, and as text (invalid UTF-8 replaced).
struct Name {
  std::string on_disk;
  std::string text;
};

// The names of `dir` in JavaScript string order (a stable sort).
Result<std::vector<Name>> list_dir_js_order(durable::FileSystem& fs,
                                            const std::string& dir) {
  auto listed = fs.list_dir(dir);
  if (!listed) return listed.error();
  std::vector<Name> names;
  names.reserve(listed->size());
  for (std::string& name : *listed) {
    // The text serves sorting, prefix tests and the hashed lines. Paths are built from the raw
    // name, because a replaced one may not exist on disk.
    std::string text = is_valid_utf8(name) ? name : utf8_lossy(name);
    names.push_back({std::move(name), std::move(text)});
  }
  // Two different invalid names can turn into the same text; a stable sort leaves them in the
  // order they were listed.
  std::stable_sort(names.begin(), names.end(),
                   [](const Name& a, const Name& b) {
                     return js_string_cmp(a.text, b.text) < 0;
                   });
  return names;
}

// The walk's state: the listing is hashed as it is written.
class Accumulator {
 public:
  explicit Accumulator(durable::FileSystem& fs) : fs_(fs) {}

  bool limit_reached() const { return limit_reached_; }

  // Adds the lines of one entry (and of what it holds, to depth 3).
  void census_entry(const std::string& path, const std::string& relative,
                    int depth) {
    if (limit_reached_) return;
    auto info = fs_.stat(path);
    // A failed stat and a vanished entry give the same line. It counts as an entry with no bytes,
    // and the walk goes on.
    if (!info || !info->exists) return line(relative + "|gone");
    if (!info->is_directory) {
      bytes_ += info->size;
      return line(relative + "|" + std::to_string(info->size));
    }
    // For a/b/c, a is at depth 1 and c at depth 3. If c is a directory of five names it adds the
    // single line "a/b/c/|5", and the sizes of its files do not enter the byte total.
    if (depth == kSummaryDepth) {
      auto listed = fs_.list_dir(path);
      if (!listed) return line(relative + "/|unreadable");
      return line(relative + "/|" + std::to_string(listed->size()));
    }
    // A directory above the summary depth writes no line of its own when it can be listed; it
    // shows through its children's lines.
    auto children = list_dir_js_order(fs_, path);
    if (!children) return line(relative + "/|unreadable");
    for (const Name& child : *children) {
      // A child's subtree may have reached the limit, so the flag is tested again before the next
      // path is built.
      if (limit_reached_) return;
      census_entry(durable::path_join(path, child.on_disk),
                   relative + "/" + child.text, depth + 1);
    }
  }

  CensusResult finish() {
    CensusResult result;
    result.entries = entries_;
    result.bytes = bytes_;
    // The listing is incomplete here, so no digest is given; the counts cover what was walked
    // before the stop.
    if (limit_reached_) {
      result.mode = CensusMode::kCounted;
      return result;
    }
    result.mode = CensusMode::kDigest;
    // Keeps the first 32 hex digits, which is 128 bits of the hash.
    result.digest = sha256_to_hex(sha_.finish()).substr(0, 32);
    return result;
  }

 private:
  void line(const std::string& text) {
    // entries_ is still the count before this line, so the separator goes between lines and
    // neither leads nor trails.
    if (entries_ > 0) sha_.update("\n", 1);
    sha_.update(text.data(), text.size());
    // A tree of exactly the limit still gets a digest. The line after it sets the flag, so a
    // stopped census reports the limit plus one.
    if (++entries_ > kCensusEntryLimit) limit_reached_ = true;
  }

  durable::FileSystem& fs_;
  Sha256 sha_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  bool limit_reached_ = false;
};

std::string shape_text(const CensusResult& a, const CensusResult& c) {
  return std::to_string(a.entries) + " → " + std::to_string(c.entries) +
         " artifact(s), " + std::to_string(a.bytes) + " → " +
         std::to_string(c.bytes) + " byte(s)";
}

}  // namespace

std::string_view census_mode_text(CensusMode mode) {
  return mode == CensusMode::kCounted ? "counted" : "digest";
}

std::optional<CensusResult> take_census(
    durable::FileSystem& fs, const std::string& blob_root,
    const std::vector<std::string>& prefixes) {
  // An unreadable root gives no census, whereas an unreadable directory below it becomes a line in
  // one.
  auto names = list_dir_js_order(fs, blob_root);
  if (!names) return std::nullopt;
  Accumulator census(fs);
  for (const Name& name : *names) {
    // Without prefixes no name is admitted and the census is empty; an empty prefix admits every
    // name.
    const bool admitted = std::any_of(
        prefixes.begin(), prefixes.end(),
        [&](const std::string& p) { return name.text.starts_with(p); });
    if (!admitted) continue;
    census.census_entry(durable::path_join(blob_root, name.on_disk), name.text,
                        1);
    if (census.limit_reached()) break;
  }
  return census.finish();
}

// The first argument is the attested census, the second the fresh one. The tests run from
// strongest to weakest evidence: equal digests, equal counts, growth, and drift for the rest.
CensusVerdict compare_census(const CensusResult& a, const CensusResult& c) {
  const bool either_counted =
      a.mode == CensusMode::kCounted || c.mode == CensusMode::kCounted;
  if (a.mode == CensusMode::kDigest && c.mode == CensusMode::kDigest &&
      a.digest && c.digest && *a.digest == *c.digest)
    return {CensusVerdictKind::kSame,
            std::to_string(c.entries) + " artifact(s) verified byte-exact"};
  if (either_counted && a.entries == c.entries && a.bytes == c.bytes)
    return {CensusVerdictKind::kSame,
            std::to_string(c.entries) + " artifact(s) and " +
                std::to_string(c.bytes) +
                " byte(s) unchanged — counted-only, so this is count equality "
                "rather than a byte-exact digest"};
  // Growth is judged by the totals alone: 10 entries and 500 bytes against 12 and 600 grew,
  // against 12 and 400 drifted. Equal totals under differing digests are drift as well, since one
  // total has to rise.
  if (c.entries >= a.entries && c.bytes >= a.bytes &&
      (c.entries > a.entries || c.bytes > a.bytes))
    return {CensusVerdictKind::kGrew,
            "the artifact set only GREW since the attestation (" +
                shape_text(a, c) +
                ") — the shape a process that kept writing and then stopped "
                "without closing leaves behind"};
  if (either_counted)
    return {CensusVerdictKind::kDrift,
            "census is counted-only on at least one side (" +
                std::string(census_mode_text(a.mode)) + "/" +
                std::string(census_mode_text(c.mode)) + "); " +
                shape_text(a, c)};
  return {CensusVerdictKind::kDrift,
          "census digest " + a.digest.value_or("none") + " vs " +
              c.digest.value_or("none") + "; " + shape_text(a, c)};
}

}  // namespace tavrin::store_services
