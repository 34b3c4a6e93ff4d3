// Hostile and oversized inputs: huge and deep descriptions, deep XML and YAML nesting,
// joint cycles, and files that are directories, empty, binary or not UTF-8.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "retargeting_config.hpp"
#include "robot_wrapper.hpp"
#include "test_support.hpp"
#include "urdf.hpp"

namespace vorn {
namespace {

using vorn::testing::TempDir;

// A chain base -> l1 -> ... -> l{n-1}: each joint 1 mm along x of its parent. Only the
// last `movable` joints are revolute (about z), so a retargeter on it stays small.
std::string chain_urdf(std::size_t n_links, std::size_t movable) {
  std::string u = "<robot name=\"chain\">\n<link name=\"l0\"/>\n";
  u.reserve(n_links * 160);
  for (std::size_t i = 1; i < n_links; ++i) {
    const std::string p = std::to_string(i - 1);
    const std::string c = std::to_string(i);
    u += "<link name=\"l" + c + "\"/>";
    u += "<joint name=\"j" + c + "\" type=\"";
    u += i + movable >= n_links ? "revolute" : "fixed";
    u += "\"><parent link=\"l" + p + "\"/><child link=\"l" + c +
         "\"/><origin xyz=\"0.001 0 0\"/><axis xyz=\"0 0 1\"/><limit lower=\"-1\" upper=\"1\"/></joint>\n";
  }
  u += "</robot>\n";
  return u;
}

// Unoptimised and instrumented builds (the sanitizer run) are many times slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
constexpr double kTimeScale = 1.0;
#else
constexpr double kTimeScale = 10.0;
#endif

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads, models and runs forward kinematics on a chain; checks the tip position.
void load_chain(std::size_t n_links) {
  const std::string text = chain_urdf(n_links, 3);
  auto robot = UrdfRobot::from_str(text);
  ASSERT_TRUE(robot.has_value()) << robot.error();
  ASSERT_EQ(robot->links.size(), n_links);
  auto model = RobotWrapper::create(std::move(*robot));
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->robot_dof(), 3u);
  model->compute_forward_kinematics(std::vector<double>{0.0, 0.0, 0.0});
  const Eigen::Vector3d tip = model->link_position_cached(n_links - 1);
  EXPECT_NEAR(tip.x(), 0.001 * static_cast<double>(n_links - 1), 1e-9);
  EXPECT_EQ(tip.y(), 0.0);
  const Eigen::Matrix3Xd J_tip = model->compute_single_link_position_jacobian_cached(n_links - 1);
  // Turning the first movable joint swings the tip (two links away) along +y.
  EXPECT_NEAR(J_tip(1, 0), 0.002, 1e-12);
}

TEST(PathologicalInput, HundredThousandLinkChainLoadsInLinearTime) {
  // Deep enough that any recursive walk over the chain would overflow the stack.
  constexpr std::size_t kLarge = 100000;
  constexpr std::size_t kSmall = kLarge / 4;
  // The best of two small runs: a single slow run there would fail the bound unfairly.
  double small = seconds_of([] { load_chain(kSmall); });
  const double large = seconds_of([] { load_chain(kLarge); });
  small = std::min(small, seconds_of([] { load_chain(kSmall); }));
  if (HasFatalFailure()) return;
  // Linear time gives a ratio near 4; quadratic would give 16. The constant absorbs
  // timer noise on the small run.
  EXPECT_LT(large, 8.0 * small + 0.05) << "small " << small << " s, large " << large << " s";
  EXPECT_LT(large, 30.0 * kTimeScale);
}

TEST(PathologicalInput, HundredThousandLinkChainBuildsAndRetargets) {
  TempDir dir;
  constexpr std::size_t kLinks = 100000;
  RetargetingConfig config;
  config.type = RetargetingType::Position;
  config.urdf_path = dir.write("chain.urdf", chain_urdf(kLinks, 3));
  config.target_link_names = std::vector<std::string>{"l" + std::to_string(kLinks - 1)};
  config.target_link_human_indices = std::vector<std::uint64_t>{0};
  config.low_pass_alpha = -1.0;
  auto retargeter = RetargetingConfig::build(config);
  ASSERT_TRUE(retargeter.has_value()) << retargeter.error();
  EXPECT_EQ(retargeter->optimizer->dof_joint_names().size(), 3u);
  EXPECT_EQ(retargeter->optimizer->link_names().size(), kLinks);
  const std::vector<double> qpos = retargeter->retarget(std::vector<double>{99.998, 0.001, 0.0}, {});
  ASSERT_EQ(qpos.size(), 3u);
  for (const double q : qpos) {
    EXPECT_GE(q, -1.001);
    EXPECT_LE(q, 1.001);
  }
}

// Deeper than any recursive walk could go on an 8 MiB stack.
constexpr std::size_t kXmlDepth = 300000;

TEST(PathologicalInput, DeeplyNestedXmlIsPassedOverWithoutRecursion) {
  constexpr std::size_t kDepth = kXmlDepth;
  std::string text = "<robot name=\"deep\"><link name=\"a\"/>";
  text.reserve(kDepth * 8 + 200);
  for (std::size_t i = 0; i < kDepth; ++i) text += "<x>";
  text += "<link name=\"nested\"/>";
  for (std::size_t i = 0; i < kDepth; ++i) text += "</x>";
  text += "<link name=\"b\"/><joint name=\"j\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/>";
  for (std::size_t i = 0; i < kDepth; ++i) text += "<y>";
  for (std::size_t i = 0; i < kDepth; ++i) text += "</y>";
  text += "</joint></robot>";

  auto robot = UrdfRobot::from_str(text);
  ASSERT_TRUE(robot.has_value()) << robot.error();
  ASSERT_EQ(robot->links.size(), 2u);
  EXPECT_EQ(robot->links[0].name, "a");
  EXPECT_EQ(robot->links[1].name, "b");
  ASSERT_EQ(robot->joints.size(), 1u);
  EXPECT_EQ(robot->joints[0].child, "b");
}

TEST(PathologicalInput, DeeplyNestedUnclosedXmlIsAParseError) {
  std::string text = "<robot>";
  for (std::size_t i = 0; i < kXmlDepth; ++i) text += "<x>";
  auto robot = UrdfRobot::from_str(text);
  ASSERT_FALSE(robot.has_value());
  EXPECT_EQ(robot.error(), "XML parse error: no element found at line 1, column 900007");
}

TEST(PathologicalInput, DeeplyNestedYamlGivesAMessage) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"flow sequences", std::string(100000, '[') + std::string(100000, ']')},
      {"flow mappings", "retargeting: " + std::string(100000, '{')},
      {"block sequences under the section",
       [] {
         std::string t = "retargeting:\n  type: vector\n  urdf_path:\n";
         std::string indent = "  ";
         for (int i = 0; i < 3000; ++i) {  // indents grow: the text is quadratic in depth
           t += indent + "-\n";
           indent += " ";
         }
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("deep.yml", c.text);
    auto config = RetargetingConfig::load_from_path(path);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with("YAML parse error: ")) << config.error();
  }
}

