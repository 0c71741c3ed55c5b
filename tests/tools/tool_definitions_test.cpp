#include "tools/tool_definitions.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "tools/tool_registry.h"

namespace tavo {
namespace {

// Collects each definition's "name" in order; at() throws if a definition has none.
std::vector<std::string> names_of(const std::vector<Json>& definitions) {
  std::vector<std::string> names;
  for (const auto& definition : definitions) names.push_back(definition.at("name").get<std::string>());
  return names;
}

// This order differs from the registry's own order; find_tool ties the two lists together by exact
// name.
TEST(ToolDefinitions, FourteenInTheOrderTheModelSees) {
  auto definitions = parse_tool_definitions();
  EXPECT_EQ(names_of(definitions),
            (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash", "Python", "TodoWrite",
                                      "PlanConfirm", "PlanClear", "Skill", "WebSearch", "WebFetch", "SubAgent"}));
  // Every definition names a tool of the registry.
  for (const auto& name : names_of(definitions)) EXPECT_NE(find_tool(tool_registry(), name), nullptr) << name;
}

// Property pairs are listed in alphabetical key order, which is the order the loop below must find
// them in.
TEST(ToolDefinitions, SchemasPropertiesAndRequiredKeys) {
  struct Expected {
    std::vector<std::pair<std::string, std::string>> properties;  // name, type
    // nullopt means the schema must carry no "required" key at all, which is different from an
    // empty list.
    std::optional<std::vector<std::string>> required;
  };
  std::map<std::string, Expected> expected = {
      {"Read", {{{"limit", "integer"}, {"offset", "integer"}, {"path", "string"}}, {{"path"}}}},
      {"Glob", {{{"path", "string"}, {"pattern", "string"}}, {{"pattern"}}}},
      {"Grep", {{{"context", "integer"}, {"glob", "string"}, {"path", "string"}, {"pattern", "string"}}, {{"pattern"}}}},
      {"Write", {{{"content", "string"}, {"path", "string"}}, {{"path", "content"}}}},
      {"Edit", {{{"new_string", "string"}, {"old_string", "string"}, {"path", "string"}}, {{"path", "old_string", "new_string"}}}},
      {"Bash", {{{"command", "string"}, {"timeout", "integer"}}, {{"command"}}}},
      {"Python", {{{"script", "string"}, {"script_file", "string"}, {"timeout", "integer"}}, std::nullopt}},
      {"TodoWrite", {{{"todos", "array"}}, {{"todos"}}}},
      {"PlanConfirm", {{}, std::nullopt}},
      {"PlanClear", {{}, std::nullopt}},
      {"Skill", {{{"name", "string"}}, {{"name"}}}},
      {"WebSearch", {{{"query", "string"}}, {{"query"}}}},
      {"WebFetch", {{{"url", "string"}}, {{"url"}}}},
      {"SubAgent", {{{"description", "string"}, {"fork", "boolean"}, {"prompt", "string"}}, {{"prompt"}}}},
  };
  for (const auto& definition : parse_tool_definitions()) {
    std::string name = definition.at("name");
    SCOPED_TRACE(name);
    ASSERT_EQ(definition.size(), 3u);  // name, description, input_schema
    EXPECT_FALSE(definition.at("description").get<std::string>().empty());
    const Json& schema = definition.at("input_schema");
    EXPECT_EQ(schema.at("type"), "object");
    const Json& properties = schema.at("properties");
    ASSERT_TRUE(properties.is_object());
    std::vector<std::pair<std::string, std::string>> found;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      found.emplace_back(it.key(), it.value().at("type"));
      EXPECT_FALSE(it.value().at("description").get<std::string>().empty()) << it.key();
      EXPECT_FALSE(it.value().contains("enum"));
      EXPECT_FALSE(it.value().contains("default"));
    }
    EXPECT_EQ(found, expected.at(name).properties);
    if (expected.at(name).required) {
      EXPECT_EQ(schema.at("required"), Json(*expected.at(name).required));
    } else {
      EXPECT_FALSE(schema.contains("required"));
    }
  }
  // The to-do items are objects of their own.
  auto definitions = parse_tool_definitions();
  const Json& items = definitions[7].at("input_schema").at("properties").at("todos").at("items");
  EXPECT_EQ(items.at("required"), Json({"content", "status"}));
  EXPECT_EQ(items.at("properties").at("status").at("description"),
            "Task status: pending, in_progress, or completed. Prefer exactly one in_progress item while actively "
            "working.");
}

