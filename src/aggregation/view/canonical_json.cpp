/*
 * Writes a double as null, as a plain integer or through append_json_double, tested in that order.
 */
#include "aggregation/view/canonical_json.h"

#include <charconv>
#include <cmath>

#include "codecs/json_number.h"

namespace tavrin::aggregation {

void append_canonical_number(std::string* out, double x) {
  if (!std::isfinite(x)) {
    out->append("null");
    return;
  }
  // The bound keeps the cast to int64_t in range; the cast also turns -0.0 into 0.
  if (std::fabs(x) < 9007199254740992.0 && x == std::trunc(x)) {
    char buf[24];
    out->append(buf, std::to_chars(buf, buf + sizeof buf,
                                   static_cast<int64_t>(x))
                         .ptr);
    return;
  }
  codecs::append_json_double(out, x);
}

}  // namespace tavrin::aggregation
