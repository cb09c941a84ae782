/*
 * Serves id lookups and mints through whichever mapper is installed, parsing UUID texts on the way
 * in and turning mapper errors into Status on the way out. Each operation takes the reference once
 * and uses that copy to its end, so a replacement in mid-call cannot mix the answers of two
 * mappers.
 */
#include "id_mapping/mapper/shared_id_mapper.h"

#include "common/mutex.h"
#include "durable/uuid_text.h"

namespace tavrin::id_mapping {

Status SharedIdMapper::install(std::shared_ptr<BinaryIdMapper> mapper,
                               IdSpace index_space) {
  if (mapper->id_space() != index_space)
    return Status::failed_precondition(
        std::string("setIdMapper: IdSpace mismatch \u2014 metadata index is ") +
        id_space_name(index_space) + ", mapper is " +
        id_space_name(mapper->id_space()));
  // Receives the replaced reference. Were it the last one, the mapper's destructor would otherwise
  // run under the writer lock and keep the other operations waiting.
  std::shared_ptr<BinaryIdMapper> old;
  {
    WriterLock lock(&mu_);
    old = std::exchange(mapper_, std::move(mapper));
  }
  return Status::ok();  // `old` goes here, outside the lock
}

std::shared_ptr<BinaryIdMapper> SharedIdMapper::mapper() const {
  ReaderLock lock(&mu_);
  return mapper_;
}

uint64_t SharedIdMapper::count_live_ints(std::span<const uint64_t> ints) const {
  const auto m = mapper();
  if (!m) return 0;
  uint64_t live = 0;
  for (uint64_t i : ints)
    if (m->get_uuid(i)) ++live;
  return live;
}

Result<uint64_t> SharedIdMapper::get_or_assign(std::string_view text) const {
  const auto m = mapper();
  if (!m) return Status::failed_precondition("id mapper not injected");
  auto uuid = durable::parse_uuid_hex(text);
  if (!uuid) return uuid.error();
  auto assigned = m->get_or_assign(*uuid);
  if (!assigned) return Status::failed_precondition(assigned.error().message());
  return *assigned;
}

SharedIdMapper::AssignedRows SharedIdMapper::get_or_assign_page(
    std::span<const std::string_view> texts) const {
  AssignedRows rows;
  const auto m = mapper();
  if (!m) {
    if (!texts.empty())
      rows.error = Status::failed_precondition("id mapper not injected");
    return rows;
  }
  // Rows up to the first text that is no UUID; that row fails after them.
  std::vector<UuidBytes> uuids;
  uuids.reserve(texts.size());
  // Stays ok when every text parses, and is then what the last branch below reports.
  Status unparsed;
  for (std::string_view text : texts) {
    auto uuid = durable::parse_uuid_hex(text);
    if (!uuid) {
      unparsed = uuid.error();
      break;
    }
    uuids.push_back(*uuid);
  }
  // With five texts of which the third is malformed, two UUIDs go in; when both succeed, done is 2
  // and the error is row 2's parse failure.
  BinaryIdMapper::AssignedPage page = m->get_or_assign_page(uuids);
  rows.ints = std::move(page.ints);
  rows.known = std::move(page.known);
  rows.done = page.done;
  // The page's arrays cover each UUID given, and past done they may hold ints whose mint failed;
  // cut off, those never reach the caller.
  rows.ints.resize(rows.done);
  rows.known.resize(rows.done);
  // The malformed text ended the input, so a mapper failure is at an earlier row and takes
  // precedence.
  if (page.error)
    rows.error = Status::failed_precondition(page.error->message());
  else
    rows.error = std::move(unparsed);
  return rows;
}

std::vector<std::string> SharedIdMapper::ints_to_uuids(
    std::span<const uint64_t> ints) const {
  std::vector<std::string> out;
  const auto m = mapper();
  if (!m) return out;
  out.reserve(ints.size());
  for (uint64_t i : ints)
    if (auto uuid = m->get_uuid(i)) out.push_back(durable::format_uuid(*uuid));
  return out;
}

std::vector<uint64_t> SharedIdMapper::live_ints() const {
  std::vector<uint64_t> out;
  const auto m = mapper();
  if (!m) return out;
  m->scan_live_ints(0, m->next_int(), out);
  return out;
}

uint64_t SharedIdMapper::size() const {
  const auto m = mapper();
  return m ? m->len() : 0;
}

Result<std::optional<uint64_t>> SharedIdMapper::get_int(
    std::string_view text) const {
  const auto m = mapper();
  if (!m) return std::optional<uint64_t>();
  auto uuid = durable::parse_uuid_hex(text);
  if (!uuid) return std::optional<uint64_t>();
  auto found = m->get_int(*uuid);
  // An unreadable store must not pass for an unmapped UUID.
  if (!found) return Status::io_error(found.error().message());
  return *found;
}

std::optional<std::string> SharedIdMapper::get_uuid(uint64_t entity_int) const {
  const auto m = mapper();
  if (!m) return std::nullopt;
  auto uuid = m->get_uuid(entity_int);
  if (!uuid) return std::nullopt;
  return durable::format_uuid(*uuid);
}

}  // namespace tavrin::id_mapping