TEST(ToolDefinitions, QuotedTextsAreExact) {
  auto definitions = parse_tool_definitions();
  // Indexes: 0 Read, 3 Write, 5 Bash, 11 WebSearch, 12 WebFetch, 13 SubAgent.
  auto description = [&](std::size_t i) { return definitions[i].at("description").get<std::string>(); };
  EXPECT_NE(description(0).find("By default reads the whole file; use offset/limit to read specific line ranges."),
            std::string::npos);
  EXPECT_NE(description(0).find("IMPORTANT - Prefer Grep over Read:"), std::string::npos);
  EXPECT_EQ(description(3), "Write a file to the local filesystem. Parent directories are created automatically if "
                            "they don't exist (mkdir -p).");
  EXPECT_TRUE(description(5).ends_with("Returns stdout and stderr."));
  EXPECT_NE(description(11).find("CRITICAL REQUIREMENT - You MUST follow this:"), std::string::npos);
  EXPECT_TRUE(description(12).starts_with("Fetches content from a specified URL and returns it as markdown."));
  EXPECT_TRUE(description(13).starts_with("Launches a sub-agent that runs independently."));
  EXPECT_EQ(definitions[0].at("input_schema").at("properties").at("path").at("description"), "Path to the file to read");
}

// The Grep pattern description names RE2. The checks below confirm that the linked engine accepts
// the (?i) flag and refuses lookahead at compile time.
TEST(ToolDefinitions, GrepNamesTheDialectItsEngineUses) {
  auto definitions = parse_tool_definitions();
  std::string pattern = definitions[2].at("input_schema").at("properties").at("pattern").at("description");
  EXPECT_NE(pattern.find("RE2"), std::string::npos);
  EXPECT_NE(pattern.find("For literal symbols, simple names usually work directly; escape regex metacharacters when "
                         "needed."),
            std::string::npos);
  // What the description promises holds for the engine: (?i) works, lookaround does not.
  EXPECT_TRUE(RE2::PartialMatch("Hello", "(?i)hello"));
  // RE2::Quiet stops the expected compile failure from being logged.
  RE2 lookahead("a(?=b)", RE2::Quiet);
  EXPECT_FALSE(lookahead.ok());
}

// disable_web alone drops WebSearch and WebFetch. All four switches on drop five tools (Bash,
// Python, WebSearch, WebFetch, SubAgent) and leave nine. disable_bash drops only Bash, leaving
// thirteen. Default switches keep all fourteen, and survivors keep their original order.
TEST(FilterToolDefinitions, DisableSwitchesDropTheirTools) {
  auto all = parse_tool_definitions();
  ToolSwitches web;
  web.disable_web = true;
  EXPECT_EQ(names_of(filter_tool_definitions(all, web)),
            (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash", "Python", "TodoWrite",
                                      "PlanConfirm", "PlanClear", "Skill", "SubAgent"}));
  ToolSwitches everything{true, true, true, true};
  EXPECT_EQ(names_of(filter_tool_definitions(all, everything)),
            (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "TodoWrite", "PlanConfirm",
                                      "PlanClear", "Skill"}));
  ToolSwitches bash;
  bash.disable_bash = true;
  auto without_bash = names_of(filter_tool_definitions(all, bash));
  EXPECT_EQ(without_bash.size(), 13u);
  EXPECT_EQ(std::count(without_bash.begin(), without_bash.end(), "Bash"), 0);
  EXPECT_EQ(filter_tool_definitions(all, ToolSwitches{}).size(), 14u);
}

// Only an object whose "name" is the string of a disabled tool is removed. A numeric name, a
// missing name and a bare string "Bash" all pass, in their original order, so the bare string ends
// up third.
TEST(FilterToolDefinitions, DefinitionsWithoutAStringNameAreKept) {
  std::vector<Json> odd = {Json{{"name", 5}}, Json{{"description", "x"}}, Json("Bash"), Json{{"name", "Bash"}}};
  ToolSwitches switches{true, true, true, true};
  auto kept = filter_tool_definitions(odd, switches);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2], Json("Bash"));
}

}  // namespace
}  // namespace tavo