TEST(PathologicalInput, JointCycleBelowTheRootIsRefused) {
  struct Case {
    const char* name;
    const char* joints;
    const char* message;
  };
  const Case cases[] = {
      {"two-link cycle",
       "<joint name=\"ra\" type=\"revolute\"><parent link=\"r\"/><child link=\"a\"/></joint>"
       "<joint name=\"ab\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>"
       "<joint name=\"ba\" type=\"fixed\"><parent link=\"b\"/><child link=\"a\"/></joint>",
       "Joint graph has a cycle through link a"},
      {"self loop",
       "<joint name=\"ra\" type=\"revolute\"><parent link=\"r\"/><child link=\"a\"/></joint>"
       "<joint name=\"bb\" type=\"revolute\"><parent link=\"b\"/><child link=\"b\"/></joint>"
       "<joint name=\"ab\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>",
       "Joint graph has a cycle through link b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string("<robot><link name=\"r\"/><link name=\"a\"/><link name=\"b\"/>") + c.joints + "</robot>";
    auto robot = UrdfRobot::from_str(text);
    ASSERT_TRUE(robot.has_value()) << robot.error();
    auto model = RobotWrapper::create(std::move(*robot));
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error(), c.message);

    // build hands the message on unchanged.
    TempDir dir;
    RetargetingConfig config;
    config.type = RetargetingType::Position;
    config.urdf_path = dir.write("cycle.urdf", text);
    config.target_link_names = std::vector<std::string>{"b"};
    config.target_link_human_indices = std::vector<std::uint64_t>{0};
    auto built = RetargetingConfig::build(config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.message);
  }
}

