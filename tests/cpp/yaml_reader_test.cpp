// Tests for the YAML reader: core-schema typing, tags, documents, repeated keys, limits.
#include "yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace vorn {
namespace {

// A compact rendering of a tree that shows every kind: ~ null, i:N integer, f:X float,
// 'T' text, [..] sequence, {k: v} mapping, !tag(node) tagged.
std::string render(const YamlNode& node) {
  // std::visit picks the overload for the kind held by the node. Sequences, mappings and tagged
  // nodes call render again for their contents, so the recursion goes as deep as the tree.
  struct Visitor {
    std::string operator()(const YamlNode::Null&) const { return "~"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Sign and magnitude are kept apart, which lets one type cover both -9223372036854775808 and
    // 18446744073709551615.
    std::string operator()(const YamlNode::Integer& i) const {
      return str_cat("i:", i.negative ? "-" : "", i.magnitude);
    }
    std::string operator()(double d) const {
      char buffer[64];
      // Seventeen significant digits tell any two doubles apart, so 0.1 appears as
      // 0.10000000000000001. A whole number such as 1.0 prints as f:1, and the prefix is what
      // separates it from the integer i:1.
      std::snprintf(buffer, sizeof buffer, "f:%.17g", d);
      return buffer;
    }
    // Quotes inside the text are not escaped: it's comes out as 'it's'.
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const YamlNode::Sequence& seq) const {
      std::string out = "[";
      for (std::size_t i = 0; i < seq.size(); ++i) out += (i ? ", " : "") + render(*seq[i]);
      return out + "]";
    }
    // A mapping is walked as a list of pairs in document order, and its keys are full nodes, so
    // integer, null and sequence keys show their kind too.
    std::string operator()(const YamlNode::Mapping& map) const {
      std::string out = "{";
      for (std::size_t i = 0; i < map.size(); ++i) {
        out += (i ? ", " : "") + render(*map[i].first) + ": " + render(*map[i].second);
      }
      return out + "}";
    }
    std::string operator()(const YamlNode::Tagged& t) const {
      // The exclamation mark is added here, in front of the tag's own text. A local tag !foo
      // therefore shows as !!foo(...), while !!str, stored in its long form, shows with a single
      // mark.
      return "!" + t.tag + "(" + render(*t.node) + ")";
    }
  };
  return std::visit(Visitor{}, node.value);
}

std::string parse_rendered(const std::string& text) {
  Result<YamlNodePtr> parsed = parse_yaml(text);
  // Folding a failure into the string lets a table row expect an error in the same way as a tree.
  if (!parsed.has_value()) return "error: " + parsed.error();
  return render(**parsed);
}

// One row: the YAML text and the exact string render must give for it.
struct Case {
  const char* yaml;
  const char* rendered;
};

// The fixture adds nothing of its own; it lets the three instantiated suites below share one test
// body, each row running as a separate test.
class YamlTreeTest : public ::testing::TestWithParam<Case> {};

TEST_P(YamlTreeTest, Renders) {
  EXPECT_EQ(parse_rendered(GetParam().yaml), GetParam().rendered) << GetParam().yaml;
}

// Plain scalars by the core schema, each as the value of key v.
INSTANTIATE_TEST_SUITE_P(
    CoreSchema, YamlTreeTest,
    ::testing::Values(
        Case{"v: null", "{'v': ~}"}, Case{"v: Null", "{'v': ~}"}, Case{"v: NULL", "{'v': ~}"},
        Case{"v: ~", "{'v': ~}"}, Case{"v:", "{'v': ~}"}, Case{"v: nULL", "{'v': 'nULL'}"},
        Case{"v: true", "{'v': true}"}, Case{"v: True", "{'v': true}"},
        Case{"v: TRUE", "{'v': true}"}, Case{"v: false", "{'v': false}"},
        Case{"v: False", "{'v': false}"}, Case{"v: FALSE", "{'v': false}"},
        Case{"v: tRue", "{'v': 'tRue'}"}, Case{"v: yes", "{'v': 'yes'}"},
        Case{"v: no", "{'v': 'no'}"}, Case{"v: on", "{'v': 'on'}"}, Case{"v: off", "{'v': 'off'}"},
        Case{"v: y", "{'v': 'y'}"}, Case{"v: 0", "{'v': i:0}"}, Case{"v: -0", "{'v': i:0}"},
        Case{"v: +12", "{'v': i:12}"}, Case{"v: 007", "{'v': i:7}"}, Case{"v: -42", "{'v': i:-42}"},
        Case{"v: 0o17", "{'v': i:15}"}, Case{"v: 0x1F", "{'v': i:31}"},
        Case{"v: 0xff", "{'v': i:255}"}, Case{"v: 0o8", "{'v': '0o8'}"},
        Case{"v: 0xg", "{'v': '0xg'}"}, Case{"v: -0x1", "{'v': '-0x1'}"},
        Case{"v: +0o7", "{'v': '+0o7'}"}, Case{"v: 0b101", "{'v': '0b101'}"},
        Case{"v: 1_000", "{'v': '1_000'}"}, Case{"v: 1:20", "{'v': '1:20'}"},
        Case{"v: 18446744073709551615", "{'v': i:18446744073709551615}"},
        Case{"v: 0xFFFFFFFFFFFFFFFF", "{'v': i:18446744073709551615}"},
        Case{"v: 0o1777777777777777777777", "{'v': i:18446744073709551615}"},
        Case{"v: -9223372036854775808", "{'v': i:-9223372036854775808}"},
        // One past either end: the nearest double.
        Case{"v: 18446744073709551616", "{'v': f:1.8446744073709552e+19}"},
        Case{"v: -9223372036854775809", "{'v': f:-9.2233720368547758e+18}"},
        Case{"v: 0x10000000000000000", "{'v': f:1.8446744073709552e+19}"},
        Case{"v: 0o2000000000000000000000", "{'v': f:1.8446744073709552e+19}"},
        // 2^64 + 2^12 + 1 rounds up to 2^64 + 2^12 only with every bit kept.
        Case{"v: 0x10000000000001001", "{'v': f:1.8446744073709556e+19}"},
        Case{"v: 0o2000000000000000010001", "{'v': f:1.8446744073709556e+19}"},
        Case{"v: 1.5", "{'v': f:1.5}"}, Case{"v: -1.5", "{'v': f:-1.5}"},
        Case{"v: +.5", "{'v': f:0.5}"}, Case{"v: 1.", "{'v': f:1}"},
        Case{"v: 1e3", "{'v': f:1000}"}, Case{"v: 2.5E-1", "{'v': f:0.25}"},
        Case{"v: 1e+2", "{'v': f:100}"}, Case{"v: 0.1", "{'v': f:0.10000000000000001}"},
        Case{"v: 1e400", "{'v': f:inf}"}, Case{"v: -1e400", "{'v': f:-inf}"},
        Case{"v: 1e-400", "{'v': f:0}"}, Case{"v: .", "{'v': '.'}"}, Case{"v: .e1", "{'v': '.e1'}"},
        Case{"v: 1e", "{'v': '1e'}"}, Case{"v: 1.5.2", "{'v': '1.5.2'}"},
        Case{"v: 1,5", "{'v': '1,5'}"}, Case{"v: .inf", "{'v': f:inf}"},
        Case{"v: .Inf", "{'v': f:inf}"}, Case{"v: +.INF", "{'v': f:inf}"},
        Case{"v: -.inf", "{'v': f:-inf}"}, Case{"v: .iNf", "{'v': '.iNf'}"},
        Case{"v: inf", "{'v': 'inf'}"}, Case{"v: .nan", "{'v': f:nan}"},
        Case{"v: .NaN", "{'v': f:nan}"}, Case{"v: .NAN", "{'v': f:nan}"},
        Case{"v: -.nan", "{'v': '-.nan'}"}, Case{"v: nan", "{'v': 'nan'}"},
        Case{"v: hello world", "{'v': 'hello world'}"}));

// Quoted and block scalars are text whatever they look like, so '5' is not a number. A tag is
// recorded without converting anything: !!str 5 still holds the integer 5. An anchor may come
// before or after the tag and leaves no trace. In the row where "w" follows !!str on the next
// line, the quote belongs to the next key, so v is a tagged null. The last two rows put multibyte
// characters ahead of a quoted tagged scalar, where byte and character positions differ.
INSTANTIATE_TEST_SUITE_P(
    QuotingAndTags, YamlTreeTest,
    ::testing::Values(
        Case{"v: '5'", "{'v': '5'}"}, Case{"v: \"true\"", "{'v': 'true'}"},
        Case{"v: ''", "{'v': ''}"}, Case{"v: 'it''s'", "{'v': 'it's'}"},
        Case{"v: \"a\\\"b\"", "{'v': 'a\"b'}"}, Case{"v: 'two\n  lines'", "{'v': 'two lines'}"},
        Case{"v: \"null\"", "{'v': 'null'}"}, Case{"v: |\n  12\n", "{'v': '12\n'}"},
        Case{"v: >-\n  1.5\n", "{'v': '1.5'}"}, Case{"'v': 1", "{'v': i:1}"},
        // A tag is kept and its scalar typed as written.
        Case{"v: !!str 5", "{'v': !tag:yaml.org,2002:str(i:5)}"},
        Case{"v: !!str '5'", "{'v': !tag:yaml.org,2002:str('5')}"},
        Case{"v: !foo \"x\"", "{'v': !!foo('x')}"}, Case{"v: !foo x", "{'v': !!foo('x')}"},
        Case{"v: ! 5", "{'v': !!(i:5)}"}, Case{"v: ! '5'", "{'v': !!('5')}"},
        Case{"v: &a !t 'q'", "{'v': !!t('q')}"}, Case{"v: !t &a 'q'", "{'v': !!t('q')}"},
        Case{"v: &a 'q'", "{'v': 'q'}"}, Case{"v: &a q", "{'v': 'q'}"},
        Case{"v: !t # note\n  'q'\n", "{'v': !!t('q')}"},
        Case{"v: !t\n  |\n  z\n", "{'v': !!t('z\n')}"}, Case{"v: !<tag:x> 7", "{'v': !tag:x(i:7)}"},
        Case{"v: !!null", "{'v': !tag:yaml.org,2002:null(~)}"},
        Case{"v: !!str\nw: 1", "{'v': !tag:yaml.org,2002:str(~), 'w': i:1}"},
        Case{"v: !!str\n\"w\": 1", "{'v': !tag:yaml.org,2002:str(~), 'w': i:1}"},
        Case{"v: !!str ''", "{'v': !tag:yaml.org,2002:str('')}"},
        Case{"v: [!t 1, !t '1', !t]", "{'v': [!!t(i:1), !!t('1'), !!t(~)]}"},
        Case{"v: !!seq [1]", "{'v': !tag:yaml.org,2002:seq([i:1])}"},
        Case{"!m {a: 1}", "!!m({'a': i:1})"},
        Case{"\xEF\xBB\xBFv: !t '1'\nw: !t 2", "{'v': !!t('1'), 'w': !!t(i:2)}"},
        Case{"\xC3\xA9\xC3\xA9: !t '1'", "{'\xC3\xA9\xC3\xA9': !!t('1')}"}));

// Text without content is a null document, and a closing marker or trailing comment does not start
// a second one. An alias shows up as the full content of its anchor. The << key is an ordinary
// text key, so nothing is merged into the parent. Repeated .nan keys and repeated sequence keys
// are both accepted.
INSTANTIATE_TEST_SUITE_P(
    Documents, YamlTreeTest,
    ::testing::Values(Case{"", "~"}, Case{"# only a comment\n", "~"}, Case{"\n\n", "~"},
                      Case{"---\n", "~"}, Case{"--- 5\n", "i:5"}, Case{"a: 1\n...\n", "{'a': i:1}"},
                      Case{"a: 1\n...\n# trailing\n", "{'a': i:1}"},
                      Case{"- 1\n- [a, {b: c}]\n", "[i:1, ['a', {'b': 'c'}]]"},
                      Case{"a: &x [1, 2]\nb: *x\n", "{'a': [i:1, i:2], 'b': [i:1, i:2]}"},
                      Case{"<<: {a: 1}\nb: 2\n", "{'<<': {'a': i:1}, 'b': i:2}"},
                      // Equal texts of different kinds are different keys.
                      Case{"1: a\n'1': b\n1.0: c\n", "{i:1: 'a', '1': 'b', f:1: 'c'}"},
                      Case{".nan: a\n.nan: b\n", "{f:nan: 'a', f:nan: 'b'}"},
                      Case{"[1]: a\n[1]: b\n", "{[i:1]: 'a', [i:1]: 'b'}"}));

// Each message is compared in full, including the position. Here lines and columns both count from
// 1.
struct ErrorCase {
  std::string yaml;
  std::string message;
};

TEST(YamlReaderTest, Failures) {
  // Duplicates are found by value rather than spelling: 0x10 equals 16, 0.0 equals -0.0, and a
  // tag, quotes or an alias make no difference. The position is that of the second key, so in
  // {0x10: a, 16: b} it is column 11. The name in the message comes from the parsed value, which
  // is why 1.00 is reported as '1'. An unterminated quote is reported where it opens, not where
  // the text ends.
  const ErrorCase cases[] = {
      {"a: 1\n---\nb: 2\n", "more than one document at line 2, column 1"},
      {"a: 1\n---\n", "more than one document at line 2, column 1"},
      {"--- 1\n--- 2\n", "more than one document at line 2, column 1"},
      {"retargeting:\n  type: vector\n  urdf_path: a\n  type: position\n",
       "duplicate key 'type' at line 4, column 3"},
      {"a: 1\n!t a: 2\n", "duplicate key 'a' at line 2, column 1"},
      {"'a': 1\na: 2\n", "duplicate key 'a' at line 2, column 1"},
      {"{0x10: a, 16: b}", "duplicate key '16' at line 1, column 11"},
      {"{1.0: a, 1.00: b}", "duplicate key '1' at line 1, column 10"},
      {"{0.0: a, -0.0: b}", "duplicate key '-0' at line 1, column 10"},
      {"{~: a, null: b}", "duplicate key 'null' at line 1, column 8"},
      {"{true: a, True: b}", "duplicate key 'true' at line 1, column 11"},
      {"k: 1\na: &x k\n*x : 2\n", "duplicate key 'k' at line 3, column 1"},
      {"a: [1, 2\n", "end of sequence flow not found at line 2, column 1"},
      {"a: 'x\n", "unterminated quoted scalar at line 1, column 4"},
      {"a: !t \"x\\\"\n", "unterminated quoted scalar at line 1, column 4"},
      {"a: 'it''\n", "unterminated quoted scalar at line 1, column 4"},
      {"a: *nothing\n", "the referenced anchor is not defined at line 1, column 4"},
      {"a: &x [1, *x]\n", "alias to a node that contains it at line 1, column 11"},
      {"a: b: c\n", "illegal map value at line 1, column 5"},
  };
  for (const ErrorCase& c : cases) {
    Result<YamlNodePtr> parsed = parse_yaml(c.yaml);
    // The render call is evaluated only when the assertion fails, which is just when a tree exists
    // to be dereferenced.
    ASSERT_FALSE(parsed.has_value()) << c.yaml << " gave " << render(**parsed);
    EXPECT_EQ(parsed.error(), c.message) << c.yaml;
  }
}

TEST(YamlReaderTest, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // The first two texts never close their brackets, so the depth error must come before the one
  // for a missing end. The third is well formed, which leaves depth as the sole reason to reject
  // it.
  const std::string cases[] = {
      std::string(100000, '['),
      std::string(100000, '{'),
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const std::string& text : cases) {
    Result<YamlNodePtr> parsed = parse_yaml(text);
    ASSERT_FALSE(parsed.has_value());
    // Only the start of the message is compared, so the test does not depend on where the reader
    // gave up.
    EXPECT_TRUE(parsed.error().starts_with("document nested too deeply")) << parsed.error();
  }
  std::string block;
  // Line i is indented by i spaces, which makes every dash a child of the one above: 3000 levels
  // of block nesting without a single bracket. The text grows with the square of the depth, to
  // about 4.5 million characters.
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  Result<YamlNodePtr> parsed = parse_yaml(block);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("document nested too deeply")) << parsed.error();

