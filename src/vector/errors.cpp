#include "vector/errors.h"

namespace tavrin::vector {
namespace {

using std::to_string;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string magic_text(const Magic& magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i) out += ", ";
    out += to_string(magic[i]);
  }
  out += "]";
  return out;
}

std::string PqConfigError::message() const {
  return std::visit(
      Overload{
          [](const errors::BadBitsPerCode& e) {
            return "PqConfig: bits_per_code must be 4 or 8, got " +
                   to_string(e.bits_per_code);
          },
          [](const errors::KsubOverCeiling& e) {
            return "PqConfig: ksub " + to_string(e.ksub) + " exceeds " +
                   to_string(e.ceiling) + " (the " +
                   to_string(e.bits_per_code) + "-bit code ceiling)";
          },
      },
      case_);
}

std::string MmapAdjacencyError::message() const {
  return std::visit(
      Overload{
          [](const errors::RowsIo& e) { return "i/o: " + e.io.message(); },
          [](const errors::RowsZeroMaxDegree&) {
            return std::string("max_degree must be > 0");
          },
          [](const errors::RowsZeroNodes&) {
            return std::string("n must be > 0");
          },
          [](const errors::RowsSizeOverflow& e) {
            return "size overflow: n=" + to_string(e.n) +
                   " max_degree=" + to_string(e.max_degree) +
                   " would exceed SSIZE_MAX";
          },
      },
      case_);
}

std::string VamanaBuildError::message() const {
  return std::visit(
      Overload{
          [](const errors::ZeroDim&) { return std::string("dim must be > 0"); },
          [](const errors::EmptySource&) {
            return std::string("vector source must have at least one element");
          },
          [](const errors::ZeroMaxDegree&) {
            return std::string("max_degree must be > 0");
          },
          [](const errors::MaxDegreeOverflow& e) {
            return "max_degree " + to_string(e.max_degree) +
                   " would overflow the on-disk sentinel space";
          },
          [](const errors::TooManyNodes& e) {
            return "node count " + to_string(e.n) +
                   " exceeds adjacency sentinel space (" +
                   to_string(e.sentinel_space) + ")";
          },
          [](const errors::Config& e) { return "config error: " + e.text; },
      },
      case_);
}

std::string DiskAnnFormatError::message() const {
  return std::visit(
      Overload{
          [](const errors::FormatTooSmall& e) {
            return "file too small for header: have " + to_string(e.file_size) +
                   " bytes, need " + to_string(e.header_size);
          },
          [](const errors::FormatBadMagic& e) {
            return "magic mismatch: expected 'DKAN', got " + magic_text(e.got);
          },
          [](const errors::FormatBadVersion& e) {
            return "unsupported format version " + to_string(e.found) +
                   " (this build supports " + to_string(e.supported) + ")";
          },
          [](const errors::FormatTruncated& e) {
            return "file truncated: have " + to_string(e.file_size) +
                   " bytes, layout requires " + to_string(e.required);
          },
          [](const errors::SectionLength& e) {
            return "section length mismatch (" + e.section +
                   "): got " + to_string(e.got) + ", expected " +
                   to_string(e.expected);
          },
          [](const errors::CodebookMismatch&) {
            return std::string(
                "codebook parameters in payload don't match header");
          },
          [](const errors::AdjacencyMismatch& e) {
            return "adjacency parameters don't match header (max_degree=" +
                   to_string(e.max_degree) + ", n=" + to_string(e.n) + ")";
          },
          [](const errors::FormatIo& e) {
            return "i/o error: " + e.io.message();
          },
      },
      case_);
}

