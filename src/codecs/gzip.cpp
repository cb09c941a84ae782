#include "codecs/gzip.h"

#include <zlib.h>

#include <algorithm>

#include "common/coding.h"
#include "common/crc32.h"

namespace tavrin::codecs {

Result<std::string> gzip_compress(std::string_view data, int level) {
  if (level < 0 || level > 9)
    return Status::invalid_argument("gzip: level " + std::to_string(level) +
                                    " outside 0..9");
  z_stream z{};
  // Raw deflate (negative window bits): the header and trailer are ours.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Status::invalid_argument("gzip: cannot start the deflater");
  std::string out(kGzipHeader.begin(), kGzipHeader.end());
  const size_t body_at = out.size();
  out.resize(body_at + deflateBound(&z, data.size()) + 8);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + body_at);
  z.avail_out = static_cast<uInt>(out.size() - body_at);
  const int rc = deflate(&z, Z_FINISH);
  const size_t body = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return Status::invalid_argument("gzip: deflate failed (" +
                                    std::to_string(rc) + ")");
  out.resize(body_at + body);
  put_u32(&out, crc32_ieee(data.data(), data.size()));
  put_u32(&out, static_cast<uint32_t>(data.size()));
  return out;
}

Result<std::string> gzip_decompress(std::string_view bytes, size_t max_size) {
  if (bytes.size() > UINT32_MAX)
    return Status::corruption("gzip: input too large");
  z_stream z{};
  // 16 + 15: a gzip wrapper only, which zlib checks (CRC-32 and length).
  if (inflateInit2(&z, 16 + 15) != Z_OK)
    return Status::corruption("gzip: cannot start the inflater");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  // Inflated in place. The trailer's length (mod 2^32, and not yet checked)
  // sizes the first buffer, bounded by what deflate can expand the input to
  // and by the cap: a wrong guess only costs growing, never trust.
  constexpr size_t kMaxDeflateRatio = 1032;
  size_t guess =
      bytes.size() >= 4 ? load_u32(bytes.data() + bytes.size() - 4) : 0;
  guess = std::min({guess, bytes.size() * kMaxDeflateRatio, max_size});
  std::string out(std::max<size_t>(guess, 64), '\0');
  // One byte past the cap shows content over it.
  const size_t limit = max_size < SIZE_MAX ? max_size + 1 : SIZE_MAX;
  size_t used = 0;
  auto too_large = [&] {
    return Status::corruption("gzip: content larger than " +
                              std::to_string(max_size) + " bytes");
  };
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (used == out.size()) {
      if (used > max_size) {
        inflateEnd(&z);
        return too_large();
      }
      out.resize(std::min(out.size() * 2, limit));
    }
    const size_t room = std::min<size_t>(out.size() - used, UINT32_MAX);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    used += room - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      if (rc == Z_BUF_ERROR)
        return Status::corruption("gzip: truncated member");
      return Status::corruption(std::string("gzip: ") +
                                (z.msg ? z.msg : "damaged member"));
    }
  }
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (used > max_size) return too_large();
  if (trailing) return Status::corruption("gzip: bytes after the member");
  out.resize(used);
  return out;
}

}  // namespace tavrin::codecs