  // Moderate nesting is fine.
  Result<YamlNodePtr> fine = parse_yaml(std::string(100, '[') + std::string(100, ']'));
  // A hundred levels must still parse, so the depth check cannot be tightened below ordinary use
  // unnoticed.
  ASSERT_TRUE(fine.has_value()) << fine.error();
}

TEST(YamlReaderTest, AliasChainsCannotBuildADeepTree) {
  // Each anchor wraps the previous one: depth grows by one per line without any nesting
  // in the text.
  std::string text = "a0: &a0 [x]\n";
  // The second line reads a1: &a1 [*a0], the next a2: &a2 [*a1], and so on. No line opens more
  // than one bracket, so a check that counted only open brackets would miss this; the depth of the
  // aliased node has to count as well.
  for (int i = 1; i < 2000; ++i) text += str_cat("a", i, ": &a", i, " [*a", i - 1, "]\n");
  Result<YamlNodePtr> parsed = parse_yaml(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("document nested too deeply")) << parsed.error();
}

TEST(YamlReaderTest, AliasesCannotExpandWithoutBound) {
  // Here the tree stays shallow and only its size explodes. The anchor a holds 1001 items and b
  // names it 2001 times, so about 11 kilobytes of text stand for just over two million nodes. The
  // depth check cannot catch this, hence a separate error.
  std::string text = "a: &a [";
  for (int i = 0; i < 1000; ++i) text += "0, ";
  text += "0]\nb: &b [";
  for (int i = 0; i < 2000; ++i) text += "*a, ";
  text += "*a]\n";
  Result<YamlNodePtr> parsed = parse_yaml(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("aliases expand to too many nodes")) << parsed.error();
}

