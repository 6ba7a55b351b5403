#include <gtest/gtest.h>

#include "feed/retrieval.h"

namespace kestrel {
namespace {

TEST(FallbackFeedUrl, Shape) {
  EXPECT_EQ(fallback_feed_url("cfg.example", "video", "clipway", "tamrisk"),
            "https://cfg.example/config/mac/video/clipway/tamrisk/latest-mac.yml");
}

}  // namespace
}  // namespace kestrel
