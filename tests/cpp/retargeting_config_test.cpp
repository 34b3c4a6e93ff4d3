// Tests for the configuration record: YAML loading, defaults, index lists, validation
// order and the configuration directory.
#include "retargeting_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "text_file.hpp"

namespace vorn {
namespace {

using vorn::testing::TempDir;

// Seventeen significant digits are enough to tell any two doubles apart, so a rounding step in
// loading shows up in the text. The %g form drops trailing zeros, which is why 2.0 is expected as
// "2" and 0.5 as "0.5".
std::string number_text(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

// Joins the items with commas and no quoting. An empty string therefore shows as nothing between
// its commas: the four names j1, j2, 3 and '' give "[j1,j2,3,]". A list holding just one empty
// string would print "[]", the same as an empty list.
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  // The parentheses around the conditional matter: + binds tighter than ?:, so without them the
  // item would belong to the "" branch and be dropped for i > 0.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + str_cat(items[i]);
  return out + "]";
}

// NaN compares unequal to itself, so plain == would report a NaN field as changed even against a
// NaN default. Zero and negative zero count as the same number.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The fields that differ from a default record, in declared order (urdf_dir left out).
std::string changes(const RetargetingConfig& c) {
  // A default-constructed record is the yardstick, so the result says nothing about what the
  // defaults are. A changed default has to be caught by a test that names the value.
  const RetargetingConfig d;
  std::vector<std::string> parts;
  if (c.type != d.type) parts.push_back(str_cat("type=", RetargetingType::canonical_name(c.type)));
  if (c.urdf_path != d.urdf_path) parts.push_back("urdf_path=" + c.urdf_path);
  // A bool that differs from its default has one possible value, so the text is fixed. These texts
  // for the three bool fields must be turned round if a default ever flips.
  if (c.add_dummy_free_joint != d.add_dummy_free_joint)
    parts.push_back("add_dummy_free_joint=true");
  // Optional fields are reported when they are set, not when they differ from the default. A list
  // that is set but empty prints "[]", while an unset one prints nothing, and the tables below
  // rely on that difference.
  if (c.target_link_human_indices) {
    parts.push_back("target_link_human_indices=" + list_text(*c.target_link_human_indices));
  }
  if (c.wrist_link_name) parts.push_back("wrist_link_name=" + *c.wrist_link_name);
  // The table holds pointers into c, so no list is copied. In the loop below, the first star
  // follows the pointer and the second opens the optional, which is done after has_value() has
  // been checked.
  const std::pair<const char*, const std::optional<std::vector<std::string>>*> lists[] = {
      {"target_link_names", &c.target_link_names},
      {"target_joint_names", &c.target_joint_names},
      {"target_origin_link_names", &c.target_origin_link_names},
      {"target_task_link_names", &c.target_task_link_names},
      {"finger_tip_link_names", &c.finger_tip_link_names},
  };
  for (const auto& [name, list] : lists) {
    if (list->has_value()) parts.push_back(std::string(name) + "=" + list_text(**list));
  }
  const std::tuple<const char*, double, double> numbers[] = {
      {"scaling_factor", c.scaling_factor, d.scaling_factor},
      {"normal_delta", c.normal_delta, d.normal_delta},
      {"huber_delta", c.huber_delta, d.huber_delta},
      {"project_dist", c.project_dist, d.project_dist},
      {"escape_dist", c.escape_dist, d.escape_dist},
  };
  for (const auto& [name, value, fallback] : numbers) {
    if (!same_number(value, fallback))
      parts.push_back(std::string(name) + "=" + number_text(value));
  }
  if (c.has_joint_limits != d.has_joint_limits) parts.push_back("has_joint_limits=false");
  if (c.ignore_mimic_joint != d.ignore_mimic_joint) parts.push_back("ignore_mimic_joint=true");
  if (!same_number(c.low_pass_alpha, d.low_pass_alpha)) {
    parts.push_back("low_pass_alpha=" + number_text(c.low_pass_alpha));
  }
  std::string out;
  // A single space parts the entries, and sorted_words splits on it again. A value that contains a
  // space would come apart into several words there.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

// The return value is built before dir is destroyed, so the file is read while its TempDir object
// still exists. The record's urdf_dir then names that temporary directory, which differs between
// runs and so has no place in the expected texts.
Result<RetargetingConfig> load_text(const std::string& yaml) {
  TempDir dir;
  return RetargetingConfig::load_from_path(dir.write("config.yml", yaml));
}

// Folds success and failure into one string, so a table row can expect either. The "error: "
// prefix keeps a message from being mistaken for a list of changes.
std::string load_changes(const std::string& yaml) {
  Result<RetargetingConfig> config = load_text(yaml);
  if (!config.has_value()) return "error: " + config.error();
  return changes(*config);
}

// A section that passes validation by itself, so a row that adds a line tests that line alone.
// Added lines need the same two-space indent to land in this mapping, and they must not repeat one
// of these keys, since a duplicate key is a parse error.
constexpr const char* kDexBase =
    "retargeting:\n  type: dexpilot\n  urdf_path: h.urdf\n  finger_tip_link_names: [t1, t2]\n"
    "  wrist_link_name: w\n";
// What changes() gives for kDexBase alone. Keep the two in step.
constexpr const char* kDexBaseChanges =
    "type=dexpilot urdf_path=h.urdf wrist_link_name=w finger_tip_link_names=[t1,t2]";
// Unlike kDexBase, this does not pass validation by itself: the position type also needs
// target_link_names and target_link_human_indices, which the users of this text append.
constexpr const char* kPositionBase = "retargeting:\n  type: position\n  urdf_path: h.urdf\n";

// The words of a text in sorted order, so that changes compare whatever their order.
std::vector<std::string> sorted_words(const std::string& text) {
  // Sorting is needed because the expected text puts a row's changes after the base's, while
  // changes() uses the record's order. For example, target_link_names is printed before
  // finger_tip_link_names but is expected after it.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    // The last word has no space after it, so it runs to the end of the text. Then start becomes
    // size + 1 and the loop stops.
    if (end == std::string::npos) end = text.size();
    // Repeated, leading or trailing spaces yield empty pieces, which are skipped.
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(words.begin(), words.end());
  return words;
}

// An empty expected text means that the added lines load without an error and leave the record as
// the base alone would.
struct FieldCase {
  const char* lines;     // added to the DexPilot base section
  const char* expected;  // the changes beyond the base's
};

// A value of the wrong kind is not an error: the field keeps its default and loading goes on.
// Quoting makes a value a string, so '2' is no number and "true" is no bool, and the words yes and
// no are not bools either.
TEST(ConfigLoadTest, FieldsByKindWithDefaultsForOtherKinds) {
  // Name lists and index lists treat bad items differently. A name list skips them, so [palm, 3,
  // thumb_tip] keeps two names, and a list of nothing but bad items is set and empty. One bad
  // index, or a mix of plain and nested items, leaves the whole index list unset. Indices are read
  // as signed 64-bit integers and stored unsigned, so -1 becomes 2^64 - 1 = 18446744073709551615,
  // while 9223372036854775808 is out of range. As a double, 9007199254740993 (2^53 + 1) rounds to
  // 9007199254740992.
  const FieldCase cases[] = {
      {"  scaling_factor: 2\n", "scaling_factor=2"},
      {"  scaling_factor: '2'\n", ""},
      {"  scaling_factor: true\n", ""},
      {"  scaling_factor: ~\n", ""},
      {"  scaling_factor: [2]\n", ""},
      {"  scaling_factor: 1.5e1\n", "scaling_factor=15"},
      {"  scaling_factor: !!float 3\n", "scaling_factor=3"},
      {"  scaling_factor: 0x10\n", "scaling_factor=16"},
      {"  scaling_factor: 18446744073709551615\n", "scaling_factor=1.8446744073709552e+19"},
      {"  scaling_factor: 9007199254740993\n", "scaling_factor=9007199254740992"},
      {"  scaling_factor: -9223372036854775808\n", "scaling_factor=-9.2233720368547758e+18"},
      {"  normal_delta: -.inf\n", "normal_delta=-inf"},
      {"  huber_delta: 0.5\n  project_dist: 0.25\n  escape_dist: 0.125\n",
       "huber_delta=0.5 project_dist=0.25 escape_dist=0.125"},
      {"  low_pass_alpha: .nan\n", "low_pass_alpha=nan"},
      {"  low_pass_alpha: 0\n", "low_pass_alpha=0"},
      {"  has_joint_limits: 'false'\n", ""},
      {"  has_joint_limits: no\n", ""},
      {"  has_joint_limits: 0\n", ""},
      {"  has_joint_limits: False\n", "has_joint_limits=false"},
      {"  has_joint_limits: !!bool FALSE\n", "has_joint_limits=false"},
      {"  ignore_mimic_joint: TRUE\n", "ignore_mimic_joint=true"},
      {"  ignore_mimic_joint: 1\n", ""},
      {"  ignore_mimic_joint: yes\n", ""},
      {"  add_dummy_free_joint: true\n", "add_dummy_free_joint=true"},
      {"  add_dummy_free_joint: \"true\"\n", ""},
      {"  target_link_names: [palm, 3, thumb_tip]\n", "target_link_names=[palm,thumb_tip]"},
      {"  target_link_names: palm\n", ""},
      {"  target_link_names: {palm: 1}\n", ""},
      {"  target_link_names: []\n", "target_link_names=[]"},
      {"  target_link_names: [1, true, ~, [a], {b: c}, 1.5]\n", "target_link_names=[]"},
      {"  target_joint_names: ['j1', !t j2, \"3\", '']\n", "target_joint_names=[j1,j2,3,]"},
      {"  target_joint_names: []\n", "target_joint_names=[]"},
      {"  target_origin_link_names:\n    - a\n    - b\n  target_task_link_names: [c]\n",
       "target_origin_link_names=[a,b] target_task_link_names=[c]"},
      {"  target_link_human_indices: [[0, 4], [0, 8]]\n", "target_link_human_indices=[0,4,0,8]"},
      {"  target_link_human_indices: [0, 4, 0, 8]\n", "target_link_human_indices=[0,4,0,8]"},
      {"  target_link_human_indices:\n    - [0, 4]\n    - [0, 8]\n",
       "target_link_human_indices=[0,4,0,8]"},
      {"  target_link_human_indices: []\n", "target_link_human_indices=[]"},
      {"  target_link_human_indices: [[0, 4], 8]\n", ""},
      {"  target_link_human_indices: [8, [0, 4]]\n", ""},
      {"  target_link_human_indices: [1.0]\n", ""},
      {"  target_link_human_indices: ['1']\n", ""},
      {"  target_link_human_indices: [true]\n", ""},
      {"  target_link_human_indices: [~]\n", ""},
      {"  target_link_human_indices: [[1, 2], [3, x]]\n", ""},
      {"  target_link_human_indices: 5\n", ""},
      {"  target_link_human_indices: [-1]\n", "target_link_human_indices=[18446744073709551615]"},
      {"  target_link_human_indices: [[], [1]]\n", "target_link_human_indices=[1]"},
      {"  target_link_human_indices: [[], []]\n", "target_link_human_indices=[]"},
      {"  target_link_human_indices: [-9223372036854775808, 9223372036854775807]\n",
       "target_link_human_indices=[9223372036854775808,9223372036854775807]"},
      {"  target_link_human_indices: [9223372036854775808]\n", ""},
      {"  target_link_human_indices: [18446744073709551615]\n", ""},
      {"  target_link_human_indices: [0x10, 0o7, +3]\n", "target_link_human_indices=[16,7,3]"},
      {"  target_link_human_indices: !!seq [!r [!!int 1]]\n", "target_link_human_indices=[1]"},
      // Keys are matched exactly; unknown keys are ignored.
      {"  Scaling_factor: 3\n  extra: [1, 2]\n  urdf_dir: /elsewhere\n", ""},
  };
  for (const FieldCase& c : cases) {
    std::string expected = kDexBaseChanges;
    // Rows with no expected change skip this and compare against the base's changes alone.
    if (*c.expected != '\0') expected += std::string(" ") + c.expected;
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the added lines
    // are printed to show which row failed.
    EXPECT_EQ(sorted_words(load_changes(std::string(kDexBase) + c.lines)), sorted_words(expected))
        << c.lines;
  }
}

// The members are strings, not pointers as in FieldCase, because some rows are put together at run
// time from kPositionBase.
struct DocumentCase {
  std::string yaml;
  std::string expected;  // changes, or "error: " and the message
};

TEST(ConfigLoadTest, WholeDocuments) {
  // The rows separate two stages. A document without a mapping that has the exact key fails with
  // the missing 'retargeting' message; a section that is null, a scalar or a sequence gets as far
  // as the missing 'type' message. A type that is not a string counts as missing, so true is
  // missing but 'true' is unknown. Letter case in the type's value is ignored, and the message
  // shows the lowercased text: POSE is reported as pose. A wrong-kind urdf_path or index list
  // stays at its default and is then caught by validation.
  const DocumentCase cases[] = {
      {std::string(kPositionBase) +
           "  target_link_names: [a, b]\n  target_link_human_indices: [4, 8]\n",
       "type=position urdf_path=h.urdf target_link_human_indices=[4,8] target_link_names=[a,b]"},
      {"retargeting:\n  type: Position\n  urdf_path: h.urdf\n  target_link_names: [a]\n"
       "  target_link_human_indices: [4]\n",
       "type=position urdf_path=h.urdf target_link_human_indices=[4] target_link_names=[a]"},
      {"retargeting:\n  type: !!str VECTOR\n  urdf_path: /abs/h.urdf\n"
       "  target_origin_link_names: [a]\n  target_task_link_names: [b]\n"
       "  target_link_human_indices: [[0, 4]]\n",
       "urdf_path=/abs/h.urdf target_link_human_indices=[0,4] target_origin_link_names=[a] "
       "target_task_link_names=[b]"},
      // The root's other keys are ignored; tags on the root and the section are looked through.
      {"other: 1\n!r retargeting: !s\n  type: dexpilot\n  urdf_path: h\n  finger_tip_link_names: "
       "[a]\n"
       "  wrist_link_name: w\nmore: [x]\n",
       "type=dexpilot urdf_path=h wrist_link_name=w finger_tip_link_names=[a]"},
      {"", "error: Missing 'retargeting' key in config"},
      {"# nothing here\n", "error: Missing 'retargeting' key in config"},
      {"---\n", "error: Missing 'retargeting' key in config"},
      {"- retargeting\n", "error: Missing 'retargeting' key in config"},
      {"retargeting\n", "error: Missing 'retargeting' key in config"},
      {"Retargeting:\n  type: vector\n", "error: Missing 'retargeting' key in config"},
      {"retargeting:\n", "error: Missing 'type' in retargeting config"},
      {"retargeting: vector\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  - type: vector\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  urdf_path: h.urdf\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  type: 1\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  type: null\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  type: [vector]\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  Type: vector\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  type: pose\n", "error: Unknown retargeting type: pose"},
      {"retargeting:\n  type: POSE\n", "error: Unknown retargeting type: pose"},
      {"retargeting:\n  type: ' vector'\n", "error: Unknown retargeting type:  vector"},
      {"retargeting:\n  type: ''\n", "error: Unknown retargeting type: "},
      {"retargeting:\n  type: true\n", "error: Missing 'type' in retargeting config"},
      {"retargeting:\n  type: 'true'\n", "error: Unknown retargeting type: true"},
      // The type is checked before validation.
      {"retargeting:\n  type: \xCE\xA3\n  urdf_path: ''\n",
       "error: Unknown retargeting type: \xCF\x83"},
      {"retargeting:\n  type: vector\n  urdf_path: 5\n",
       "error: retargeting config: urdf_path must not be empty"},
      {"retargeting:\n  type: vector\n  urdf_path: h.urdf\n  target_origin_link_names: [a]\n"
       "  target_task_link_names: [b]\n  target_link_human_indices: []\n",
       "error: vector retargeting requires non-empty target_link_human_indices"},
      {std::string(kPositionBase) + "  target_link_names: [a]\n  target_link_human_indices: []\n",
       "error: position retargeting requires non-empty target_link_human_indices"},
      {std::string(kPositionBase) +
           "  target_link_names: [a]\n  target_link_human_indices: [1.0]\n",
       "error: position retargeting requires non-empty target_link_human_indices"},
      {"retargeting:\n  type: dexpilot\n  urdf_path: h\n  finger_tip_link_names: [a]\n"
       "  wrist_link_name: ''\n",
       "error: dexpilot retargeting requires wrist_link_name"},
      {"retargeting:\n  type: dexpilot\n  urdf_path: h\n  finger_tip_link_names: [a]\n"
       "  wrist_link_name: [w]\n",
       "error: dexpilot retargeting requires wrist_link_name"},
      {"retargeting:\n  type: vector\n---\nretargeting:\n  type: vector\n",
       "error: YAML parse error: more than one document at line 3, column 1"},
      {"retargeting:\n  type: vector\n  type: position\n",
       "error: YAML parse error: duplicate key 'type' at line 3, column 3"},
      {"retargeting: [\n",
       "error: YAML parse error: end of sequence flow not found at line 2, column 1"},
  };
  // The texts are compared unsorted here, so successful rows must list their changes in the order
  // changes() writes them.
  for (const DocumentCase& c : cases) EXPECT_EQ(load_changes(c.yaml), c.expected) << c.yaml;
}

TEST(ConfigLoadTest, WrongKindForAKeyDoesNotHideTheLaterKeys) {
  // One value of the wrong kind comes before two good ones, which shows that loading carries on
  // past it.
  Result<RetargetingConfig> config = load_text(
      std::string(kDexBase) + "  scaling_factor: 'x'\n  normal_delta: 7\n  low_pass_alpha: 1\n");
  // ASSERT leaves the test here on failure, before the result is dereferenced below.
  ASSERT_TRUE(config.has_value()) << config.error();
  // The defaults are written out as numbers because changes() compares with a default record and
  // could not notice if they moved. The comparisons are exact, so the fields must hold the very
  // doubles these literals give.
  EXPECT_EQ(config->scaling_factor, 1.0);
  EXPECT_EQ(config->normal_delta, 7.0);
  EXPECT_EQ(config->huber_delta, 0.02);
  EXPECT_EQ(config->project_dist, 0.03);
  EXPECT_EQ(config->escape_dist, 0.05);
  EXPECT_EQ(config->low_pass_alpha, 1.0);
  EXPECT_TRUE(config->has_joint_limits);
  EXPECT_FALSE(config->target_link_human_indices.has_value());
}

TEST(ConfigLoadTest, FileReadFailures) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.yml").string();
  // The byte 0xFF cannot occur in valid UTF-8. The first line takes 13 bytes with its newline and
  // "  type: " takes 8, so the bad byte sits at offset 21 counted from zero, the number expected
  // in the message below.
  const std::string binary = dir.write("binary.yml", std::string("retargeting:\n  type: \xFF\n"));
  const std::string directory = (dir.path() / "sub").string();
  // Writing a file inside sub is what brings the directory into being. Without it the third path
  // would be just another missing file.
  dir.write("sub/inner.yml", "x: 1\n");
  for (const std::string& path : {missing, binary, directory}) {
    Result<RetargetingConfig> config = RetargetingConfig::load_from_path(path);
    ASSERT_FALSE(config.has_value()) << path;
    // The reason is taken from the reader itself, so the message for opening a directory need not
    // be spelled out here. What is checked is that the loader passes it on behind its own prefix.
    Result<std::string> read = read_utf8_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(config.error(), "Failed to read config: " + read.error());
  }
  // Two reasons are also pinned as literal text, since the loop above would still pass if the
  // reader's wording changed.
  EXPECT_EQ(RetargetingConfig::load_from_path(missing).error(),
            "Failed to read config: No such file or directory");
  EXPECT_EQ(RetargetingConfig::load_from_path(binary).error(),
            "Failed to read config: invalid UTF-8 at byte 21");
  // load_from_file hands its text to load_from_path unchanged.
  EXPECT_EQ(RetargetingConfig::load_from_file(missing).error(),
            RetargetingConfig::load_from_path(missing).error());
}

TEST(ConfigLoadTest, PathWithEmbeddedNulIsNotRead) {
  // Only the text before the NUL would reach the file system: that file must not be read.
  TempDir dir;
  const std::string file = dir.write("config.yml", std::string(kPositionBase) +
                                                       "  target_link_names: [a]\n"
                                                       "  target_link_human_indices: [1]\n");
  // Proves that the file under the plain name loads, so the failures below must come from the
  // added NUL and not from the contents.
  ASSERT_TRUE(RetargetingConfig::load_from_path(file).has_value());
  // The explicit length of 2 is needed: built from the bare literal, the string would end at the
  // NUL and add nothing to the path.
  const std::string with_nul = file + std::string("\0x", 2);
  // Both entry points are tried, so neither can let the shortened name through.
  for (const Result<RetargetingConfig>& config :
       {RetargetingConfig::load_from_path(with_nul), RetargetingConfig::load_from_file(with_nul)}) {
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), "Failed to read config: Invalid argument");
  }
}

