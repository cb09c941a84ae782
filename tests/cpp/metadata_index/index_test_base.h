// A metadata index over a fresh small id mapper in a temporary directory,
// the setup most index tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/lsm/lsm_engine.h"
#include "metadata_index/metadata_index.h"
#include "test_util.h"

namespace tavrin::metadata_index {

class IndexTestBase : public ::testing::Test {
 protected:
  // Opens the mapper under `dir_` (+ `mapper_dir`), then a u32 index with
  // `engine` when given (its own in-memory engine otherwise) and the mapper.
  // Call through ASSERT_NO_FATAL_FAILURE.
  void open_index(std::shared_ptr<lsm::LsmEngine> engine = nullptr,
                  const std::string& mapper_dir = "") {
    mapper_ = id_mapping::mapper_testing::open_mapper(
        id_mapping::mapper_testing::small_params(dir_.path() + mapper_dir),
        false);
    ASSERT_NE(mapper_, nullptr);
    index_ =
        std::make_unique<MetadataIndex>(MetadataIndexConfig{}, IdSpace::kU32);
    if (engine) ASSERT_OK(index_->set_lsm_engine(std::move(engine)));
    ASSERT_OK(index_->set_id_mapper(mapper_));
  }

  testing::TempDir dir_;
  std::shared_ptr<id_mapping::BinaryIdMapper> mapper_;
  std::unique_ptr<MetadataIndex> index_;
};

}  // namespace tavrin::metadata_index
