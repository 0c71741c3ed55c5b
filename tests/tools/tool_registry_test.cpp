/*
 * Checks tool_registry, the ordered list of tool objects, and find_tool. The tests pin fourteen
 * tools in registry order with four flags each, check that concurrent first calls see one shared
 * storage, and check that lookup by name is exact.
 */
#include "tools/tool_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavo {
namespace {

TEST(ToolRegistry, FourteenToolsInOrderWithTheirFlags) {
  // Columns follow is_mutating, skip_repeat_check, is_plan_action and is_sub_agent. Only Write,
  // Edit and Bash are mutating, and only Read, Write, Edit, Bash, Glob and Grep keep the repeat
  // check.
  struct Row {
    std::string name;
    bool mutating, skip_repeat, plan_action, sub_agent;
  };
  std::vector<Row> expected = {
      {"Read", false, false, false, false},       {"Write", true, false, false, false},
      {"Edit", true, false, false, false},        {"Bash", true, false, false, false},
      {"Glob", false, false, false, false},       {"Grep", false, false, false, false},
      {"TodoWrite", false, true, false, false},   {"Skill", false, true, false, false},
      {"PlanConfirm", false, true, true, false},  {"PlanClear", false, true, true, false},
      {"WebSearch", false, true, false, false},   {"WebFetch", false, true, false, false},
      {"Python", false, true, false, false},      {"SubAgent", false, true, false, true},
  };
  auto tools = tool_registry();
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& row = expected[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tools[i]->name(), row.name);
    EXPECT_EQ(tools[i]->is_mutating(), row.mutating);
    EXPECT_EQ(tools[i]->skip_repeat_check(), row.skip_repeat);
    EXPECT_EQ(tools[i]->is_plan_action(), row.plan_action);
    EXPECT_EQ(tools[i]->is_sub_agent(), row.sub_agent);
  }
}

// Each of 16 threads records the data() address it gets back. A single distinct address that
// matches a later call means every call refers to the same storage, rather than a list built per
// caller.
TEST(ToolRegistry, BuiltOnceEvenWhenManyThreadsAskAtOnce) {
  std::vector<const void*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so no lock is needed; joining all threads makes the
    // slots safe to read.
    threads.emplace_back([&seen, i] { seen[i] = tool_registry().data(); });
  }
  for (auto& thread : threads) thread.join();
  std::set<const void*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(*distinct.begin(), tool_registry().data());
}

TEST(FindTool, ExactNameOnly) {
  auto tools = tool_registry();
  ASSERT_NE(find_tool(tools, "Grep"), nullptr);
  EXPECT_EQ(find_tool(tools, "Grep")->name(), "Grep");
  // No trimming, no case folding and no prefix match are applied; an empty name and an empty tool
  // list both give nullptr.
  for (std::string name : {"grep", "Grep ", " Grep", "GrepX", "", "Gre"}) {
    EXPECT_EQ(find_tool(tools, name), nullptr) << "'" << name << "'";
  }
  EXPECT_EQ(find_tool({}, "Read"), nullptr);
}

}  // namespace
}  // namespace tavo
