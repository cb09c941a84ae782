// The shard-migration manifest document: the bytes of a
// ShardMigrationManifest that JavaScript stores and hands back. The page
// docs/formats/shard_migration.md describes it.
//
//   {
//     "version": 1,
//     "currentDepth": "two",
//     "state": {
//       "kind": "migrating",
//       "targetDepth": "three",
//       "scanned": 0,
//       "total": 500,
//       "startedAtMs": 120,
//       "lastProgressAtMs": 120
//     }
//   }
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/status.h"
#include "store_services/shard_migration/shard_migration_manifest.h"

namespace tavrin::store_services {

// The document, pretty-printed (two spaces per level, no final newline).
std::string encode_shard_migration_manifest(const ShardMigrationManifest& m);

// Reads a document strictly: any layout and key order, unknown keys
// ignored, every known key required once, nothing but white space after
// it. Failures: "shard_migration: manifest JSON decode failed: {fault} at
// line L column C", or "shard_migration: unsupported manifest version N
// (expected 1)" for a well-formed document of another version.
Result<ShardMigrationManifest> decode_shard_migration_manifest(
    std::span<const uint8_t> bytes);

}  // namespace tavrin::store_services