TEST(ConfigDirectoryTest, TextBeforeTheLastComponent) {
  // A bare file name gives an empty text, not ".", while "./left_hand.yml" gives ".". A trailing
  // slash counts as an empty last component, so "a/b/" gives "a/b" no more than a file would: the
  // result is "a". Doubled slashes before the last component are dropped with it, as in
  // "a//c.yml", but ".." is kept as written.
  const std::pair<const char*, const char*> cases[] = {
      {"configs/left_hand.yml", "configs"},
      {"./left_hand.yml", "."},
      {"/data/cfg/left_hand.yml", "/data/cfg"},
      {"left_hand.yml", ""},
      {"/x.yml", "/"},
      {"a/b/c.yml", "a/b"},
      {"../c.yml", ".."},
      {"a//c.yml", "a"},
      {"a/b/", "a"},
      {"", ""},
      // The root has no parent and is its own directory.
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(config_directory(path), expected) << path;
}

TEST(ConfigLoadTest, UrdfDirIsTheConfigurationsDirectoryAsWritten) {
  TempDir dir;
  const std::string body = std::string(kDexBase);
  dir.write("configs/left_hand.yml", body);
  // With a full path, urdf_dir is the full directory. The relative loads below give relative
  // directories for the same file.
  Result<RetargetingConfig> absolute =
      RetargetingConfig::load_from_path((dir.path() / "configs/left_hand.yml").string());
  ASSERT_TRUE(absolute.has_value()) << absolute.error();
  EXPECT_EQ(absolute->urdf_dir, (dir.path() / "configs").string());
  {
    // The braces end this object's life before the next block makes its own, so two
    // WorkingDirectory objects are not alive at once.
    testing::WorkingDirectory cwd(dir.path().string());
    Result<RetargetingConfig> relative = RetargetingConfig::load_from_file("configs/left_hand.yml");
    ASSERT_TRUE(relative.has_value()) << relative.error();
    EXPECT_EQ(relative->urdf_dir, "configs");
    // The ".." is not collapsed: the directory is the text before the last slash, even though it
    // leads to the same place as "configs".
    EXPECT_EQ(RetargetingConfig::load_from_file("configs/../configs/left_hand.yml")->urdf_dir,
              "configs/../configs");
  }
  {
    testing::WorkingDirectory cwd((dir.path() / "configs").string());
    // The same file gives "" or "." depending on how its name was written, so code that joins
    // paths to urdf_dir must cope with an empty text.
    EXPECT_EQ(RetargetingConfig::load_from_file("left_hand.yml")->urdf_dir, "");
    EXPECT_EQ(RetargetingConfig::load_from_file("./left_hand.yml")->urdf_dir, ".");
  }
}

// Sets urdf_path because an empty one is reported ahead of the checks for the type. The other
// fields keep their defaults, so the first check for the type is the first to fail.
RetargetingConfig base(RetargetingType type) {
  RetargetingConfig config;
  config.type = type;
  config.urdf_path = "h.urdf";
  return config;
}

// Gives n distinct names: names(3) is l0, l1, l2. Assigning names(0) to an optional field makes it
// set but empty, which the tests below tell apart from unset.
std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(str_cat("l", i));
  return out;
}

