/* The C interface of the engine, for native callers that load the module as
 * a shared library. Plain C types; no function reports an error of its own
 * (refused input gives -1.0, -1, false or 0 as each says) and every function
 * accepts a null handle. Handles belong to the caller, who frees each exactly
 * once with the free function of its kind; calls on one handle must not
 * overlap, different handles are independent. */
#ifndef TAVRIN_H_
#define TAVRIN_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported from the module although it hides every other symbol. */
#define TAVRIN_EXPORT __attribute__((visibility("default")))

/* ---- Distances ---------------------------------------------------------
 * Each returns -1.0 when a or b is null or n is 0. Pure: any thread, any
 * time. */

/* 1 - dot / (|a| * |b|), summed in element order; 2.0 when either vector is
 * all zeros. */
TAVRIN_EXPORT double tavrin_cosine_distance(const double* a, const double* b,
                                            uint32_t n);
/* sqrt of the sum of squared differences, summed in element order. */
TAVRIN_EXPORT double tavrin_euclidean_distance(const double* a,
                                               const double* b, uint32_t n);
/* The cosine distance of two SQ8-quantised vectors of n codes each, with
 * their ranges; the value of cosineDistanceSq8. */
TAVRIN_EXPORT double tavrin_cosine_distance_sq8(const uint8_t* a,
                                                const uint8_t* b, uint32_t n,
                                                double min_a, double max_a,
                                                double min_b, double max_b);

/* ---- Roaring bitmaps ----------------------------------------------------
 * A 32-bit handle holds a set of uint32 values, a 64-bit handle a set of
 * uint64 values; the kinds are not interchangeable. Create returns a new
 * empty set (never null: running out of memory ends the process). With a
 * null handle, contains gives false, cardinality 0, and the others do
 * nothing. A handle is invalid after its free. */

typedef struct tavrin_roaring32 tavrin_roaring32;
typedef struct tavrin_roaring64 tavrin_roaring64;

TAVRIN_EXPORT tavrin_roaring32* tavrin_roaring_create(void);
TAVRIN_EXPORT void tavrin_roaring_add(tavrin_roaring32* bitmap,
                                      uint32_t value);
TAVRIN_EXPORT void tavrin_roaring_remove(tavrin_roaring32* bitmap,
                                         uint32_t value);
TAVRIN_EXPORT bool tavrin_roaring_contains(const tavrin_roaring32* bitmap,
                                           uint32_t value);
TAVRIN_EXPORT uint64_t
tavrin_roaring_cardinality(const tavrin_roaring32* bitmap);
TAVRIN_EXPORT void tavrin_roaring_free(tavrin_roaring32* bitmap);

TAVRIN_EXPORT tavrin_roaring64* tavrin_roaring64_create(void);
TAVRIN_EXPORT void tavrin_roaring64_add(tavrin_roaring64* bitmap,
                                        uint64_t value);
/* Removes the value; an entry of the map left empty is dropped. */
TAVRIN_EXPORT void tavrin_roaring64_remove(tavrin_roaring64* bitmap,
                                           uint64_t value);
TAVRIN_EXPORT bool tavrin_roaring64_contains(const tavrin_roaring64* bitmap,
                                             uint64_t value);
TAVRIN_EXPORT uint64_t
tavrin_roaring64_cardinality(const tavrin_roaring64* bitmap);
TAVRIN_EXPORT void tavrin_roaring64_free(tavrin_roaring64* bitmap);

/* ---- Embedding engine --------------------------------------------------
 * The compute device's name, and engines that are created, loaded with a
 * model from three byte ranges, and freed; no inference is offered here.
 * Unlike the other handles, one engine may be loaded from several threads
 * at once: its loads run one after another. Nothing here prints; running
 * out of memory ends the process. */

/* An engine handle: owns one engine of its own, shared with nothing. */
typedef struct tavrin_engine tavrin_engine;

/* "cpu": a static text that lives as long as the process, the same pointer
 * on every call. Do not free or change it. */
TAVRIN_EXPORT const char* tavrin_device_name(void);

/* A new engine, unloaded (no model, no tokenizer). Never null. */
TAVRIN_EXPORT tavrin_engine* tavrin_engine_create(void);

/* Loads a model from the bytes of its safetensors weights, its tokenizer
 * JSON and its configuration JSON, copied during the call and never read
 * afterwards. 0 when the model was loaded (replacing any earlier one); -1
 * for a null handle or data pointer (whatever the lengths) or any fault of
 * the documents, the engine then as it was before the call. */
TAVRIN_EXPORT int32_t tavrin_engine_load(
    tavrin_engine* engine, const uint8_t* weights, uint32_t weights_length,
    const uint8_t* tokenizer, uint32_t tokenizer_length,
    const uint8_t* config, uint32_t config_length);

/* Releases the handle and its engine. Null does nothing. */
TAVRIN_EXPORT void tavrin_engine_free(tavrin_engine* engine);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TAVRIN_H_ */