TEST(YamlReaderTest, FindLooksThroughTagsAndMatchesTextKeysOnly) {
  // The root, one key and one value carry tags. The lookup has to see through the first two, yet
  // return the value with its tag still on; untagged is the step that takes it off.
  Result<YamlNodePtr> parsed = parse_yaml("!m\n1: one\n!k key: !v val\n'2': two\nKey: other\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const YamlNode& root = **parsed;
  const YamlNode* value = root.find("key");
  // A failed lookup gives a null pointer, so the test must stop before the dereference below.
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(render(*value), "!!v('val')");
  EXPECT_EQ(render(value->untagged()), "'val'");
  EXPECT_EQ(root.find("1"), nullptr);  // the key is the integer 1
  // The text key '2' is found although the integer key 1 is not: the kind of the key decides, not
  // its characters.
  ASSERT_NE(root.find("2"), nullptr);
  EXPECT_EQ(render(*root.find("2")), "'two'");
  // Matching respects case: the document has key and Key, but no KEY.
  EXPECT_EQ(root.find("KEY"), nullptr);
  EXPECT_EQ(root.find(""), nullptr);
  // Not a mapping: nothing found.
  Result<YamlNodePtr> sequence = parse_yaml("[key]");
  ASSERT_TRUE(sequence.has_value());
  // Calling find on a sequence is allowed and finds nothing, even though key is one of its items.
  EXPECT_EQ((*sequence)->find("key"), nullptr);
}

TEST(YamlReaderTest, TextEndsAtTheFirstNulByte) {
  // The explicit lengths are needed because a string built from a bare literal would itself stop
  // at the NUL, and the reader would never see one. What follows the NUL is dropped without an
  // error: the first row loses its second line, and a leading NUL leaves an empty document, which
  // is null. In the last row the closing bracket is lost, so the cut text fails like any
  // unfinished sequence.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a: b\0c: d\n", 10), "{'a': 'b'}"},
      {std::string("<robot>\0</robot>", 16), "'<robot>'"},
      {std::string("\0a: 1", 5), "~"},
      {std::string("a: [1,\0 2]", 10), "error: end of sequence flow not found at line 1, column 1"},
  };
  for (const auto& [text, rendered] : cases) EXPECT_EQ(parse_rendered(text), rendered);
}

}  // namespace
}  // namespace vorn