// Turns the status into text, so the checks can compare one string whether validation passes or
// fails.
std::string validation(const RetargetingConfig& config) {
  Status status = config.validate();
  return status.has_value() ? "ok" : status.error();
}

TEST(ConfigValidateTest, VectorChecksInOrder) {
  // One record goes through the whole test. Each repair clears the fault just reported and
  // uncovers the next check, so the statements depend on their order.
  RetargetingConfig c = base(RetargetingType::Vector);
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_origin_link_names");
  // Set but empty must give the same message as unset, here and for the other lists.
  c.target_origin_link_names = names(0);
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_origin_link_names");
  c.target_origin_link_names = names(3);
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_task_link_names");
  c.target_task_link_names = names(0);
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_task_link_names");
  c.target_task_link_names = names(2);
  // Five indices fit neither list: two names would need 2 x 2 = 4 and three would need 2 x 3 = 6.
  // The index fault is thus present already, and the message shows which check wins.
  c.target_link_human_indices = std::vector<std::uint64_t>{1, 2, 3, 4, 5};
  // The counts of the two lists are compared before the indices are looked at.
  EXPECT_EQ(validation(c),
            "vector retargeting: target_origin_link_names has 3 entries but "
            "target_task_link_names has 2");
  c.target_task_link_names = names(3);
  EXPECT_EQ(validation(c),
            "vector retargeting: target_link_human_indices must flatten to 2 x 3 entries, got 5");
  // Three indices would be one per name pair, but the vector type needs two per pair, so 3 pairs
  // need 6.
  c.target_link_human_indices = std::vector<std::uint64_t>{1, 2, 3};
  EXPECT_EQ(validation(c),
            "vector retargeting: target_link_human_indices must flatten to 2 x 3 entries, got 3");
  // An empty index list gets the "requires non-empty" message, not a count mismatch with "got 0".
  c.target_link_human_indices = std::vector<std::uint64_t>{};
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_link_human_indices");
  c.target_link_human_indices.reset();
  EXPECT_EQ(validation(c), "vector retargeting requires non-empty target_link_human_indices");
  // Six zeros pass, so validation is about the number of indices here and accepts repeated values.
  c.target_link_human_indices = std::vector<std::uint64_t>(6, 0);
  EXPECT_EQ(validation(c), "ok");
  // An empty urdf_path comes first, whatever else is wrong.
  c.urdf_path.clear();
  // Adds a second fault next to the empty path, so the message shows which of the two is reported
  // first.
  c.target_task_link_names.reset();
  EXPECT_EQ(validation(c), "retargeting config: urdf_path must not be empty");
}

