/*
 * Exercises parse_bert_config on JSON text held in memory: one test reads values back, the other
 * matches error messages. Most documents come from config_with, which supplies a complete set of
 * required keys so that a case changes one thing at a time. The refusal cases run from a table of
 * name, input and expected message fragment, and the name is printed when a case fails.
 */
#include "embedding/model/bert_config_format.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tavrin::embedding {
namespace {
namespace bert_config_format_test {

// The required keys, with `extra` spliced in after them.
std::string config_with(const std::string& extra, const std::string& act = "\"gelu\"") {
  // `act` is pasted in as raw JSON, so a text value must bring its own quotes; passing 1 without
  // quotes gives the mistyped case below. `extra` lands just before the closing brace and must
  // therefore start with a comma, as in `,"x":1`.
  return R"({"vocab_size":30522,"hidden_size":384,"num_hidden_layers":6,)"
         R"("num_attention_heads":12,"intermediate_size":1536,"hidden_act":)" +
         act +
         R"(,"hidden_dropout_prob":0.1,"max_position_embeddings":512,)"
         R"("type_vocab_size":2,"initializer_range":0.02,"layer_norm_eps":1e-12,)"
         R"("pad_token_id":0)" +
         extra + "}";
}

// The extra keys mix ones the parser keeps, such as use_cache and model_type, with ones it has to
// skip, such as architectures. A null classifier_dropout counts as absent and leaves the optional
// empty.
TEST(BertConfig, ReadsEveryKeyAndIgnoresOthers) {
  auto c = parse_bert_config(config_with(
      R"(,"architectures":["BertModel"],"gradient_checkpointing":false,)"
      R"("position_embedding_type":"absolute","use_cache":true,)"
      R"("classifier_dropout":null,"model_type":"bert")"));
  ASSERT_OK(c);
  EXPECT_EQ(c->vocab_size, 30522u);
  EXPECT_EQ(c->hidden_size, 384u);
  EXPECT_EQ(c->num_hidden_layers, 6u);
  EXPECT_EQ(c->num_attention_heads, 12u);
  EXPECT_EQ(c->intermediate_size, 1536u);
  EXPECT_EQ(c->hidden_act, HiddenAct::kGelu);
  EXPECT_EQ(c->max_position_embeddings, 512u);
  EXPECT_EQ(c->type_vocab_size, 2u);
  EXPECT_DOUBLE_EQ(c->layer_norm_eps, 1e-12);
  EXPECT_EQ(c->use_cache, true);
  EXPECT_FALSE(c->classifier_dropout.has_value());
  EXPECT_EQ(c->model_type, "bert");
  // Each text carries its JSON quotes because config_with inserts it unchanged.
  for (const auto& [text, act] : {std::pair{"\"geluapproximate\"", HiddenAct::kGeluApproximate},
                                  std::pair{"\"relu\"", HiddenAct::kRelu}}) {
    auto other = parse_bert_config(config_with("", text));
    ASSERT_OK(other);
    EXPECT_EQ(other->hidden_act, act);
  }
}

// Several documents hold one bad key and nothing else. They expect the fault of that key, which
// means a bad value is reported before the absence of the other required keys. A repeated key is
// refused even when its name, like `x`, would otherwise be ignored.
TEST(BertConfig, RefusesMissingRepeatedAndMistypedKeys) {
  const struct {
    const char* name;
    std::string json;
    const char* message;
  } kCases[] = {
      {"missing hidden_act",
       R"({"vocab_size":1,"hidden_size":1,"num_hidden_layers":1,"num_attention_heads":1,)"
       R"("intermediate_size":1,"hidden_dropout_prob":0,"max_position_embeddings":1,)"
       R"("type_vocab_size":1,"initializer_range":0,"layer_norm_eps":0,"pad_token_id":0})",
       "missing field `hidden_act`"},
      {"unknown activation", config_with("", "\"swish\""),
       "unknown variant \"swish\" for `hidden_act`, expected one of `gelu`, `geluapproximate`, `relu`"},
      {"repeated key", config_with(R"(,"vocab_size":3)"), "duplicate field `vocab_size`"},
      {"repeated ignored key", config_with(R"(,"x":1,"x":2)"), "duplicate field `x`"},
      {"size as text", R"({"hidden_size":"384"})",
       "invalid type for `hidden_size`: expected an unsigned integer, found a string"},
      {"negative size", R"({"vocab_size":-1})", "invalid value for `vocab_size`: expected an unsigned integer, found -1"},
      {"fractional size", R"({"vocab_size":1.5})", "expected an unsigned integer, found 1.5"},
      {"act not text", config_with("", "1"), "invalid type for `hidden_act`: expected a string, found a number"},
      {"eps as text", R"({"layer_norm_eps":"1e-12"})", "invalid type for `layer_norm_eps`: expected a number, found a string"},
      {"other position embedding", config_with(R"(,"position_embedding_type":"relative_key")"),
       "unknown variant \"relative_key\" for `position_embedding_type`, expected `absolute`"},
      {"use_cache not boolean", config_with(R"(,"use_cache":1)"), "invalid type for `use_cache`: expected a boolean"},
      {"model_type number", config_with(R"(,"model_type":3)"), "expected a string or null"},
      {"not an object", "[1]", "expected a configuration object, found an array"},
      {"not JSON", "{", " at line 1 column 2"},
  };
  for (const auto& c : kCases) {
    auto r = parse_bert_config(c.json);
    ASSERT_FALSE(r.is_ok()) << c.name;
    // The match is on a fragment, so a case may give just the part of the message that matters,
    // such as the position for text that is not JSON.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace bert_config_format_test
}  // namespace
}  // namespace tavrin::embedding
