/*
 * Lets C callers create an embedding engine, load a model into it and free it through an opaque
 * handle. Creating and loading run inside a wrapper that aborts on an exception. Loading copies
 * the three byte ranges, passes the copies to the engine and reduces its status to 0 or -1.
 */
#include "embedding/c_api/tavrin.h"

#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "embedding/engine/embedding_engine.h"

struct tavrin_engine {
  std::shared_ptr<tavrin::embedding::EmbeddingEngine> engine;
};

namespace {

// Runs `f`; an exception (only exhausted memory can raise one) ends the
// process instead of crossing into a C caller.
template <class F>
auto or_abort(F f) {
  try {
    return f();
  } catch (...) {
    std::abort();
  }
}

// The explicit length keeps zero bytes inside the data, and a length of 0 gives an empty string.
std::string copy_of(const uint8_t* data, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

extern "C" {

const char* tavrin_device_name(void) {
  // Static storage keeps the returned pointer valid after the call.
  static const char kName[] = "cpu";
  return kName;
}

tavrin_engine* tavrin_engine_create(void) {
  return or_abort([] {
    return new tavrin_engine{std::make_shared<tavrin::embedding::EmbeddingEngine>()};
  });
}

int32_t tavrin_engine_load(tavrin_engine* engine, const uint8_t* weights,
                           uint32_t weights_length, const uint8_t* tokenizer,
                           uint32_t tokenizer_length, const uint8_t* config,
                           uint32_t config_length) {
  if (engine == nullptr || weights == nullptr || tokenizer == nullptr ||
      config == nullptr)
    return -1;
  return or_abort([&]() -> int32_t {
    // The caller's memory is read here only.
    const std::string weights_copy = copy_of(weights, weights_length);
    const std::string tokenizer_copy = copy_of(tokenizer, tokenizer_length);
    const std::string config_copy = copy_of(config, config_length);
    const tavrin::Status status = engine->engine->load_from_bytes(
        std::as_bytes(std::span<const char>(weights_copy)), tokenizer_copy,
        config_copy);
    // Only success or failure crosses into C; the status's text is dropped.
    return status.is_ok() ? 0 : -1;
  });
}

void tavrin_engine_free(tavrin_engine* engine) { delete engine; }

}  // extern "C"
