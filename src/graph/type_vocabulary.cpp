#include "graph/type_vocabulary.h"

#include <array>
#include <span>
#include <string>
#include <unordered_map>

namespace tavrin::graph {
namespace {

// Stored data holds these indexes: append only, never reorder.
// clang-format off
constexpr std::array<std::string_view, kNounTypeCount> kNounTypes = {
    "person",       "organization", "location",
    "thing",        "concept",      "event",
    "agent",        "organism",     "substance",
    "quality",      "timeInterval", "function",
    "proposition",  "document",     "media",
    "file",         "message",      "collection",
    "dataset",      "product",      "service",
    "task",         "project",      "process",
    "state",        "role",         "language",
    "currency",     "measurement",  "hypothesis",
    "experiment",   "contract",     "regulation",
    "interface",    "resource",     "custom",
    "socialGroup",  "institution",  "norm",
    "informationContent", "informationBearer", "relationship",
};

constexpr std::array<std::string_view, kVerbTypeCount> kVerbTypes = {
    "instanceOf",        "subclassOf",          "participatesIn",
    "relatedTo",         "contains",            "partOf",
    "references",        "locatedAt",           "adjacentTo",
    "precedes",          "during",              "occursAt",
    "causes",            "enables",             "prevents",
    "dependsOn",         "requires",            "creates",
    "transforms",        "becomes",             "modifies",
    "consumes",          "destroys",            "owns",
    "attributedTo",      "hasQuality",          "realizes",
    "affects",           "composedOf",          "inherits",
    "memberOf",          "worksWith",           "friendOf",
    "follows",           "likes",               "reportsTo",
    "mentors",           "communicates",        "describes",
    "defines",           "categorizes",         "measures",
    "evaluates",         "uses",                "implements",
    "extends",           "equivalentTo",        "believes",
    "conflicts",         "synchronizes",        "competes",
    "canCause",          "mustCause",           "wouldCauseIf",
    "couldBe",           "mustBe",              "counterfactual",
    "knows",             "doubts",              "desires",
    "intends",           "fears",               "loves",
    "hates",             "hopes",               "perceives",
    "learns",            "probablyCauses",      "uncertainRelation",
    "correlatesWith",    "approximatelyEquals", "greaterThan",
    "similarityDegree",  "moreXThan",           "hasDegree",
    "partiallyHas",      "carries",             "encodes",
    "obligatedTo",       "permittedTo",         "prohibitedFrom",
    "shouldDo",          "mustNotDo",           "trueInContext",
    "perceivedAs",       "interpretedAs",       "validInFrame",
    "trueFrom",          "overlaps",            "immediatelyAfter",
    "eventuallyLeadsTo", "simultaneousWith",    "hasDuration",
    "recurringWith",     "containsSpatially",   "overlapsSpatially",
    "surrounds",         "connectedTo",         "above",
    "below",             "inside",              "outside",
    "facing",            "represents",          "embodies",
    "opposes",           "alliesWith",          "conformsTo",
    "measuredIn",        "convertsTo",          "hasMagnitude",
    "dimensionallyEquals", "persistsThrough",   "gainsProperty",
    "losesProperty",     "remainsSame",         "functionalPartOf",
    "topologicalPartOf", "temporalPartOf",      "conceptualPartOf",
    "rigidlyDependsOn",  "functionallyDependsOn", "historicallyDependsOn",
    "endorses",          "contradicts",         "supports",
    "supersedes",
};
// clang-format on

std::span<const std::string_view> names_of(Vocabulary vocabulary) {
  if (vocabulary == Vocabulary::kNoun) return kNounTypes;
  return kVerbTypes;
}

using NameMap = std::unordered_map<std::string_view, uint32_t>;

NameMap build_map(std::span<const std::string_view> names) {
  NameMap map;
  map.reserve(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) map.emplace(names[i], i);
  return map;
}

// Built on first use (a function-local static: one build, callers wait).
const NameMap& name_map(Vocabulary vocabulary) {
  static const NameMap nouns = build_map(kNounTypes);
  static const NameMap verbs = build_map(kVerbTypes);
  return vocabulary == Vocabulary::kNoun ? nouns : verbs;
}

}  // namespace

uint32_t type_count(Vocabulary vocabulary) {
  return static_cast<uint32_t>(names_of(vocabulary).size());
}

std::optional<uint32_t> type_index(Vocabulary vocabulary,
                                   std::string_view name) {
  const NameMap& map = name_map(vocabulary);
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

uint32_t type_index_or_fallback(Vocabulary vocabulary, std::string_view name) {
  return type_index(vocabulary, name).value_or(kFallbackTypeIndex);
}

std::optional<std::string_view> type_name(Vocabulary vocabulary,
                                          uint32_t index) {
  auto names = names_of(vocabulary);
  if (index >= names.size()) return std::nullopt;
  return names[index];
}

std::string_view type_name_or_fallback(Vocabulary vocabulary, uint32_t index) {
  return type_name(vocabulary, index)
      .value_or(names_of(vocabulary)[kFallbackTypeIndex]);
}

}  // namespace tavrin::graph
