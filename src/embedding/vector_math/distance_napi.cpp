// Module functions of the vector distances.
#include "boundary/binder_napi.h"
#include "boundary/bulk_arrays_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/vector_math/distance.h"

namespace tavrin::embedding::binding {
namespace {

using namespace ::tavrin::boundary;

using embedding::Vector;
using Numbers = Arg<read_f64_bulk>;
using NumberLists = Arg<read_f64_array_list>;

// A pair measure as a function of two Arrays of numbers.
template <auto measure>
auto pair(Numbers a, Numbers b) {
  // Lengths are not compared here: the distance measures refuse a mismatch themselves, and the
  // auto return type passes on their Result, or the plain double of similarity, unchanged.
  return measure(a->values, b->values);
}

// The measure is a template argument, so each instantiation is a separate stateless function that
// register_function can take as a template argument in turn.
template <auto batch>
auto batch_of(Numbers query, NumberLists vectors) {
  return batch(query->values, vectors->arrays);
}

// Unlike the distances this has no error path: [1, 2] against [1] gives 0 here, while
// cosine_distance refuses the same pair.
double similarity(Vector a, Vector b) {
  return embedding::cosine_similarity(a, b);
}

const FunctionRegistration kDistanceFunctions[] = {
    register_function<pair<similarity>>("cosineSimilarity"),
    register_function<pair<embedding::cosine_distance>>("cosineDistance"),
    register_function<pair<embedding::euclidean_distance>>("euclideanDistance"),
    register_function<pair<embedding::manhattan_distance>>("manhattanDistance"),
    register_function<pair<embedding::dot_product_distance>>(
        "dotProductDistance"),
    register_function<batch_of<embedding::cosine_distance_batch>>(
        "cosineDistanceBatch"),
    register_function<batch_of<embedding::euclidean_distance_batch>>(
        "euclideanDistanceBatch"),
};

}  // namespace
}  // namespace tavrin::embedding::binding
