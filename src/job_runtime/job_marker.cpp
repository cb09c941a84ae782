/*
 * Turns a JobMarker into its pretty-printed JSON document and back. Encoding writes the fields in
 * the order of kKeys, and decoding uses the same table to match member names or array positions,
 * so the table, the Key values and the encoder's calls must stay aligned. Decoding parses the
 * text, converts fields up to the first error, looks for missing ones, then compares the format
 * and the job name. Between the helpers an empty error string means success; callers get a
 * MarkerReadError.
 */
#include "job_runtime/job_marker.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "codecs/js_number_text.h"
#include "codecs/json_document.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/civil_date.h"
#include "common/text.h"

namespace tavrin::job_runtime {

namespace {

using codecs::JsonDocument;
using Node = JsonDocument::Node;

// The position of a name is its Key value, its place in the written document and its place in the
// array form; moving an entry changes all three.
constexpr std::array<std::string_view, 10> kKeys = {
    "_fmt",   "job",       "startedAt", "updatedAt", "attempt",
    "cursor", "processed", "total",     "state",     "lastError"};
enum Key : size_t {
  kFmt, kJob, kStartedAt, kUpdatedAt, kAttempt,
  kCursor, kProcessed, kTotal, kState, kLastError,
};
// Indexed by Key. cursor, total and lastError may be absent from an object, which then reads the
// same as null; the array form has no absent fields and does not consult this table.
constexpr bool kRequired[10] = {true,  true, true,  true, true,
                                false, true, false, true, false};

// The decoder compares against these same texts, so a changed spelling makes markers already on
// disk unreadable.
std::string_view state_text(MarkerState state) {
  switch (state) {
    case MarkerState::kRunning: return "running";
    case MarkerState::kDone: return "done";
    case MarkerState::kFailed: return "failed";
  }
  return "running";
}

// Marker texts are written as valid UTF-8 (ill-formed bytes replaced).
void append_json_string(std::string* out, std::string_view raw) {
  // Well-formed text is passed on as it is; the copy with replaced bytes is made just for damaged
  // text.
  if (is_valid_utf8(raw)) {
    codecs::append_json_string(out, raw);
  } else {
    codecs::append_json_string(out, utf8_lossy(raw));
  }
}

void append_optional_string(std::string* out,
                            const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out->append("null");
  }
}

// Shortest round-trip digits; whole numbers get ".0"; an exponent when the
// decimal point lies more than 16 digits left or 5 zeros right of them.
void append_json_f64(std::string* out, double x) {
  // JSON has no notation for NaN or infinity. A total written as null reads back as no total, but
  // processed must be a number, so a marker with a non-finite processed is refused when decoded.
  if (!std::isfinite(x)) {
    out->append("null");
    return;
  }
  if (x == 0) {
    // Zero is settled before any digits are requested, and signbit keeps the sign, which x == 0
    // cannot tell apart.
    out->append(std::signbit(x) ? "-0.0" : "0.0");
    return;
  }
  if (x < 0) out->push_back('-');
  const codecs::ShortestDigits d = codecs::shortest_digits(x);
  const std::string_view digits(d.digits, d.count);
  const int k = d.count;
  const int point = d.point;  // |x| = 0.digits × 10^point
  // Whole numbers: 1200 has digits "12" and point 4, so two zeros are added and the result is
  // "1200.0".
  if (point >= k && point <= 16) {
    out->append(digits);
    out->append(point - k, '0');
    out->append(".0");
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12" + "." +
    // "5".
    out->append(digits.substr(0, point));
    out->push_back('.');
    out->append(digits.substr(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00123 has digits "123" and point -2, so two zeros go between "0." and the
    // digits.
    out->append("0.");
    out->append(-point, '0');
    out->append(digits);
  } else {
    // Exponent form puts one digit before the decimal point, hence point - 1: 1.5e-7 has digits
    // "15" and point -6 and is written "1.5e-7", while 1e21 has the single digit "1" and gets no
    // decimal point.
    out->push_back(digits[0]);
    if (k > 1) {
      out->push_back('.');
      out->append(digits.substr(1));
    }
    out->push_back('e');
    out->append(std::to_string(point - 1));
  }
}

void append_optional_f64(std::string* out, const std::optional<double>& x) {
  if (x) {
    append_json_f64(out, *x);
  } else {
    out->append("null");
  }
}

// ---- decoding -----------------------------------------------------------

// " at line L column C" of the last byte of the document's value: where a
// reader that checks members after the whole object stands.
std::string end_position(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r' || text[end - 1] == '\t'))
    --end;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// Describes the value actually met, for the "invalid type" messages.
std::string found(const JsonDocument& doc, Node n) {
  switch (doc.kind(n)) {
    case JsonDocument::Kind::kNull: return "null";
    case JsonDocument::Kind::kBool:
      return doc.boolean(n) ? "boolean `true`" : "boolean `false`";
    case JsonDocument::Kind::kNumber:
      return "number `" + codecs::number_token_text(doc.text(n)) + "`";
    case JsonDocument::Kind::kString:
      return "string " + message_quote(doc.text(n));
    case JsonDocument::Kind::kArray: return "sequence";
    case JsonDocument::Kind::kObject: return "map";
  }
  return "value";
}

// Converts one JSON value at a time into its JobMarker field. It keeps a reference to the document
// and a view of the text, so both must outlive it. The conversion helpers leave the position out
// of their messages; decode_fields() appends it once.
class MarkerDecoder {
 public:
  MarkerDecoder(const JsonDocument& doc, std::string_view text)
      : doc_(doc), text_(text) {}

  // Empty on success; else the message without the position.
  std::string field(size_t key, Node n, JobMarker* m) {
    switch (key) {
      case kFmt: return u32(n, &m->fmt);
      case kJob: return string(n, &m->job);
      case kStartedAt: return string(n, &m->started_at);
      case kUpdatedAt: return string(n, &m->updated_at);
      case kAttempt: return u32(n, &m->attempt);
      case kCursor: return optional_string(n, &m->cursor);
      case kProcessed: return f64(n, &m->processed);
      case kTotal: {
        // Null leaves the total empty, as in a fresh JobMarker; the same holds for cursor and
        // last_error in optional_string().
        if (doc_.kind(n) == JsonDocument::Kind::kNull) return {};
        double v = 0;
        std::string e = f64(n, &v);
        if (e.empty()) m->total = v;
        return e;
      }
      case kState: return state(n, &m->state);
      case kLastError: return optional_string(n, &m->last_error);
    }
    return {};
  }

  std::string position() const { return end_position(text_); }

 private:
  std::string invalid(Node n, std::string_view expected) const {
    return "invalid type: " + found(doc_, n) + ", expected " +
           std::string(expected);
  }
  std::string u32(Node n, uint32_t* out) const {
    if (doc_.kind(n) != JsonDocument::Kind::kNumber) return invalid(n, "u32");
    const std::string_view t = doc_.text(n);
    const bool negative = !t.empty() && t[0] == '-';
    const std::string_view digits = negative ? t.substr(1) : t;
    // A fraction or an exponent makes the number a wrong type, not a value out of range: 1.0 and
    // 1e3 are both refused here, although they are whole.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
      return invalid(n, "u32");
    uint64_t v = 0;
    bool fits = !negative;
    for (const char c : digits) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Testing after each digit stops the loop long before v could overflow 64 bits, however long
      // the number is. 4294967295 passes; 4294967296 exceeds the limit at its last digit.
      if (v > UINT32_MAX) {
        fits = false;
        break;
      }
    }
    if (!fits || (negative && digits != "0"))
      return "invalid value: integer `" + codecs::number_token_text(t) +
             "`, expected u32";
    *out = static_cast<uint32_t>(v);
    return {};
  }
  std::string string(Node n, std::string* out) const {
    if (doc_.kind(n) != JsonDocument::Kind::kString)
      return invalid(n, "a string");
    *out = std::string(doc_.text(n));
    return {};
  }
  std::string optional_string(Node n, std::optional<std::string>* out) const {
    if (doc_.kind(n) == JsonDocument::Kind::kNull) return {};
    std::string v;
    std::string e = string(n, &v);
    // The output is set after a successful conversion, so a failed one leaves the field as it was.
    if (e.empty()) *out = std::move(v);
    return e;
  }
  std::string f64(Node n, double* out) const {
    if (doc_.kind(n) != JsonDocument::Kind::kNumber) return invalid(n, "f64");
    if (!codecs::json_number_to_double(doc_.text(n), out))
      return invalid(n, "f64");
    return {};
  }
  std::string state(Node n, MarkerState* out) const {
    if (doc_.kind(n) != JsonDocument::Kind::kString)
      return invalid(n, "a marker state");
    const std::string_view t = doc_.text(n);
    // Matching is exact and case-sensitive. A new MarkerState must be added to this list as well
    // as to state_text(), or its markers cannot be read back.
    for (MarkerState s :
         {MarkerState::kRunning, MarkerState::kDone, MarkerState::kFailed}) {
      if (t == state_text(s)) {
        *out = s;
        return {};
      }
    }
    return "unknown variant " + message_quote(t) +
           ", expected one of `running`, `done`, `failed`";
  }

  const JsonDocument& doc_;
  std::string_view text_;
};

MarkerReadError unparseable(std::string message) {
  return MarkerReadError(MarkerReadError::Kind::kUnparseable,
                         std::move(message));
}

Result<JobMarker, MarkerReadError> decode_fields(const JsonDocument& doc,
                                                 std::string_view text) {
  MarkerDecoder decoder(doc, text);
  JobMarker m;
  const Node root = doc.root();
  if (doc.kind(root) == JsonDocument::Kind::kArray) {
    const uint32_t n = doc.child_count(root);
    // Values in an array have no names, so their position alone decides the field; a shorter or
    // longer array is refused before anything is converted.
    if (n != kKeys.size())
      return unparseable("invalid length " + std::to_string(n) +
                         ", expected struct JobMarker with 10 elements" +
                         decoder.position());
    size_t key = 0;
    std::string error;
    doc.for_each_child(root, [&](Node c) {
      // Once an error is set the remaining children are passed over, so the message names the
      // first bad value.
      if (error.empty()) error = decoder.field(key, c, &m);
      ++key;
    });
    if (!error.empty()) return unparseable(error + decoder.position());
    return m;
  }
  if (doc.kind(root) != JsonDocument::Kind::kObject)
    return unparseable("invalid type: " + found(doc, root) +
                       ", expected struct JobMarker" + decoder.position());
  bool seen[kKeys.size()] = {};
  std::string error;
  doc.for_each_child(root, [&](Node c) {
    if (!error.empty()) return;
    const std::string_view name = doc.name(c);
    for (size_t key = 0; key < kKeys.size(); ++key) {
      if (name != kKeys[key]) continue;
      // A repeated known key is an error even if both values agree. Names not in kKeys fall out of
      // the loop unnoticed, repeated or not.
      if (seen[key]) {
        error = "duplicate field `" + std::string(name) + "`";
      } else {
        seen[key] = true;
        error = decoder.field(key, c, &m);
      }
      return;
    }
  });
  if (!error.empty()) return unparseable(error + decoder.position());
  // Runs after the conversion errors were reported, so a bad value takes precedence over a missing
  // key. Of several missing keys, the first in kKeys order is named.
  for (size_t key = 0; key < kKeys.size(); ++key) {
    if (kRequired[key] && !seen[key])
      return unparseable("missing field `" + std::string(kKeys[key]) + "`" +
                         decoder.position());
  }
  return m;
}

}  // namespace

// Splits the time into whole days, which give the date, and the milliseconds left in the day. For
// 1700000000123 that is day 19675, which is 2023-11-14, and 80000123 ms, which is 22:13:20.123.
std::string marker_timestamp(uint64_t unix_ms) {
  const uint64_t days = unix_ms / 86400000;
  const uint64_t in_day = unix_ms % 86400000;
  const auto [year, month, day] = civil_from_days(static_cast<int64_t>(days));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day),
                static_cast<unsigned>(in_day / 3600000),
                static_cast<unsigned>(in_day / 60000 % 60),
                static_cast<unsigned>(in_day / 1000 % 60),
                static_cast<unsigned>(in_day % 1000));
  return buf;
}

