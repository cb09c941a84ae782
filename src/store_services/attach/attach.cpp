/*
 * Decides whether a projection can be attached by running a fixed chain of checks over the
 * manifest, the request and a fresh census; the first check that fires gives the refusal.
 * run_attach gathers the evidence and times it, and decide_attach judges it without touching the
 * file system. The order matters: each check may rely on the earlier ones having returned, so
 * pointers and optionals are dereferenced after the test for their absence. Refusals and successes
 * both carry the compared values in their detail text.
 */
#include "store_services/attach/attach.h"

#include <cmath>
#include <cstdint>

#include "codecs/json_number.h"

namespace tavrin::store_services {
namespace {

using std::chrono::nanoseconds;

double elapsed_ms(nanoseconds start, nanoseconds end) {
  // An end before the start gives 0, so a reported duration is never negative.
  if (end < start) return 0;
  // Counts are nanoseconds: 2500000 becomes 2.5.
  return static_cast<double>((end - start).count()) / 1e6;
}

// Builds a refusal with an empty watermark. clean_close defaults to false because the first three
// refusals are made before an attestation has been found to take the flag from.
AttachDecision refuse(AttachReason reason, std::string detail,
                      bool clean_close = false) {
  return {reason, std::move(detail), clean_close, std::nullopt};
}

// Matches the name exactly. The result points into manifest.attestations, so it stays valid only
// while that vector lives unchanged; null means no match.
const ProjectionAttestation* find_attestation(const OpenManifest& manifest,
                                              const std::string& name) {
  for (const ProjectionAttestation& a : manifest.attestations)
    if (a.name == name) return &a;
  return nullptr;
}

// Joins the names for the projection-absent text, as in "a, b"; an empty list becomes "nothing" so
// that the sentence still reads.
std::string attested_names(const OpenManifest& manifest) {
  if (manifest.attestations.empty()) return "nothing";
  std::string out;
  for (const ProjectionAttestation& a : manifest.attestations) {
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

}  // namespace

std::string_view attach_reason_text(AttachReason reason) {
  switch (reason) {
    case AttachReason::kNoManifest:
      return "no-manifest";
    case AttachReason::kFormatVersion:
      return "format-version";
    case AttachReason::kProjectionAbsent:
      return "projection-absent";
    case AttachReason::kGenerationMismatch:
      return "generation-mismatch";
    case AttachReason::kEpochDrift:
      return "epoch-drift";
    case AttachReason::kCensusUnavailable:
      return "census-unavailable";
    case AttachReason::kArtifactDrift:
      return "artifact-drift";
    case AttachReason::kWatermarkAheadOfLog:
      return "watermark-ahead-of-log";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can point out an enumerator added without its text.
  return "no-manifest";
}

std::string attach_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // NaN and the infinities have returned by now, so a difference from trunc means a fraction: 2.5
  // goes to plain_decimal, while 3.0 goes on and prints as "3".
  if (x != std::trunc(x)) return codecs::plain_decimal(x);
  int64_t v;
  // As a double this literal rounds up to 2^63, the first value too large for int64_t. The >=
  // keeps it away from the cast below, which would be undefined for it.
  if (x >= 9223372036854775807.0)
    v = INT64_MAX;
  else if (x <= -9223372036854775808.0)
    v = INT64_MIN;
  else
    v = static_cast<int64_t>(x);
  return std::to_string(v);
}

AttachDecision decide_attach(const AttachRequest& request,
                             const OpenManifest* manifest,
                             const CensusResult* census) {
  const std::string& p = request.projection;
  if (manifest == nullptr)
    return refuse(AttachReason::kNoManifest,
                  "no open manifest at " + std::string(kOpenManifestName) +
                      " — this store has never been flushed by a build that "
                      "writes one, or the manifest was lost. The " +
                      p +
                      " projection cannot be attached on evidence it does "
                      "not have");
  // Tested before the attestations are looked at, since their meaning depends on the format. A
  // manifest without a numeric "_fmt" has format 0 and is refused here.
  if (manifest->format != kOpenManifestFormat)
    return refuse(
        AttachReason::kFormatVersion,
        "the open manifest is format " + std::to_string(manifest->format) +
            " and this build reads " + std::to_string(kOpenManifestFormat) +
            " — refusing to interpret a shape it does not know "
            "rather than guessing at the " +
            p + " projection's state");
  const ProjectionAttestation* a = find_attestation(*manifest, p);
  if (a == nullptr)
    return refuse(AttachReason::kProjectionAbsent,
                  "the open manifest attests " + attested_names(*manifest) +
                      " but not the " + p +
                      " projection — it has no attestation to stand on");
  // From here on an attestation exists, so the later refusals also report whether its writer
  // closed cleanly.
  const bool clean = a->closed_cleanly;
  // The doubles are compared exactly. A NaN on either side equals nothing and therefore refuses.
  if (!(a->generation == request.generation))
    return refuse(AttachReason::kGenerationMismatch,
                  "the open manifest attests " + p + " generation @g" +
                      attach_number_text(a->generation) +
                      " but this open's own stamp resolved @g" +
                      attach_number_text(request.generation) +
                      " — an online rebuild committed after the manifest was "
                      "written, so its evidence describes a generation "
                      "nothing serves",
                  clean);
  if (a->epoch != request.expected_epoch)
    return refuse(AttachReason::kEpochDrift,
                  "the open manifest attests " + p + " under format epoch '" +
                      a->epoch + "' and this build expects '" +
                      request.expected_epoch +
                      "' — the on-disk format moved, so the attested state is "
                      "not this build's to attach",
                  clean);
  // run_attach passes null both when the request has no blob root and when the root could not be
  // listed; the text names both causes.
  if (census == nullptr)
    return refuse(AttachReason::kCensusUnavailable,
                  "the " + p +
                      " projection's artifacts could not be censused at this "
                      "open (no blob root, or it could not be listed) — with "
                      "nothing to compare the manifest against, attaching "
                      "would be trust, not evidence",
                  clean);
  if (!a->census)
    return refuse(AttachReason::kCensusUnavailable,
                  "the open manifest attests the " + p +
                      " projection without a census of its artifacts — with "
                      "nothing to compare the disk against, attaching would "
                      "be trust, not evidence",
                  clean);
  // The attested census goes first and the fresh one second, because growth is judged in that
  // direction. Only drift refuses: a set that grew still attaches, and the verdict's text becomes
  // part of the detail.
  const CensusVerdict verdict = compare_census(*a->census, *census);
  if (verdict.kind == CensusVerdictKind::kDrift)
    return refuse(AttachReason::kArtifactDrift,
                  "the " + p +
                      " projection's artifacts on disk are NOT the ones the "
                      "manifest attests and the set did not simply GROW (" +
                      verdict.text +
                      ") — the store was copied, truncated, or had artifacts "
                      "removed under it since the attestation, so the "
                      "attested coverage is unprovable",
                  clean);
  // Skipped when either number is unknown. Equality passes: a watermark of 7 attaches at head 7,
  // while 8 at head 7 is refused.
  if (a->watermark && request.committed_head &&
      *a->watermark > *request.committed_head)
    return refuse(AttachReason::kWatermarkAheadOfLog,
                  "the " + p + " projection is attested at log generation " +
                      attach_number_text(*a->watermark) +
                      " but the store's committed head is " +
                      attach_number_text(*request.committed_head) +
                      " — the projection claims writes the log no longer has "
                      "(a truncated log, or a copy taken from a live "
                      "service). A replay can never converge on that; the "
                      "rebuild from canonical is the recovery route",
                  clean);
  // The reason stays empty, and that is what marks the decision as attached.
  AttachDecision attached;
  attached.clean_close = clean;
  attached.watermark = a->watermark;
  attached.detail =
      p + " attaches at generation @g" + attach_number_text(a->generation) +
      ", " + verdict.text + ", caught up to log generation " +
      (a->watermark ? attach_number_text(*a->watermark) : "unknown") +
      (request.committed_head
           ? " (head " + attach_number_text(*request.committed_head) + ")"
           : "") +
      " — attested by the " + manifest->written_by + " of " +
      manifest->written_at +
      (clean ? ", which was a CLEAN CLOSE"
             : ", which was NOT a clean close — the last process did not shut "
               "down through close(), so recovery is scheduled behind the "
               "doors rather than in front of them");
  return attached;
}

AttachOutcome run_attach(durable::FileSystem& fs, const Clock& clock,
                         const AttachRequest& request) {
  AttachOutcome outcome;
  const nanoseconds start = clock.monotonic();
  const std::optional<OpenManifest> manifest =
      read_open_manifest(fs, request.root);
  const nanoseconds census_start = clock.monotonic();
  // Runs even when no manifest was found, so the outcome can carry a census beside a no-manifest
  // refusal. Without a blob root the census stays empty, and the decision is a refusal whatever
  // the manifest says.
  if (request.blob_root)
    outcome.census =
        take_census(fs, *request.blob_root, request.artifact_prefixes);
  outcome.census_ms = elapsed_ms(census_start, clock.monotonic());
  // The pointers refer to optionals that outlive the call, and the decision keeps its own strings
  // rather than references to them.
  outcome.decision = decide_attach(request, manifest ? &*manifest : nullptr,
                                   outcome.census ? &*outcome.census : nullptr);
  outcome.total_ms = elapsed_ms(start, clock.monotonic());
  // Filled in for refusals too, so a caller can tell who wrote a manifest that was turned down.
  if (manifest) {
    outcome.written_by = manifest->written_by;
    outcome.written_at = manifest->written_at;
  }
  return outcome;
}

}  // namespace tavrin::store_services
