#include "thread_names.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarv_testing.h"

namespace kiv::host {
namespace {

TEST(ThreadNamesTest, ThreadsAreNamedByTheHostElseByTheSystemElseByNumber) {
  ThreadNames names;
  names.nameCurrent("main");
  EXPECT_EQ(names.current(), "main");
  EXPECT_EQ(names.of(std::this_thread::get_id()), "main");

  // Three threads alive at once, so that their ids differ.
  kiv::testing::Latch release;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&release] { release.wait(); });
    ids.push_back(threads.back().get_id());
  }
  EXPECT_EQ(names.learn(ids[0], "worker"), "worker");
  EXPECT_EQ(names.learn(ids[1], "worker"), "worker#2");  // one system name, two threads
  EXPECT_EQ(names.learn(ids[0], "other"), "worker");     // a name once given stays
  EXPECT_EQ(names.of(ids[2]), "thread-1");
  EXPECT_EQ(names.of(ids[2]), "thread-1");
  names.name(ids[2], "engine");  // a thread the host names after the fact, over any name
  EXPECT_EQ(names.of(ids[2]), "engine");
  release.open();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace kiv::host