std::string encode_marker_document(const JobMarker& m) {
  std::string out = "{\n";
  // Each key writes the separator of the line before it, and index 0 writes none, so kFmt has to
  // come first and no comma follows the last value.
  auto key = [&](size_t k) {
    if (k != 0) out.append(",\n");
    out.append("  \"");
    out.append(kKeys[k]);
    out.append("\": ");
  };
  key(kFmt);
  out.append(std::to_string(m.fmt));
  key(kJob);
  append_json_string(&out, m.job);
  key(kStartedAt);
  append_json_string(&out, m.started_at);
  key(kUpdatedAt);
  append_json_string(&out, m.updated_at);
  key(kAttempt);
  out.append(std::to_string(m.attempt));
  key(kCursor);
  append_optional_string(&out, m.cursor);
  key(kProcessed);
  append_json_f64(&out, m.processed);
  key(kTotal);
  append_optional_f64(&out, m.total);
  key(kState);
  append_json_string(&out, state_text(m.state));
  key(kLastError);
  append_optional_string(&out, m.last_error);
  out.append("\n}");
  return out;
}

Result<JobMarker, MarkerReadError> decode_marker_document(std::string_view text,
                                                          std::string_view job) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return unparseable(doc.error().message());
  // The fields are converted before the format number is looked at, so a document of another
  // format whose fields do not fit is reported as unparseable, not as a format mismatch.
  auto marker = decode_fields(*doc, text);
  if (!marker) return marker;
  if (marker->fmt != 1)
    return MarkerReadError(MarkerReadError::Kind::kFormatMismatch,
                           std::to_string(marker->fmt));
  if (marker->job != job)
    return MarkerReadError(MarkerReadError::Kind::kJobMismatch, marker->job);
  return marker;
}

}  // namespace tavrin::job_runtime
