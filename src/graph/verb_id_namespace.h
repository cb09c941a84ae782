// VerbIdNamespace: gives every verb id (the verb's UUID text, as JavaScript
// hands it in) a dense verb int, the number under which the graph keeps the
// verb's endpoints, tree entries and membership. Once assigned, a verb int
// never changes. Two forms, fixed at construction:
//
//   persistent  a BinaryIdMapper over "verb-uuid-to-int.mkv" and
//               "verb-int-to-uuid.bin" in the index's directory; accepts only
//               canonical UUID texts (durable/uuid_text.h) and keeps both
//               directions durable (at-ack, as the mapper's mints are);
//   in memory   64 shards, each a mutex over a map from the exact id text
//               (any bytes, the empty text included) to its int (a text in
//               lowercase canonical UUID form is keyed by its 16 bytes in a
//               flat map, any other by the text itself), and one
//               counter handing out 0, 1, 2, ... in arrival order; lost when
//               the namespace is dropped.
//
// Both forms have an id space that bounds the ints they hand out: at most
// 2^32 - 2 for U32, 2^64 - 2 for U64.
//
// Thread safety: every method may be called from any thread. In memory, a
// call locks the one shard of its text (FNV-1a 64 of the text, low 6 bits),
// so texts of different shards proceed in parallel and share only the
// counter; the persistent form locks as the mapper does. Maintenance may run
// on another thread while writers continue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/id_space.h"
#include "common/mutex.h"
#include "common/result_objects.h"
#include "common/status.h"
#include "durable/file_system.h"
#include "durable/uuid_text.h"
#include "graph/uuid_int_map.h"
#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::graph {

// The store directories of the persistent form, inside the index's directory.
inline constexpr std::string_view kVerbUuidToIntDir = "verb-uuid-to-int.mkv";
inline constexpr std::string_view kVerbIntToUuidDir = "verb-int-to-uuid.bin";
inline constexpr size_t kVerbIdShards = 64;

struct VerbIdNamespaceErrorTraits {
  enum class Kind : uint8_t {
    kBinaryIdMapper = 0,     // the mapper failed (I/O, write brake, int
                             // ceiling); its error is the cause
    kInMemoryExhausted = 1,  // the in-memory form reached its id-space ceiling
    kIdSpaceMismatch = 2,    // the directory holds verb ints of the other width
    kInvalidVerbId = 3,      // a non-canonical UUID text (persistent form)
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kBinaryIdMapper, StatusCode::kOk, "BinaryIdMapper"},
      {Kind::kInMemoryExhausted, StatusCode::kFailedPrecondition,
       "VerbIdNamespace: in-memory namespace exhausted at IdSpace ceiling "
       "({0})"},
      {Kind::kIdSpaceMismatch, StatusCode::kFailedPrecondition,
       "VerbIdNamespace: IdSpace mismatch \u2014 on disk = {0}, requested = "
       "{1}; this directory was created with a different verb-id width and "
       "cannot be reopened under the new one (run the offline migrator)"},
      {Kind::kInvalidVerbId, StatusCode::kInvalidArgument,
       "VerbIdNamespace: invalid verb-id \u2014 verb-id must be a canonical "
       "UUID string (e.g. '550e8400-e29b-41d4-a716-446655440000'); got: "
       "'{0}'"},
  };
};

// message() is "BinaryIdMapper: <mapper text>" or "VerbIdNamespace: ...".
class VerbIdNamespaceError : public Error<VerbIdNamespaceErrorTraits> {
 public:
  using Error::Error;

  static VerbIdNamespaceError mapper(const id_mapping::BinaryIdMapperError& e) {
    VerbIdNamespaceError error(Kind::kBinaryIdMapper);
    error.set_cause(e.to_status());
    return error;
  }
  static VerbIdNamespaceError in_memory_exhausted(IdSpace space) {
    return VerbIdNamespaceError(Kind::kInMemoryExhausted, id_space_name(space));
  }
  static VerbIdNamespaceError id_space_mismatch(IdSpace on_disk,
                                                IdSpace requested) {
    return VerbIdNamespaceError(Kind::kIdSpaceMismatch, id_space_name(on_disk),
                                id_space_name(requested));
  }
  static VerbIdNamespaceError invalid_verb_id(std::string_view verb_id) {
    return VerbIdNamespaceError(Kind::kInvalidVerbId, std::string(verb_id));
  }
};

template <class T>
using VerbIdResult = Result<T, VerbIdNamespaceError>;

class VerbIdNamespace {
 public:
  enum class Form : uint8_t { kInMemory, kPersistent };

