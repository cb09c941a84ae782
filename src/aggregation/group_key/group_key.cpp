/*
 * Builds group keys and writes them as key text or JSON. set_key_value keeps the entries sorted by
 * path, and both writers walk them in that order, so the output does not depend on the order in
 * which the values were set.
 */
#include "aggregation/group_key/group_key.h"

#include <algorithm>
#include <cmath>

#include "codecs/json_number.h"
#include "codecs/json_writer.h"

namespace tavrin::aggregation {

void append_key_number(std::string* out, double x) {
  // NaN and the infinities have no decimal digits, so they are told apart before
  // append_plain_decimal is reached.
  if (std::isnan(x)) {
    out->append("NaN");
  } else if (std::isinf(x)) {
    out->append(x < 0 ? "-inf" : "inf");
  } else {
    codecs::append_plain_decimal(out, x);
  }
}

void append_key_value(std::string* out, const GroupKeyValue& v) {
  if (v.is_number)
    append_key_number(out, v.number);
  else
    out->append(v.text);
}

std::string group_key_text(const GroupKey& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out.push_back('|');
    out.append(key[i].first);
    out.push_back('=');
    append_key_value(&out, key[i].second);
  }
  return out;
}

void append_group_key_json(std::string* out, const GroupKey& key) {
  out->push_back('{');
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out->push_back(',');
    codecs::append_json_string(out, key[i].first);
    out->push_back(':');
    const GroupKeyValue& v = key[i].second;
    if (!v.is_number)
      codecs::append_json_string(out, v.text);
    else if (std::isfinite(v.number))
      codecs::append_json_double(out, v.number);
    else
      out->append("null");
  }
  out->push_back('}');
}

void set_key_value(GroupKey* key, std::string_view path, GroupKeyValue value) {
  // The search relies on the key being sorted already, and inserting at the position found keeps
  // it so: setting b in a key of a and c finds c and inserts before it.
  auto it = std::lower_bound(
      key->begin(), key->end(), path,
      [](const auto& entry, std::string_view p) { return entry.first < p; });
  if (it != key->end() && it->first == path)
    it->second = std::move(value);
  else
    key->insert(it, {std::string(path), std::move(value)});
}

}  // namespace tavrin::aggregation