std::string DiskAnnError::message() const {
  return std::visit(
      Overload{
          [](const errors::PqConfigInvalid& e) {
            return "pq config invalid: " + e.text;
          },
          [](const errors::VamanaBuild& e) {
            return "vamana build: " + e.inner.message();
          },
          [](const errors::Format& e) { return "format: " + e.inner.message(); },
          [](const errors::MmapAdjacency& e) {
            return "mmap adjacency: " + e.inner.message();
          },
          [](const errors::BuildIo& e) { return "i/o: " + e.io.message(); },
          [](const errors::SampleTooSmall& e) {
            return "sample size " + to_string(e.sample) + " must be >= ksub " +
                   to_string(e.ksub);
          },
      },
      case_);
}

std::string VectorFileError::message() const {
  return std::visit(
      Overload{
          [](const errors::FileOpen& e) {
            return "file open failed: " + e.io.message();
          },
          [](const errors::FileZeroDim&) {
            return std::string("dim must be > 0");
          },
          [](const errors::UnalignedHeaderSkip& e) {
            return "header_skip (" + to_string(e.header_skip) +
                   ") is not 4-byte aligned";
          },
          [](const errors::FileTooSmall& e) {
            return "file too small: have " + to_string(e.file_size) +
                   " bytes, need at least " + to_string(e.needed) +
                   " (header_skip + n * dim * 4)";
          },
          [](const errors::RegionNotMultiple& e) {
            return "vector region size (" + to_string(e.region_size) +
                   ") is not a multiple of dim*4 (" + to_string(e.row_bytes) +
                   ")";
          },
      },
      case_);
}

std::string SearchError::message() const {
  return std::visit(
      Overload{
          [](const errors::DimMismatch& e) {
            return "query dim " + to_string(e.query_dim) +
                   " doesn't match index dim " + to_string(e.index_dim);
          },
          [](const errors::ZeroK&) { return std::string("k must be > 0"); },
          [](const errors::InvalidHeader& e) {
            return "invalid index header: " + e.text;
          },
      },
      case_);
}

std::string BvecsError::message() const {
  return std::visit(
      Overload{
          [](const errors::BvecsIo& e) { return "io: " + e.io.message(); },
          [](const errors::BvecsZeroDim&) {
            return std::string("dim must be > 0");
          },
          [](const errors::BvecsDimMismatch& e) {
            return "record " + to_string(e.record) + ": declared dim " +
                   to_string(e.declared) + " != expected " +
                   to_string(e.expected);
          },
          [](const errors::UnexpectedEof& e) {
            return "unexpected EOF after " + to_string(e.converted) +
                   " records (wanted " + to_string(e.wanted) + ")";
          },
      },
      case_);
}

std::string SlotMapError::message() const {
  return std::visit(
      Overload{
          [](const errors::SlotMapTooSmall& e) {
            return "file too small for header: have " + to_string(e.file_size) +
                   " bytes, need " + to_string(e.header_size);
          },
          [](const errors::SlotMapBadMagic& e) {
            return "magic mismatch: expected " + magic_text(e.expected) +
                   ", got " + magic_text(e.got);
          },
          [](const errors::SlotMapBadVersion& e) {
            return "unsupported slotmap version " + to_string(e.found) +
                   " (this build supports " + to_string(e.supported) + ")";
          },
          [](const errors::SlotMapTruncated& e) {
            return "slotmap truncated: have " + to_string(e.file_size) +
                   " bytes, layout requires " + to_string(e.required);
          },
          [](const errors::CountMismatch& e) {
            return "forward slotmap node_count " + to_string(e.map_count) +
                   " does not match index node_count " +
                   to_string(e.index_count);
          },
          [](const errors::SlotMapIo& e) {
            return "i/o error: " + e.io.message();
          },
      },
      case_);
}

std::string stat_failed_text(std::string_view path, const IoError& io) {
  std::string out = "stat ";
  out += path;
  out += " failed: ";
  out += io.message();
  return out;
}

std::string family_swap_failed_text(std::string_view from, std::string_view to,
                                    const IoError& io) {
  std::string out = "family swap rename ";
  out += from;
  out += " -> ";
  out += to;
  out += " failed: ";
  out += io.message();
  return out;
}

}  // namespace tavrin::vector
