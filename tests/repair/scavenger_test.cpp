/*
 * Checks scavenge_tool_calls, which recovers tool calls that a model wrote as text in its
 * reasoning or content instead of streaming them. Recovered calls are appended after the existing
 * tool uses, and each step is reported as a note. Notes go through a callback or, in the
 * RunContext form, to the event log. Table cases cover tag, bracket, DSML and bare-object forms,
 * and further tests cover the size limit and very deep or very long inputs.
 */
#include "repair/scavenger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "session/run_context.h"

namespace tavo {
namespace {

using Notes = std::vector<std::string>;

struct Expected {
  std::string name;
  std::string id;
  // Compared after parsing, so key order and spacing in the expected text do not matter.
  std::string input;  // JSON text
};

// Builds an existing tool use through parse_tool_input, the way a streamed call gets its input. A
// failed parse records a test failure and yields an empty ToolUse.
ToolUse streamed(const std::string& name, const std::string& id, const std::string& args) {
  auto use = parse_tool_input(name, id, args);
  EXPECT_TRUE(use.ok()) << use.error();
  return use.ok() ? use.value() : ToolUse{};
}

std::string tag(const std::string& json) { return "<tool_call>" + json + "</tool_call>"; }
// The path is pasted in without escaping, so it must not contain quotes or backslashes.
std::string read_call(const std::string& path) {
  return R"({"name": "Read", "arguments": {"path": ")" + path + R"("}})";
}

struct ScavengeCase {
  const char* label;
  std::string reasoning;
  std::string content;
  std::vector<ToolUse> existing;
  std::vector<Expected> calls;  // all tool uses afterwards, existing ones included
  Notes notes;
};

void PrintTo(const ScavengeCase& c, std::ostream* os) { *os << c.label; }

class ScavengeTest : public ::testing::TestWithParam<ScavengeCase> {};

// Across the table, reasoning is scanned before content. A call matching one already scavenged is
// skipped without a note, while one matching a streamed call is noted but not added. Ids count the
// whole list, so after two existing uses the next id is scavenged_2. After four calls one limit
// note is recorded and the rest are skipped. A discarded call has its reason noted before its
// scavenged note, and it takes no id.
TEST_P(ScavengeTest, RecoversCallsWithNotes) {
  const ScavengeCase& c = GetParam();
  Notes notes;
  ScavengeResult result = scavenge_tool_calls(
      [&notes](std::string_view note) { notes.emplace_back(note); }, c.reasoning, c.content,
      c.existing);
  EXPECT_EQ(notes, c.notes);
  ASSERT_EQ(result.tool_uses.size(), c.calls.size());
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.tool_uses[i].name, c.calls[i].name);
    EXPECT_EQ(result.tool_uses[i].id, c.calls[i].id);
    EXPECT_EQ(result.tool_uses[i].input, Json::parse(c.calls[i].input));
  }
  // added is true exactly when the list grew past the existing uses.
  EXPECT_EQ(result.added, c.calls.size() > c.existing.size());
}

// Six distinct Read calls, paths 1 to 6, which is more than the four-call limit allows.
std::string six_reads() {
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "Now " + tag(read_call(std::to_string(i))) + "\n";
  return text;
}

// A string="false" value is parsed as JSON, or kept as text when it is not JSON, as with bad. opts
// ends at the next parameter tag even though its closing tag lacks the slash. raw has no string
// attribute and is trimmed of white space, multi-byte included. The repeated path keeps its last
// value, trimmed.
const std::string kDsmlEdit =
    "<|DSML|invoke name=\"Edit\">\n"
    "<|DSML|parameter name=\"path\" string=\"true\">src/a.rs</|DSML|parameter>\n"
    "<|DSML|parameter name=\"count\" string=\"false\">3</|DSML|parameter>\n"
    "<|DSML|parameter name=\"opts\" string=\"false\">{\"a\": [1]}<|DSML|parameter>\n"
    "<|DSML|parameter name=\"bad\" string=\"false\">{nope</|DSML|parameter>\n"
    "<|DSML|parameter name=\"raw\">  text \xE3\x80\x80</|DSML|parameter>\n"
    "<|DSML|parameter name=\"path\" string=\"true\">\n  src/b.rs \n</|DSML|parameter>\n"
    "</|DSML|invoke>";

