// Building small storage-root trees for tests of readers of the tree: files
// plain or gzip-compressed, with their directories made on the way.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "codecs/gzip.h"
#include "common/sha256.h"

namespace tavrin::testing {

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string gzip(const std::string& text) {
  return codecs::gzip_compress(text, 6).value();
}

// `path` + ".gz" holding `text` compressed.
inline void write_gz(const std::string& path, const std::string& text) {
  write_file(path + ".gz", gzip(text));
}

inline void make_dir(const std::string& path) {
  std::filesystem::create_directories(path);
}

// The census digest of a listing: the first 32 hex digits of its SHA-256.
inline std::string listing_digest(const std::string& listing) {
  return sha256_to_hex(
             sha256(std::span(reinterpret_cast<const uint8_t*>(listing.data()),
                              listing.size())))
      .substr(0, 32);
}

}  // namespace tavrin::testing

namespace tavrin::testing {

// root/entities/{kind}/{shard}/{id}: `kind` "nouns" or "verbs", `shard` the
// directory name ("0a").
inline std::string entity_dir(const std::string& root, const std::string& kind,
                              const std::string& shard, const std::string& id) {
  return root + "/entities/" + kind + "/" + shard + "/" + id;
}

}  // namespace tavrin::testing