TEST(PathologicalInput, CycleWithoutRootIsNoRootAndUnreachableCycleIsHarmless) {
  auto closed = UrdfRobot::from_str(
      "<robot><link name=\"a\"/><link name=\"b\"/>"
      "<joint name=\"ab\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>"
      "<joint name=\"ba\" type=\"revolute\"><parent link=\"b\"/><child link=\"a\"/></joint></robot>");
  ASSERT_TRUE(closed.has_value());
  auto no_root = RobotWrapper::create(std::move(*closed));
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error(), "No root link found");

  // r stands alone; the cycle a <-> b hangs from nothing the walk reaches.
  auto apart = UrdfRobot::from_str(
      "<robot><link name=\"r\"/><link name=\"a\"/><link name=\"b\"/>"
      "<joint name=\"ab\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>"
      "<joint name=\"ba\" type=\"revolute\"><parent link=\"b\"/><child link=\"a\"/></joint></robot>");
  ASSERT_TRUE(apart.has_value());
  auto model = RobotWrapper::create(std::move(*apart));
  ASSERT_TRUE(model.has_value()) << model.error();
  model->compute_forward_kinematics(std::vector<double>{0.3, -0.2});
  EXPECT_EQ(model->link_position_cached(0), Eigen::Vector3d::Zero());
}

TEST(PathologicalInput, RepeatedChildLinksDoNotExplode) {
  // Two joints between each pair of neighbours: a walk that visits a link once per joint
  // naming it as child doubles at every level (2^40 visits).
  std::string text = "<robot>";
  for (int i = 0; i <= 40; ++i) text += "<link name=\"l" + std::to_string(i) + "\"/>";
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 2; ++k) {
      text += "<joint name=\"j" + std::to_string(i) + "_" + std::to_string(k) +
              "\" type=\"revolute\"><parent link=\"l" + std::to_string(i) + "\"/><child link=\"l" +
              std::to_string(i + 1) + "\"/></joint>";
    }
  }
  text += "</robot>";
  auto robot = UrdfRobot::from_str(text);
  ASSERT_TRUE(robot.has_value());
  Result<RobotWrapper> model = fail("not run");
  const double took = seconds_of([&] { model = RobotWrapper::create(std::move(*robot)); });
  EXPECT_LT(took, 10.0 * kTimeScale);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error(), "Joint graph too large: forward kinematics would visit more than 224 joints");
}