// DSML markup in a text displaces that text's tag-wrapped calls. A DSML parameter without its
// closing tag is dropped, and an unclosed invoke stops DSML scanning after the earlier calls. A
// tag lacking '>' ends at its attribute's closing quote, keeping multi-byte characters whole. A
// bare object is tried only at the first '{', with braces inside strings ignored; if it does not
// balance or is not JSON, nothing is taken. An empty name gives nothing, missing arguments give
// {}, and text arguments are parsed in the function shape but discarded in a tag wrapper.
INSTANTIATE_TEST_SUITE_P(
    Forms, ScavengeTest,
    ::testing::Values(
        ScavengeCase{"nothing", "", "", {}, {}, {}},
        ScavengeCase{"tag_wrapper", "", "I will read it.\n" + tag(read_call("a.txt")), {},
                     {{"Read", "scavenged_0", R"({"path":"a.txt"})"}}, {"scavenged Read from content"}},
        ScavengeCase{"tag_wrapper_unicode_blanks", "",
                     "<tool_call>\xE3\x80\x80\n" + read_call("x") + "\xC2\xA0</tool_call>", {},
                     {{"Read", "scavenged_0", R"({"path":"x"})"}}, {"scavenged Read from content"}},
        ScavengeCase{"bracket_wrapper", "see [TOOL_CALL] {\"name\":\"Glob\",\"arguments\":{\"pattern\":\"*.rs\"}} [/TOOL_CALL]",
                     "", {}, {{"Glob", "scavenged_0", R"({"pattern":"*.rs"})"}},
                     {"scavenged Glob from reasoning"}},
        ScavengeCase{"same_call_in_both_texts_once", tag(read_call("a")), tag(read_call("a")), {},
                     {{"Read", "scavenged_0", R"({"path":"a"})"}}, {"scavenged Read from reasoning"}},
        ScavengeCase{"duplicate_in_one_text_once", "", tag(read_call("a")) + tag(read_call("a")), {},
                     {{"Read", "scavenged_0", R"({"path":"a"})"}}, {"scavenged Read from content"}},
        ScavengeCase{"already_streamed_not_added", "", tag(read_call("a.txt")),
                     {streamed("Read", "call_9", R"({"path": "a.txt"})")},
                     {{"Read", "call_9", R"({"path":"a.txt"})"}}, {"scavenged Read from content"}},
        ScavengeCase{"ids_count_the_list", "", tag(read_call("new")),
                     {streamed("Bash", "c1", R"({"command": "ls"})"), streamed("Bash", "c2", R"({"command": "pwd"})")},
                     {{"Bash", "c1", R"({"command":"ls"})"}, {"Bash", "c2", R"({"command":"pwd"})"},
                      {"Read", "scavenged_2", R"({"path":"new"})"}},
                     {"scavenged Read from content"}},
        ScavengeCase{"at_most_four", "", six_reads(), {},
                     {{"Read", "scavenged_0", R"({"path":"1"})"}, {"Read", "scavenged_1", R"({"path":"2"})"},
                      {"Read", "scavenged_2", R"({"path":"3"})"}, {"Read", "scavenged_3", R"({"path":"4"})"}},
                     {"scavenged Read from content", "scavenged Read from content",
                      "scavenged Read from content", "scavenged Read from content",
                      "scavenge reached max 4 calls"}},
        ScavengeCase{"limit_note_again_for_other_text",
                     tag(read_call("1")) + tag(read_call("2")) + tag(read_call("3")) + tag(read_call("4")),
                     tag(read_call("1")) + tag(read_call("5")) + tag(read_call("6")), {},
                     {{"Read", "scavenged_0", R"({"path":"1"})"}, {"Read", "scavenged_1", R"({"path":"2"})"},
                      {"Read", "scavenged_2", R"({"path":"3"})"}, {"Read", "scavenged_3", R"({"path":"4"})"}},
                     {"scavenged Read from reasoning", "scavenged Read from reasoning",
                      "scavenged Read from reasoning", "scavenged Read from reasoning",
                      "scavenge reached max 4 calls"}},
        ScavengeCase{"dsml_beats_tag_wrapper", "",
                     tag(read_call("a")) +
                         "<|DSML|invoke name=\"Bash\"><|DSML|parameter name=\"command\" string=\"true\">ls -la</|DSML|parameter></|DSML|invoke>",
                     {}, {{"Bash", "scavenged_0", R"({"command":"ls -la"})"}},
                     {"scavenged Bash from content"}},
        ScavengeCase{"dsml_parameters", "", kDsmlEdit, {},
                     {{"Edit", "scavenged_0",
                       R"({"path":"src/b.rs","count":3,"opts":{"a":[1]},"bad":"{nope","raw":"text"})"}},
                     {"scavenged Edit from content"}},
        // The '>' that ends the parameter tag is never part of the value.
        ScavengeCase{"dsml_plain_parameter_tag_end", "",
                     "<|DSML|invoke name=\"Read\"><|DSML|parameter name=\"path\">a.txt</|DSML|parameter>"
                     "<|DSML|parameter name=\"note\">>x</|DSML|parameter></|DSML|invoke>",
                     {}, {{"Read", "scavenged_0", R"({"note":">x","path":"a.txt"})"}},
                     {"scavenged Read from content"}},
        ScavengeCase{"dsml_value_never_cut_inside_a_character", "",
                     "<|DSML|invoke name=\"Write\"\xC3\xA9<|DSML|parameter name=\"p\" string=\"true\"\xC3\xA9t\xC3\xA9</|DSML|parameter></|DSML|invoke>",
                     {}, {{"Write", "scavenged_0", "{\"p\":\"\xC3\xA9t\xC3\xA9\"}"}},
                     {"scavenged Write from content"}},
        ScavengeCase{"dsml_parameter_without_closing_tag", "",
                     "<|DSML|invoke name=\"Grep\"><|DSML|parameter name=\"pattern\" string=\"true\">fn</|DSML|parameter>"
                     "<|DSML|parameter name=\"path\" string=\"true\">src</|DSML|invoke>",
                     {}, {{"Grep", "scavenged_0", R"({"pattern":"fn"})"}}, {"scavenged Grep from content"}},
        ScavengeCase{"dsml_unclosed_invoke_ends_the_stage", "",
                     "<|DSML|invoke name=\"Glob\"></|DSML|invoke> then <|DSML|invoke name=\"Read\">"
                     "<|DSML|parameter name=\"path\" string=\"true\">x</|DSML|parameter>",
                     {}, {{"Glob", "scavenged_0", "{}"}}, {"scavenged Glob from content"}},
        ScavengeCase{"bare_name_shape", "", "Calling {\"name\": \"Bash\", \"arguments\": {\"command\": \"echo }{\"}} now", {},
                     {{"Bash", "scavenged_0", R"({"command":"echo }{"})"}}, {"scavenged Bash from content"}},
        ScavengeCase{"bare_name_without_arguments", "", R"({"name": "TodoRead"})", {},
                     {{"TodoRead", "scavenged_0", "{}"}}, {"scavenged TodoRead from content"}},
        ScavengeCase{"bare_function_shape_bad_arguments", "",
                     R"({"type": "function", "function": {"name": "Bash", "arguments": "not json"}})", {},
                     {{"Bash", "scavenged_0", "{}"}}, {"scavenged Bash from content"}},
        ScavengeCase{"bare_function_shape_arguments_text", "",
                     R"({"type": "function", "function": {"name": "Bash", "arguments": "{\"command\": \"ls\"}"}})",
                     {}, {{"Bash", "scavenged_0", R"({"command":"ls"})"}}, {"scavenged Bash from content"}},
        ScavengeCase{"bare_tool_name_shape", "", R"(x {"tool_name": "Grep", "tool_args": {"pattern": "a"}})", {},
                     {{"Grep", "scavenged_0", R"({"pattern":"a"})"}}, {"scavenged Grep from content"}},
        ScavengeCase{"bare_empty_name", "", R"({"name": "", "arguments": {}})", {}, {}, {}},
        ScavengeCase{"bare_first_object_unbalanced", "",
                     R"(see {"name": "Read" and later {"name": "Bash", "arguments": {}})", {}, {}, {}},
        ScavengeCase{"bare_first_object_not_json", "",
                     R"({oops} then {"name": "Bash", "arguments": {}})", {}, {}, {}},
        ScavengeCase{"wrapper_with_invalid_json_skipped", "",
                     tag(R"({"name": "Read", "arguments": {oops}})") + tag(read_call("ok")), {},
                     {{"Read", "scavenged_0", R"({"path":"ok"})"}}, {"scavenged Read from content"}},
        ScavengeCase{"invalid_todo_list_discarded_first", "",
                     tag(R"({"name": "TodoWrite", "arguments": {"todos": [{"content": "a", "status": "bogus"}]}})") +
                         tag(read_call("b")),
                     {}, {{"Read", "scavenged_0", R"({"path":"b"})"}},
                     {"discarded invalid scavenged call TodoWrite: Error: invalid todo status: bogus",
                      "scavenged TodoWrite from content", "scavenged Read from content"}},
        ScavengeCase{"arguments_as_text_discarded", "",
                     tag(R"({"name": "Read", "arguments": "{\"path\": \"a\"}"})"), {}, {},
                     {"discarded invalid scavenged call Read: tool input must be object",
                      "scavenged Read from content"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ScavengeLimits, TextLongerThanLimitIsNotScanned) {
  const std::string call = tag(read_call("a"));
  // The spaces bring the text to exactly SCAVENGE_MAX_TEXT_BYTES, 102400 bytes, and that size is
  // still scanned. One more space puts both texts over the limit, where nothing is scanned and no
  // note is written.
  std::string text = call + std::string(SCAVENGE_MAX_TEXT_BYTES - call.size(), ' ');
  ASSERT_EQ(text.size(), 102400u);
  Notes notes;
  auto log = [&notes](std::string_view note) { notes.emplace_back(note); };
  EXPECT_TRUE(scavenge_tool_calls(log, "", text, {}).added) << "exactly the limit is scanned";
  text += ' ';
  notes.clear();
  ScavengeResult over = scavenge_tool_calls(log, text, text, {});
  EXPECT_FALSE(over.added);
  EXPECT_TRUE(over.tool_uses.empty());
  EXPECT_TRUE(notes.empty());
}

TEST(ScavengeLimits, DeepOrHugeInputDoesNotCrash) {
  Notes notes;
  auto log = [&notes](std::string_view note) { notes.emplace_back(note); };
  // 50000 nested braces, bare and inside a tag, must yield no call and must not overflow the
  // stack.
  const std::string deep = std::string(50000, '{') + std::string(50000, '}');
  EXPECT_FALSE(scavenge_tool_calls(log, deep, tag(deep), {}).added);
  // After the tag opening, 5120 spaces follow a '{' that never closes.
  const std::string open_tags(SCAVENGE_MAX_TEXT_BYTES / 20, ' ');
  std::string many;
  while (many.size() + 20 < SCAVENGE_MAX_TEXT_BYTES) many += "<|DSML|invoke name=\"";
  EXPECT_FALSE(scavenge_tool_calls(log, many, "<tool_call>{" + open_tags, {}).added);
}

TEST(ScavengeEvents, NotesGoToTheEventLog) {
  // mkdtemp replaces the X characters with a unique suffix and creates the directory.
  char pattern[] = "/tmp/tavo-scavenge-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  RunContext run;
  // With log_events on, the RunContext form writes each note to the events file as a JSON line
  // holding the note and a scavenge type. The line is compared byte for byte.
  run.config.log_events = true;
  run.events = dir / "events.jsonl";
  ScavengeResult result = scavenge_tool_calls(run, "", tag(read_call("a.txt")), {});
  EXPECT_TRUE(result.added);
  auto text = read_file(run.events);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "{\"note\":\"scavenged Read from content\",\"type\":\"scavenge\"}\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavo
