#include "app/session/model_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using session::model_error::Description;
using session::model_error::ModelError;

Description valid() {
  Description d;
  d.run_id = 3;
  d.category = session::model_error::Category::rate_limited;
  d.code = "rate_limit";
  d.message = "slow down";
  d.attempts = 2;
  d.retry = session::model_error::Retry::retryable;
  d.retry_after_ms = 1500;
  return d;
}

TEST(ModelError, InitChecksAndViewGivesBack) {
  const std::string longShort(129, 'c');
  const std::string longMessage(1025, 'm');
  const std::function<void(Description&)> refused[] = {
      [](Description& d) { d.run_id = 0; },
      [](Description& d) { d.attempts = 0; },
      [](Description& d) { d.message = ""; },
      [&](Description& d) { d.message = longMessage; },
      [&](Description& d) { d.code = longShort; },
      [&](Description& d) { d.type = longShort; },
      [&](Description& d) { d.request_id = longShort; },
      [](Description& d) { d.message = "\xC3"; },
  };
  for (const auto& change : refused) {
    Description d = valid();
    change(d);
    EXPECT_FALSE(ModelError::init(d));
  }
  Description d = valid();
  const std::string fullMessage(1024, 'm');
  d.message = fullMessage;
  auto error = ModelError::init(d);
  ASSERT_TRUE(error);
  auto view = error->view();
  EXPECT_EQ(view.run_id, 3u);
  EXPECT_EQ(view.code, "rate_limit");
  EXPECT_FALSE(view.type.has_value());
  EXPECT_EQ(view.message, fullMessage);
  EXPECT_EQ(view.retry_after_ms, 1500u);
  EXPECT_EQ(view.category, session::model_error::Category::rate_limited);
  EXPECT_EQ(session::model_error::categoryName(view.category), "rate_limited");
}

}  // namespace