  // An empty in-memory namespace.
  static std::shared_ptr<VerbIdNamespace> in_memory(IdSpace space);
  // An in-memory namespace whose next int is `next_int`: a hook for tests of
  // the ceiling, which no caller reaches otherwise.
  static std::shared_ptr<VerbIdNamespace> in_memory_starting_at(
      IdSpace space, uint64_t next_int);

  // Opens the persistent namespace in `dir` (its two store directories are
  // joined to it; an empty `dir` names the working directory). When neither
  // store directory exists a new mapper of `space` is created; otherwise the
  // existing one is opened with its consistency check and torn-pair repair,
  // and any failure of that is returned (a damaged mapper is never replaced
  // by a new one). Errors: kBinaryIdMapper with the mapper's error;
  // kIdSpaceMismatch when the mapper opened holds the other width. One
  // writer per directory pair (the mapper's locks); a second open in this
  // process shares the open mapper.
  static VerbIdResult<std::shared_ptr<VerbIdNamespace>> open_persistent(
      durable::FileSystem& fs, const std::string& dir, IdSpace space);

  VerbIdNamespace(const VerbIdNamespace&) = delete;
  VerbIdNamespace& operator=(const VerbIdNamespace&) = delete;
  ~VerbIdNamespace();

  Form form() const { return mapper_ ? Form::kPersistent : Form::kInMemory; }
  IdSpace id_space() const { return space_; }

  // The int of `verb_id`, assigned when it has none. Persistent: a text that
  // is not a canonical UUID is kInvalidVerbId; a new int is durable when
  // this returns; mapper errors (its brake, its ceiling, I/O) as
  // kBinaryIdMapper. In memory: kInMemoryExhausted once the next int would
  // pass the ceiling (nothing is inserted; known texts still resolve).
  VerbIdResult<uint64_t> get_or_assign(std::string_view verb_id);

  // The int of `verb_id`, or nullopt; never assigns. Persistent: a text that
  // is not a canonical UUID has no int (no error); a failed read of the
  // uuid_to_int store is kBinaryIdMapper.
  VerbIdResult<std::optional<uint64_t>> lookup(std::string_view verb_id) const;

  // The UUID of `verb_int` in the persistent form; nullopt in memory or when
  // the int has none.
  std::optional<durable::UuidBytes> uuid_of(uint64_t verb_int) const;

  // One unforced maintenance pass of the mapper's two stores within
  // `budget`, its rows' store names prefixed "verb-" (verb-uuid_to_int,
  // verb-int_to_uuid). In memory: no rows. Blocks for the passes.
  std::vector<MaintenanceReport> run_maintenance(
      std::chrono::nanoseconds budget);
  // The same, forced (no backoff, no threshold).
  std::vector<MaintenanceReport> run_forced_maintenance(
      std::chrono::nanoseconds budget);
  // The mapper's status rows, renamed the same way; none in memory.
  std::vector<MaintenanceStatus> maintenance_status() const;
  // The mapper's arena trim, each row's arena label prefixed "verb-"; none
  // in memory.
  std::vector<ArenaTrimReport> trim_arenas();

  // What the open of the mapper's two stores recovered or dropped (torn
  // tails, records taken from archives, unreadable archives, a torn base
  // quarantined), one text per store with anything to say, named
  // "verb-uuid_to_int" and "verb-int_to_uuid". Empty in memory or when both
  // opened clean.
  std::vector<std::string> open_recovery() const;

  // The mapper of the persistent form; nullptr in memory.
  const std::shared_ptr<id_mapping::BinaryIdMapper>& mapper() const {
    return mapper_;
  }

 private:
  // Exact byte comparison; lookups by string_view without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  struct alignas(64) Shard {
    Mutex mu;
    UuidIntMap uuid_ints TAVRIN_GUARDED_BY(mu);
    std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> ints
        TAVRIN_GUARDED_BY(mu);
  };

  VerbIdNamespace(IdSpace space, uint64_t next_int);
  VerbIdNamespace(IdSpace space,
                  std::shared_ptr<id_mapping::BinaryIdMapper> mapper);

  // In memory: takes the next int, or nullopt past the ceiling (the counter
  // then stays one past it, never wrapping).
  std::optional<uint64_t> take_next_int();

  const IdSpace space_;
  std::shared_ptr<id_mapping::BinaryIdMapper> mapper_;  // persistent form
  std::unique_ptr<Shard[]> shards_;                     // in-memory form
  std::atomic<uint64_t> next_int_{0};                   // in-memory form
};

// The shard of an in-memory verb id text: FNV-1a 64 of its bytes, mod 64.
size_t verb_id_shard(std::string_view verb_id);

}  // namespace tavrin::graph
