/*
 * Builds the file names of a store directory and moves torn files aside. A quarantine joins the
 * file's directory, its name and a time stamp into a stem, probes numbered variants until one
 * seems free, then renames the file there. The probe and the rename are separate steps, so nothing
 * else may create such names in between.
 */
#include "durable/shadow_store/store_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/clock.h"
#include "common/text.h"

namespace tavrin::durable::shadow_store {
namespace {

constexpr int kQuarantineNames = 1024;

// The path up to and including the separator before its last component.
std::string directory_prefix(const std::string& path) {
  // Trailing separators are skipped first, so "d/base-3.mkv/" gives "d/" and not the whole path. A
  // bare name gives an empty prefix, which keeps the target relative as well.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool is_taken(durable::FileSystem& fs, const std::string& candidate) {
  // A failed stat counts as not taken: the search ends there and the rename reports its own
  // result.
  auto info = fs.stat(candidate);
  return info.is_ok() && info->exists;
}

}  // namespace

std::string store_file_name(std::string_view word, uint64_t number,
                            std::string_view extension) {
  std::string name(word);
  name += '-';
  name += std::to_string(number);
  name += '.';
  name += extension;
  return name;
}

Result<std::string> quarantine_torn_artifact(durable::FileSystem& fs,
                                             const std::string& path) {
  return quarantine_torn_artifact_at(fs, path, Clock::system()->wall_ms());
}

Result<std::string> quarantine_torn_artifact_at(durable::FileSystem& fs,
                                                const std::string& path,
                                                uint64_t now_ms) {
  const std::string name = durable::file_name(path);
  // These names denote no file that a suffix could be added to, so they are refused before
  // anything is probed.
  if (name.empty() || name == "." || name == ".." || name == "/" ||
      !is_valid_utf8(name))
    return Status::io_error(
        "quarantine_torn_artifact: path " + path + " has no utf-8 file name",
        EINVAL);

  const std::string stem =
      directory_prefix(path) + name + ".torn-" + std::to_string(now_ms);
  std::string target = stem;
  for (int i = 1; is_taken(fs, target); ++i) {
    // The plain stem is probed first, then "-1" to "-1023", which makes 1024 names; i reaches 1024
    // only when all were taken.
    if (i == kQuarantineNames)
      return Status::io_error(
          "quarantine_torn_artifact: " + std::to_string(kQuarantineNames) +
              " quarantine names already taken for " + path,
          EEXIST);
    target = stem + "-" + std::to_string(i);
  }
  Status s = fs.rename(path, target);
  if (!s.is_ok()) return s;
  return target;
}

std::string quarantine_refusal_text(std::string_view torn_message,
                                    std::string_view rename_error,
                                    std::string_view path) {
  std::string text(torn_message);
  text += " — AND the quarantine rename failed (";
  text += rename_error;
  text += "); refusing to recreate over un-preserved evidence at ";
  text += path;
  return text;
}

}  // namespace tavrin::durable::shadow_store
