/* The embedding engine for callers outside JavaScript: the compute device's
 * name, and engines that can be created, loaded with a model from three
 * byte ranges, and freed. No inference is offered here.
 *
 * Every function may be called from any thread. Loads into one engine run
 * one after another. Freeing an engine while another thread still uses it
 * is the caller's error. Nothing here prints or reports an error text;
 * running out of memory ends the process. */
#ifndef TAVRIN_ENGINE_H
#define TAVRIN_ENGINE_H

#include <stdint.h>

#if defined(__GNUC__)
#define TAVRIN_ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIN_ENGINE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An engine handle: owns one engine of its own (shared with nothing else). */
typedef struct tavrin_engine tavrin_engine;

/* "cpu": a static text that lives as long as the process; the same pointer
 * on every call. Do not free or change it. */
TAVRIN_ENGINE_EXPORT const char* tavrin_device_name(void);

/* A new engine, unloaded (no model, no tokenizer). Never NULL. */
TAVRIN_ENGINE_EXPORT tavrin_engine* tavrin_engine_create(void);

/* Loads a model from the bytes of its safetensors weights, its tokenizer
 * JSON and its configuration JSON. The ranges are copied during the call
 * and never read afterwards. Returns 0 when the model was loaded (replacing
 * any earlier one), -1 otherwise: a NULL handle or data pointer (whatever
 * the lengths) or any fault of the documents; the engine is then as it was
 * before the call. */
TAVRIN_ENGINE_EXPORT int32_t tavrin_engine_load(
    tavrin_engine* engine, const uint8_t* weights, uint32_t weights_length,
    const uint8_t* tokenizer, uint32_t tokenizer_length,
    const uint8_t* config, uint32_t config_length);

/* Releases the handle and its engine. NULL does nothing. */
TAVRIN_ENGINE_EXPORT void tavrin_engine_free(tavrin_engine* engine);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_ENGINE_H */
