// A batch of one item writing into out.bin, in a fresh folder: the fixture
// of the tests of code that writes one item's content and its progress.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/files.h"
#include "tests/temp_dir.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer::testing {

class OneItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    request_.BatchId = u"b-1";
    request_.StatePath = dir_.File16("state.ini");
    request_.CancelPath = dir_.File16("cancel");
    item_.Id = u"item-1";
    index_ = writer_.AddItem(item_);
    ASSERT_EQ(platform::CreateNewFile(dir_.File16("out.bin"), &out_), S_OK);
  }
  // What was written to out.bin; closes it first.
  std::string Output() {
    out_.Close();
    return velmora::testing::ReadBytes(dir_.File("out.bin"));
  }

  velmora::testing::TempDir dir_;
  Request request_;
  StateWriter writer_{request_};
  ItemState item_;
  std::size_t index_ = 0;
  platform::File out_;
};

}  // namespace velmora::transfer::testing
