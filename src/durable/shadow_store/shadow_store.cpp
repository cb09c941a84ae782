/*
 * Builds the texts and checks file names for the ShadowStore template, which calls in here while
 * it opens a store. Name checks decide whether a head's names may be used and whether a directory
 * without a head still holds store files. The other functions fill refusal templates and word the
 * outcomes of probes, torn bases and log recovery. Nothing here touches the store's files or keeps
 * state, so no lock or call order is needed.
 */
#include "durable/shadow_store/shadow_store.h"

#include <algorithm>

#include "common/log.h"

namespace tavrin::durable::shadow_store {

// A failed stat says nothing about whether the file exists. Taking it for "missing" could lead the
// open to create over live data, so callers return this status instead, with the cause's OS error
// kept.
Status probe_fault_status(const std::string& path, const Status& cause) {
  return Status::io_error(
      "existence probe FAULTED for " + path + " (" + cause.message() +
          ") \u2014 refusing to decide open-vs-create on a fault (create "
          "truncates); restore storage health and reopen",
      cause.os_error());
}

namespace {

// Empty input fails, so "base-.mkv" has no number. The digits are not parsed, so their count is
// unbounded.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// "<word>-<digits>.<extension>" with the rest of `name` after it returned in
// `rest`.
bool numbered_name(std::string_view name, std::string_view word,
                   std::string_view extension, std::string_view* rest) {
  // The size test must precede the index: a name equal to `word` has no character at that
  // position.
  if (!name.starts_with(word) || name.size() <= word.size() ||
      name[word.size()] != '-')
    return false;
  name.remove_prefix(word.size() + 1);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !all_digits(name.substr(0, dot)))
    return false;
  name.remove_prefix(dot + 1);
  // Only a prefix match: "delta-3.log.17.archive" passes with ".17.archive" in `rest`, so callers
  // must check `rest` themselves.
  if (!name.starts_with(extension)) return false;
  *rest = name.substr(extension.size());
  return true;
}

}  // namespace

// load_or_start_head() refuses to start afresh when a name passes here, so a form left out would
// let a new head hide existing data.
bool is_store_file_name(std::string_view name,
                        std::string_view base_extension) {
  std::string_view rest;
  if (numbered_name(name, kBaseWord, base_extension, &rest))
    return rest.empty();
  if (!numbered_name(name, kDeltaWord, kDeltaLogExtension, &rest)) return false;
  if (rest.empty()) return true;
  constexpr std::string_view kArchive = ".archive";
  // The size test keeps the subtraction below from wrapping and demands a digit: ".17.archive" has
  // 11 characters, more than 9, and leaves "17".
  return rest.size() > kArchive.size() + 1 && rest.front() == '.' &&
         rest.ends_with(kArchive) &&
         all_digits(rest.substr(1, rest.size() - 1 - kArchive.size()));
}

std::string fill_text(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        values) {
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('{');
    out += text.substr(0, open);
    if (open == std::string_view::npos) break;
    text.remove_prefix(open);
    const size_t close = text.find('}');
    bool filled = false;
    for (const auto& [name, value] : values) {
      // `text` starts at the brace here, so for "{dir}" `close` is 4, the length of "dir" plus
      // one. Without a closing brace nothing matches.
      if (close == name.size() + 1 && text.substr(1, name.size()) == name) {
        out += value;
        filled = true;
        break;
      }
    }
    // An unknown placeholder gives up only its brace, so "{x{dir}" still gets its inner "{dir}"
    // filled. Values go straight to `out` and are not scanned again: a path containing "{heal}"
    // stays as it is.
    const size_t taken = filled ? close + 1 : 1;
    if (!filled) out += '{';
    text.remove_prefix(taken);
  }
  return out;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Stricter than is_store_file_name(): an archive name is refused, as is any other key.
bool is_own_head_name(std::string_view key, std::string_view name,
                      std::string_view base_extension) {
  std::string_view rest;
  if (key == kHeadKeyBase)
    return numbered_name(name, kBaseWord, base_extension, &rest) &&
           rest.empty();
  if (key == kHeadKeyDelta)
    return numbered_name(name, kDeltaWord, kDeltaLogExtension, &rest) &&
           rest.empty();
  return false;
}

void write_torn_base_healed_line(std::string_view label,
                                 const std::string& path,
                                 std::string_view torn_class,
                                 std::string_view detail,
                                 const std::string& moved_to) {
  log_line(
      std::string(label) + " base store " + path +
      " is TORN at open (" + std::string(torn_class) + ": " +
      std::string(detail) +
      ") \u2014 a legal power-cut artifact of an unflushed create. The "
      "generation-0 base is empty by construction, so nothing is lost: "
      "quarantined to " +
      moved_to +
      " and recreated empty; the delta log replay restores every mutation. "
      "Open proceeds (FM3 quarantine-and-heal).");
}

std::optional<std::string> open_recovery_text(std::string_view store,
                                              const LogOpenReport& report,
                                              std::string_view quarantined) {
  // One finding is enough for the full text, zero counts included.
  if (report.torn_tail_bytes == 0 && report.archive_records == 0 &&
      report.unreadable_archives == 0 && !report.recreated &&
      quarantined.empty())
    return std::nullopt;
  std::string text =
      std::string(store) +
      " delta log: " + std::to_string(report.torn_tail_bytes) +
      " torn tail byte(s) dropped, " + std::to_string(report.archive_records) +
      " record(s) recovered from archives, " +
      std::to_string(report.unreadable_archives) + " unreadable archive(s)";
  if (report.recreated) text += ", live log recreated";
  if (!quarantined.empty())
    text += ", torn base quarantined to " + std::string(quarantined);
  return text;
}

std::string torn_compacted_base_text(std::string_view detail,
                                     const std::string& path,
                                     uint64_t generation,
                                     std::string_view heal_route) {
  return std::string(detail) + " \u2014 but " + path +
         " belongs to compacted generation " + std::to_string(generation) +
         " and held folded content a legal power cut cannot zero (the fold "
         "flushes the base before the sync'd head swap). Refusing to open "
         "over unknowable loss; " +
         std::string(heal_route);
}

}  // namespace tavrin::durable::shadow_store