TEST(PathologicalInput, WalkCapAdmitsAFewRepeatedSubtreesOnly) {
  // A chain of 100 links; each link in `doubled` gets a second parent joint from the link
  // above it, so the walk visits the chain below it once more.
  const auto chain = [](std::initializer_list<int> doubled) {
    std::string text = "<robot>";
    for (int i = 0; i <= 100; ++i) text += "<link name=\"l" + std::to_string(i) + "\"/>";
    const auto joint = [&text](const std::string& name, int child) {
      text += "<joint name=\"" + name + "\" type=\"revolute\"><parent link=\"l" + std::to_string(child - 1) +
              "\"/><child link=\"l" + std::to_string(child) + "\"/></joint>";
    };
    for (int i = 1; i <= 100; ++i) joint("j" + std::to_string(i), i);
    for (const int i : doubled) joint("again" + std::to_string(i), i);
    text += "</robot>";
    auto robot = UrdfRobot::from_str(text);
    EXPECT_TRUE(robot.has_value());
    return RobotWrapper::create(std::move(*robot));
  };
  struct Case {
    std::initializer_list<int> doubled;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{2}, nullptr},  // the whole chain walked twice: 199 visits of 101 joints
      {{2, 3}, "Joint graph too large: forward kinematics would visit more than 268 joints"},
      {{50, 95}, nullptr},  // 163 visits of 102 joints
  };
  for (const Case& c : cases) {
    const Result<RobotWrapper> model = chain(c.doubled);
    if (c.error == nullptr) {
      EXPECT_TRUE(model.has_value()) << model.error();
    } else {
      ASSERT_FALSE(model.has_value());
      EXPECT_EQ(model.error(), c.error);
    }
  }
}

TEST(PathologicalInput, LinkWithTwoParentJointsKeepsTheLastWritersPose) {
  // f2 is the child of a revolute and, later in the document, of a fixed joint: every pass
  // writes it twice and the fixed joint's pose wins, whatever the revolute joint's value.
  // A pass that skips the unchanged fixed joint leaves the revolute joint's pose behind.
  auto robot = UrdfRobot::from_str(
      "<robot><link name=\"palm\"/><link name=\"f2\"/>"
      "<joint name=\"a\" type=\"revolute\"><parent link=\"palm\"/><child link=\"f2\"/>"
      "<origin xyz=\"0 0 0.1\"/><axis xyz=\"0 1 0\"/></joint>"
      "<joint name=\"b\" type=\"fixed\"><parent link=\"palm\"/><child link=\"f2\"/>"
      "<origin xyz=\"0.5 0 0\"/></joint></robot>");
  ASSERT_TRUE(robot.has_value()) << robot.error();
  auto model = RobotWrapper::create(std::move(*robot));
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->robot_dof(), 1u);
  for (const double q : {0.0, 1.0, 1.0, -0.5, 0.0}) {
    SCOPED_TRACE(q);
    model->compute_forward_kinematics(std::vector<double>{q});
    EXPECT_TRUE(model->link_poses[1] == origin_transform({0.5, 0.0, 0.0}, {0.0, 0.0, 0.0}))
        << model->link_poses[1];
  }
}

// ---- Files that are no description or configuration ----

struct BadFile {
  const char* name;
  std::string content;          // ignored for the directory case
  bool directory;
  const char* urdf_message;
  const char* config_message;
};

std::vector<BadFile> bad_files() {
  return {
      {"directory", "", true, "Failed to read URDF: Is a directory", "Failed to read config: Is a directory"},
      {"empty", "", false, "XML parse error: no element found at line 1, column 0",
       "Missing 'retargeting' key in config"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\xff\xfe", 12), false,
       "Failed to read URDF: invalid UTF-8 at byte 10", "Failed to read config: invalid UTF-8 at byte 10"},
      {"Latin-1", "<robot name=\"caf\xe9\"/>\nretargeting: caf\xe9\n", false,
       "Failed to read URDF: invalid UTF-8 at byte 16", "Failed to read config: invalid UTF-8 at byte 16"},
      {"UTF-16 with byte order mark", std::string("\xff\xfe<\0r\0", 6), false,
       "Failed to read URDF: invalid UTF-8 at byte 0", "Failed to read config: invalid UTF-8 at byte 0"},
      {"overlong NUL", "<robot/>\xc0\x80", false, "Failed to read URDF: invalid UTF-8 at byte 8",
       "Failed to read config: invalid UTF-8 at byte 8"},
      {"surrogate", "<robot/>\xed\xa0\x80", false, "Failed to read URDF: invalid UTF-8 at byte 8",
       "Failed to read config: invalid UTF-8 at byte 8"},
      {"NUL byte in valid UTF-8", std::string("<robot>\0</robot>", 16), false,
       "XML parse error: not well-formed (invalid token) at line 1, column 7",
       "Missing 'retargeting' key in config"},
  };
}