TEST(ConfigValidateTest, PositionChecksInOrder) {
  // As in the vector test, one record is repaired step by step, and the order of the statements
  // matters.
  RetargetingConfig c = base(RetargetingType::Position);
  // Vector lists are ignored by the position method.
  c.target_origin_link_names = names(1);
  EXPECT_EQ(validation(c), "position retargeting requires non-empty target_link_names");
  c.target_link_names = names(0);
  EXPECT_EQ(validation(c), "position retargeting requires non-empty target_link_names");
  // With the names in place, the next message is about the indices, which are still unset.
  c.target_link_names = names(4);
  EXPECT_EQ(validation(c), "position retargeting requires non-empty target_link_human_indices");
  c.target_link_human_indices = std::vector<std::uint64_t>{};
  EXPECT_EQ(validation(c), "position retargeting requires non-empty target_link_human_indices");
  // The position type pairs one index with one name, so 5 against 4 names fails and the 4 set
  // below pass. There is no factor of two as in the vector type.
  c.target_link_human_indices = std::vector<std::uint64_t>(5, 0);
  EXPECT_EQ(validation(c),
            "position retargeting: target_link_human_indices has 5 entries but "
            "target_link_names has 4");
  c.target_link_human_indices = std::vector<std::uint64_t>(4, 0);
  EXPECT_EQ(validation(c), "ok");
  // The record was valid a moment ago, so the empty path is the sole fault.
  c.urdf_path.clear();
  EXPECT_EQ(validation(c), "retargeting config: urdf_path must not be empty");
}

TEST(ConfigValidateTest, DexPilotChecksInOrder) {
  // No index list is set anywhere in this test, yet the record ends up valid: the DexPilot type
  // does not require target_link_human_indices.
  RetargetingConfig c = base(RetargetingType::DexPilot);
  EXPECT_EQ(validation(c), "dexpilot retargeting requires non-empty finger_tip_link_names");
  c.finger_tip_link_names = names(0);
  EXPECT_EQ(validation(c), "dexpilot retargeting requires non-empty finger_tip_link_names");
  // The fingertip count is the optimizer's concern, not validation's.
  c.finger_tip_link_names = names(9);
  EXPECT_EQ(validation(c), "dexpilot retargeting requires wrist_link_name");
  // A wrist name that is set but empty is refused with the same message as an unset one.
  c.wrist_link_name = "";
  EXPECT_EQ(validation(c), "dexpilot retargeting requires wrist_link_name");
  c.wrist_link_name = "wrist";
  EXPECT_EQ(validation(c), "ok");
  c.urdf_path.clear();
  EXPECT_EQ(validation(c), "retargeting config: urdf_path must not be empty");
}

}  // namespace
}  // namespace vorn
