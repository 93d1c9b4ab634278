#include "framework/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovra {
namespace {

// Many writers through every access form: no update is lost, and a reader never sees a
// half-made change (the two sets always hold the same count).
TEST(Guarded, AccessFormsKeepUpdatesWhole) {
  struct Pair {
    std::set<int> a;
    std::set<int> b;
  };
  SharedGuarded<Pair> pair;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int n = t * 100000 + i;
        if (i % 2 == 0) {
          pair.with([&](Pair& p) {
            p.a.insert(n);
            p.b.insert(n);
          });
        } else {
          auto locked = pair.lock();
          locked->a.insert(n);
          locked->b.insert(n);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      if (pair.read([](const Pair& p) { return p.a.size() != p.b.size(); })) torn = true;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  auto copy = pair.copy();
  EXPECT_EQ(copy.a.size(), 8000u);
  EXPECT_EQ(copy.a, copy.b);
}

TEST(Guarded, ReplaceAndCopy) {
  Guarded<std::string> text("first");
  EXPECT_EQ(text.copy(), "first");
  text.replace("second");
  EXPECT_EQ(text.read([](const std::string& s) { return s.size(); }), 6u);
  EXPECT_EQ(*text.lock_shared(), "second");
}

}  // namespace
}  // namespace tovra