TEST(PathologicalInput, BadDescriptionFilesGiveTheirMessages) {
  for (const BadFile& bad : bad_files()) {
    SCOPED_TRACE(bad.name);
    TempDir dir;
    std::string path = (dir.path() / "robot.urdf").string();
    if (bad.directory) {
      std::filesystem::create_directory(path);
    } else {
      dir.write("robot.urdf", bad.content);
    }
    auto robot = UrdfRobot::from_file(path);
    ASSERT_FALSE(robot.has_value());
    EXPECT_EQ(robot.error(), bad.urdf_message);

    // build meets the same file through the path search and reports it unchanged.
    RetargetingConfig config;
    config.type = RetargetingType::Position;
    config.urdf_path = "robot.urdf";
    config.urdf_dir = dir.path().string();
    config.target_link_names = std::vector<std::string>{"b"};
    config.target_link_human_indices = std::vector<std::uint64_t>{0};
    auto built = RetargetingConfig::build(config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), bad.urdf_message);
  }
}

TEST(PathologicalInput, BadConfigurationFilesGiveTheirMessages) {
  for (const BadFile& bad : bad_files()) {
    SCOPED_TRACE(bad.name);
    TempDir dir;
    std::string path = (dir.path() / "config.yml").string();
    if (bad.directory) {
      std::filesystem::create_directory(path);
    } else {
      dir.write("config.yml", bad.content);
    }
    auto config = RetargetingConfig::load_from_file(path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), bad.config_message);
  }
}

TEST(PathologicalInput, MissingAndUnreadableFiles) {
  TempDir dir;
  const std::string missing = (dir.path() / "nothing.urdf").string();
  EXPECT_EQ(UrdfRobot::from_file(missing).error(), "Failed to read URDF: No such file or directory");
  EXPECT_EQ(RetargetingConfig::load_from_file(missing).error(), "Failed to read config: No such file or directory");

  // A path through a regular file.
  const std::string file = dir.write("plain", "x");
  EXPECT_EQ(UrdfRobot::from_file(file + "/robot.urdf").error(), "Failed to read URDF: Not a directory");
  EXPECT_EQ(RetargetingConfig::load_from_file(file + "/c.yml").error(), "Failed to read config: Not a directory");

  if (::geteuid() != 0) {  // root reads everything
    const std::string locked = dir.write("locked.urdf", "<robot/>");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(UrdfRobot::from_file(locked).error(), "Failed to read URDF: Permission denied");
  }
}

TEST(PathologicalInput, SelfReferencingYamlAliasIsRefusedOrRead) {
  // An alias to the mapping that contains it: a reader that follows it naively recurses
  // forever. Either answer below is fine; a crash or a hang is not.
  TempDir dir;
  const std::string path = dir.write(
      "alias.yml",
      "retargeting: &a\n  type: position\n  urdf_path: x.urdf\n  target_link_names: [tip]\n"
      "  target_link_human_indices: [0]\n  finger_tip_link_names: *a\n");
  auto config = RetargetingConfig::load_from_path(path);
  if (config.has_value()) {
    EXPECT_EQ(config->target_link_names, std::vector<std::string>{"tip"});
  } else {
    EXPECT_TRUE(config.error().starts_with("YAML parse error: ")) << config.error();
  }
}

}  // namespace
}  // namespace vorn
