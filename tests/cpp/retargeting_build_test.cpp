// Tests for building a retargeter: the description search, dummy free joints, mimic
// wiring, limits, filter and a short motion through each method.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dexpilot_optimizer.hpp"
#include "internal_error.hpp"
#include "position_optimizer.hpp"
#include "retargeting_config.hpp"
#include "test_support.hpp"
#include "vector_optimizer.hpp"

namespace vorn {
namespace {

using vorn::testing::TempDir;

// The dummy joint limits are compared with this value exactly, so it has to be the same double
// that add_dummy_free_joints uses.
constexpr double kTwoPi = 6.283185307179586;

// A wrist joint above a palm with two fingers of two joints each. `f1_j2_extra` goes inside
// the joint f1_j2 (a mimic element, for example); `extra` is added before </robot>.
std::string hand_urdf(const std::string& f1_j2_extra = "", const std::string& extra = "") {
  // The order of the joints matters: wrist, f1_j1, f1_j2, f2_j1, f2_j2 become model indices 0 to
  // 4, which the tests below write out as numbers. A joint inserted between them would shift those
  // lists. The limits differ between several joints, f2_j1 alone starting at -0.2, so that limits
  // assigned in the wrong order show up. With all joints at zero the tips lie at x = 0.02 and x =
  // -0.02, both at z = 0.02 + 0.05 + 0.04 = 0.11.
  return R"(<robot name="hand">
  <link name="base"/><link name="palm"/>
  <link name="f1_prox"/><link name="f1_tip"/><link name="f2_prox"/><link name="f2_tip"/>
  <joint name="wrist" type="revolute"><parent link="base"/><child link="palm"/>
    <origin xyz="0 0 0.02"/><axis xyz="0 0 1"/><limit lower="-1" upper="1"/></joint>
  <joint name="f1_j1" type="revolute"><parent link="palm"/><child link="f1_prox"/>
    <origin xyz="0.02 0 0.05"/><axis xyz="0 1 0"/><limit lower="0" upper="1.5"/></joint>
  <joint name="f1_j2" type="revolute"><parent link="f1_prox"/><child link="f1_tip"/>
    <origin xyz="0 0 0.04"/><axis xyz="0 1 0"/><limit lower="0" upper="1.2"/>)" +
         f1_j2_extra + R"(</joint>
  <joint name="f2_j1" type="revolute"><parent link="palm"/><child link="f2_prox"/>
    <origin xyz="-0.02 0 0.05"/><axis xyz="0 1 0"/><limit lower="-0.2" upper="1.5"/></joint>
  <joint name="f2_j2" type="revolute"><parent link="f2_prox"/><child link="f2_tip"/>
    <origin xyz="0 0 0.04"/><axis xyz="0 1 0"/><limit lower="0" upper="1.2"/></joint>
)" + extra +
         "</robot>\n";
}

// Makes f1_j2 follow 0.5 * f1_j1 + 0.1. Over the source's range of 0 to 1.5 that runs from 0.1 to
// 0.85, inside the limits of f1_j2 itself.
const char* kMimicOnF1J1 = R"(<mimic joint="f1_j1" multiplier="0.5" offset="0.1"/>)";

// Two target links take two human indices, and a retarget call on this configuration takes six
// numbers, x, y and z for each link. The joint names stay unset, which means that every movable
// joint is optimised.
RetargetingConfig position_config(const std::string& urdf_path) {
  RetargetingConfig config;
  config.type = RetargetingType::Position;
  config.urdf_path = urdf_path;
  config.target_link_names = std::vector<std::string>{"f1_tip", "f2_tip"};
  config.target_link_human_indices = std::vector<std::uint64_t>{4, 8};
  return config;
}

// Origins and tasks pair up by position into three vectors: palm to each tip, then tip to tip. The
// human indices hold two entries for each vector, hence six.
RetargetingConfig vector_config(const std::string& urdf_path) {
  RetargetingConfig config;
  config.type = RetargetingType::Vector;
  config.urdf_path = urdf_path;
  config.target_origin_link_names = std::vector<std::string>{"palm", "palm", "f1_tip"};
  config.target_task_link_names = std::vector<std::string>{"f1_tip", "f2_tip", "f2_tip"};
  config.target_link_human_indices = std::vector<std::uint64_t>{0, 4, 0, 8, 4, 8};
  return config;
}

// Two fingers are the fewest this method accepts. Together with the wrist they give three
// reference vectors, the tip pair and one from the wrist to each tip.
RetargetingConfig dexpilot_config(const std::string& urdf_path) {
  RetargetingConfig config;
  config.type = RetargetingType::DexPilot;
  config.urdf_path = urdf_path;
  config.finger_tip_link_names = std::vector<std::string>{"f1_tip", "f2_tip"};
  config.wrist_link_name = "palm";
  return config;
}

// std::span has no equality operator, so the indices are copied into a vector that EXPECT_EQ can
// compare.
std::vector<std::size_t> to_vector(std::span<const std::size_t> s) { return {s.begin(), s.end()}; }

// The retargeter exposes its optimizer through an interface, while the bounds and the adaptor are
// in the data member of OptimizerBase. Throwing on a failed cast makes the test fail with a
// message instead of dereferencing null. The reference stays valid only while the retargeter keeps
// its optimizer.
OptimizerBase& base_of(SeqRetargeting& retargeting) {
  auto* base = dynamic_cast<OptimizerBase*>(retargeting.optimizer.get());
  if (base == nullptr) throw std::runtime_error("optimizer is no OptimizerBase");
  return *base;
}

// getcwd reports the directory with symbolic links resolved, which can differ from the path a
// TempDir reports. Expected messages therefore use this spelling for the working directory
// candidate.
std::string cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// Folds both outcomes into one string. The "found " prefix keeps a successful path from being
// mistaken for an error, so a single EXPECT_EQ checks the outcome and its text together.
std::string resolve_error(const std::string& urdf_dir, const std::string& urdf_path) {
  RetargetingConfig config;
  config.urdf_dir = urdf_dir;
  config.urdf_path = urdf_path;
  Result<std::string> path = config.resolve_urdf_path();
  return path.has_value() ? "found " + *path : path.error();
}

// ---------------------------------------------------------------- description search

TEST(ResolveUrdfPathTest, CandidateListsForRelativeDirectories) {
  TempDir dir;
  // Relative candidates are looked up from an empty temporary directory, so no file on the machine
  // can satisfy one of them and shorten the list.
  testing::WorkingDirectory scope(dir.path().string());
  const std::string here = cwd();
  // The directory itself comes first, then assets/robots/hands below it and below each ancestor,
  // and the working directory comes last. Starting at cfg/hands, the climb goes to cfg, then to
  // the empty path, and ends there because the empty path has no parent.
  EXPECT_EQ(resolve_error("cfg/hands", "h.urdf"),
            "URDF path h.urdf does not exist (tried cfg/hands/h.urdf, "
            "cfg/hands/assets/robots/hands/h.urdf, cfg/assets/robots/hands/h.urdf, "
            "assets/robots/hands/h.urdf, " +
                here + "/h.urdf)");
  // An empty directory is already the last step of the climb, so it adds just one assets
  // candidate. Joining onto it puts no separator in front, which keeps these candidates relative.
  EXPECT_EQ(resolve_error("", "h.urdf"),
            "URDF path h.urdf does not exist (tried h.urdf, assets/robots/hands/h.urdf, " + here +
                "/h.urdf)");
  // The parent of "." is the empty path, so the assets directory is tried twice, once with the
  // leading "./" and once without it.
  EXPECT_EQ(resolve_error(".", "h.urdf"),
            "URDF path h.urdf does not exist (tried ./h.urdf, ./assets/robots/hands/h.urdf, "
            "assets/robots/hands/h.urdf, " +
                here + "/h.urdf)");
  // A trailing separator adds none of its own; the ancestors are taken component-wise.
  EXPECT_EQ(resolve_error("cfg/", "sub/h.urdf"),
            "URDF path sub/h.urdf does not exist (tried cfg/sub/h.urdf, "
            "cfg/assets/robots/hands/sub/h.urdf, assets/robots/hands/sub/h.urdf, " +
                here + "/sub/h.urdf)");
}

// An absolute directory climbs until "/", which has no parent, so the empty path is never reached
// and no relative candidate appears. Joining onto "/" adds no second separator, hence "/assets"
// and not "//assets".
TEST(ResolveUrdfPathTest, CandidateListForAnAbsoluteDirectoryEndsAtTheRoot) {
  RetargetingConfig config;
  config.urdf_dir = "/nonexistent-vorn-dir/cfg";
  config.urdf_path = "h.urdf";
  Result<std::string> path = config.resolve_urdf_path();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(),
            "URDF path h.urdf does not exist (tried /nonexistent-vorn-dir/cfg/h.urdf, "
            "/nonexistent-vorn-dir/cfg/assets/robots/hands/h.urdf, "
            "/nonexistent-vorn-dir/assets/robots/hands/h.urdf, /assets/robots/hands/h.urdf, " +
                cwd() + "/h.urdf)");
}

// With an absolute path there is just one place to look, so the failure message carries no list of
// tried candidates.
TEST(ResolveUrdfPathTest, AbsolutePathIgnoresTheDirectory) {
  TempDir dir;
  const std::string file = dir.write("h.urdf", "x");
  EXPECT_EQ(resolve_error("/somewhere/else", file), "found " + file);
  EXPECT_EQ(resolve_error("", file + ".missing"), "URDF path " + file + ".missing does not exist");
}

TEST(ResolveUrdfPathTest, EmbeddedNulNamesNoEntry) {
  // The file system cannot name such a path; the text before the NUL must not stand in.
  TempDir dir;
  // The file before the NUL exists on purpose: a lookup that passed the path on as a C string
  // would stop at the NUL and report this file as found.
  const std::string file = dir.write("h.urdf", "x");
  const std::string with_nul = file + std::string("\0x", 2);
  EXPECT_EQ(resolve_error("", with_nul), "URDF path " + with_nul + " does not exist");
  // The explicit length is needed, since building the string from the literal alone would stop at
  // the NUL. Six characters of h.urdf, the NUL and the x make 8.
  const std::string relative = std::string("h.urdf\0x", 8);
  EXPECT_TRUE(resolve_error(dir.path().string(), relative)
                  .starts_with("URDF path " + relative + " does not exist (tried " +
                               dir.path().string() + "/" + relative + ", "));
}

// Each file is placed so that a different stage of the search finds it. both.urdf exists at two
// candidates and the earlier one must win, ancestor.urdf is reached only after climbing from
// cfg/hands through cfg to the root, and cwd_only.urdf lies under none of the ancestors' asset
// directories.
TEST(ResolveUrdfPathTest, FirstExistingCandidateWins) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.write("cfg/hands/both.urdf", "x");
  dir.write("cfg/hands/assets/robots/hands/both.urdf", "x");
  dir.write("assets/robots/hands/ancestor.urdf", "x");
  dir.write("work/cwd_only.urdf", "x");
  // The search asks only whether an entry exists, not what it is. A directory is accepted here,
  // and the error comes later, when build tries to read it.
  std::filesystem::create_directories(dir.path() / "cfg/hands/a_directory.urdf");
  const std::string hands = root + "/cfg/hands";
  EXPECT_EQ(resolve_error(hands, "both.urdf"), "found " + hands + "/both.urdf");
  EXPECT_EQ(resolve_error(hands, "ancestor.urdf"),
            "found " + root + "/assets/robots/hands/ancestor.urdf");
  EXPECT_EQ(resolve_error(hands, "a_directory.urdf"), "found " + hands + "/a_directory.urdf");
  {
    // The scope has to cover both the search and the call to cwd(), because the expected path is
    // read from the working directory while it is changed.
    testing::WorkingDirectory scope(root + "/work");
    EXPECT_EQ(resolve_error(hands, "cwd_only.urdf"), "found " + cwd() + "/cwd_only.urdf");
  }
}

// Existence is judged by the target of a link, but the path returned keeps the name of the link.
TEST(ResolveUrdfPathTest, SymbolicLinksAreFollowed) {
  TempDir dir;
  const std::string root = dir.path().string();
  dir.write("target.urdf", "x");
  ASSERT_EQ(::symlink((root + "/target.urdf").c_str(), (root + "/good.urdf").c_str()), 0);
  // nothing.urdf is never created, so this link dangles and has to count as missing, for a
  // relative and for an absolute path alike.
  ASSERT_EQ(::symlink((root + "/nothing.urdf").c_str(), (root + "/broken.urdf").c_str()), 0);
  EXPECT_EQ(resolve_error(root, "good.urdf"), "found " + root + "/good.urdf");
  EXPECT_TRUE(
      resolve_error(root, "broken.urdf")
          .starts_with("URDF path broken.urdf does not exist (tried " + root + "/broken.urdf, "));
  EXPECT_EQ(resolve_error(root, root + "/broken.urdf"),
            "URDF path " + root + "/broken.urdf does not exist");
}

// ---------------------------------------------------------------- dummy free joints

TEST(DummyFreeJointsTest, SixJointsAboveTheOldRoot) {
  Result<UrdfRobot> parsed = UrdfRobot::from_str(hand_urdf());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  UrdfRobot robot = std::move(*parsed);
  // Sizes are taken before the call because add_dummy_free_joints changes the description in
  // place.
  const std::size_t old_links = robot.links.size();
  const std::size_t old_joints = robot.joints.size();
  add_dummy_free_joints(robot);

  const char* link_names[] = {"dummy_x_translation_link", "dummy_y_translation_link",
                              "dummy_z_translation_link", "dummy_x_rotation_link",
                              "dummy_y_rotation_link",    "dummy_z_rotation_link"};
  // Expected values for one dummy joint. The single limit stands for the symmetric range from
  // -limit to +limit.
  struct Row {
    const char* name;
    const char* type;
    const char* parent;
    const char* child;
    Eigen::Vector3d axis;
    double limit;
  };
  // The six joints form a chain in which joint i connects dummy link i to dummy link i + 1. The
  // last one takes the old root, "base", as its child, which is why six new links are enough for
  // six joints. Translations come before rotations, each in the order x, y, z.
  const Row rows[] = {
      {"dummy_x_translation_joint", "prismatic", link_names[0], link_names[1],
       Eigen::Vector3d::UnitX(), 5.0},
      {"dummy_y_translation_joint", "prismatic", link_names[1], link_names[2],
       Eigen::Vector3d::UnitY(), 5.0},
      {"dummy_z_translation_joint", "prismatic", link_names[2], link_names[3],
       Eigen::Vector3d::UnitZ(), 5.0},
      {"dummy_x_rotation_joint", "revolute", link_names[3], link_names[4], Eigen::Vector3d::UnitX(),
       kTwoPi},
      {"dummy_y_rotation_joint", "revolute", link_names[4], link_names[5], Eigen::Vector3d::UnitY(),
       kTwoPi},
      {"dummy_z_rotation_joint", "revolute", link_names[5], "base", Eigen::Vector3d::UnitZ(),
       kTwoPi},
  };
  ASSERT_EQ(robot.links.size(), old_links + 6);
  ASSERT_EQ(robot.joints.size(), old_joints + 6);
  EXPECT_EQ(robot.name, "hand");
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(robot.links[i].name, link_names[i]);
    const JointSpec& joint = robot.joints[i];
    EXPECT_EQ(joint.name, rows[i].name);
    EXPECT_EQ(joint.joint_type, rows[i].type);
    EXPECT_EQ(joint.parent, rows[i].parent);
    EXPECT_EQ(joint.child, rows[i].child);
    EXPECT_EQ(joint.axis, rows[i].axis);
    EXPECT_EQ(joint.origin, Eigen::Matrix4d::Identity());
    ASSERT_TRUE(joint.limit.has_value());
    EXPECT_EQ(joint.limit->lower, -rows[i].limit);
    EXPECT_EQ(joint.limit->upper, rows[i].limit);
    EXPECT_EQ(joint.limit->effort, 10.0);
    EXPECT_EQ(joint.limit->velocity, 3.14);
    EXPECT_FALSE(joint.mimic.has_value());
    // Both maps must agree with the new positions. The dummy entries go in at the front, so every
    // index stored before the call is out of date afterwards.
    EXPECT_EQ(robot.joint_map.at(rows[i].name), i);
    EXPECT_EQ(robot.link_map.at(link_names[i]), i);
  }
  // The old entries keep their order and move up by six: base goes from link 0 to 6, wrist from
  // joint 0 to 6, and f2_j2 from joint 4 to 10.
  EXPECT_EQ(robot.links[6].name, "base");
  EXPECT_EQ(robot.joints[6].name, "wrist");
  EXPECT_EQ(robot.link_map.at("base"), 6u);
  EXPECT_EQ(robot.joint_map.at("f2_j2"), 10u);
  EXPECT_EQ(robot.root_link(), std::optional<std::string_view>("dummy_x_translation_link"));
}

// Each of the two links is the child of the other, so there is no root to hang the dummy chain on.
// The function has no error to return and leaves the description alone; the failure appears later,
// when the model is built.
TEST(DummyFreeJointsTest, NoRootLeavesTheDescriptionUnchanged) {
  Result<UrdfRobot> parsed = UrdfRobot::from_str(R"(<robot name="loop">
  <link name="a"/><link name="b"/>
  <joint name="ab" type="revolute"><parent link="a"/><child link="b"/></joint>
  <joint name="ba" type="revolute"><parent link="b"/><child link="a"/></joint>
</robot>)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  UrdfRobot robot = std::move(*parsed);
  add_dummy_free_joints(robot);
  ASSERT_EQ(robot.links.size(), 2u);
  ASSERT_EQ(robot.joints.size(), 2u);
  EXPECT_EQ(robot.joints[0].name, "ab");
  EXPECT_EQ(robot.joint_map.size(), 2u);
}

// ---------------------------------------------------------------- build

class BuildTest : public ::testing::Test {
 protected:
  // Writing again under the same name replaces the description, so a test that needs an earlier
  // file to survive passes another name. GoogleTest creates a new fixture for each test, which
  // gives each its own directory.
  std::string write_hand(const std::string& urdf, const std::string& name = "hand.urdf") {
    return dir_.write(name, urdf);
  }
  TempDir dir_;
};

// The order serves two checks: it is the order of the dummy joints in the model and also their
// order at the head of the optimised joints.
const std::vector<std::string> kDummyJoints = {
    "dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint",
    "dummy_x_rotation_joint",    "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};

// Unset target names select every movable joint, so the six dummy joints and the five of the hand
// are all optimised and none is left to be held fixed.
TEST_F(BuildTest, DummyJointsWithoutTargetNamesOptimiseEveryJoint) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.add_dummy_free_joint = true;
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::vector<std::string> dof = built->optimizer->dof_joint_names();
  ASSERT_EQ(dof.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(dof.begin(), dof.begin() + 6), kDummyJoints);
  EXPECT_EQ(built->optimizer->opt_dof(), 11u);
  EXPECT_EQ(to_vector(built->optimizer->idx_pin2target()),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(built->optimizer->idx_pin2fixed().empty());
  EXPECT_EQ(built->optimizer->link_names().front(), "dummy_x_translation_link");
}

// The dummy names are put in front of the given list, and the given order is kept even where it
// differs from the model's. In the model f1_j1 has index 7 and f2_j1 index 9, yet f2_j1 comes
// first here because the configuration names it first.
TEST_F(BuildTest, DummyJointsComeBeforeTheGivenTargetNames) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.add_dummy_free_joint = true;
  config.target_joint_names = std::vector<std::string>{"f2_j1", "f1_j1"};
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->optimizer->opt_dof(), 8u);
  const std::vector<std::string> dof = built->optimizer->dof_joint_names();
  std::vector<std::string> optimised;
  // Translating the indices back to names checks the order of the optimised joints without writing
  // out model positions.
  for (std::size_t index : built->optimizer->idx_pin2target()) optimised.push_back(dof.at(index));
  std::vector<std::string> expected = kDummyJoints;
  expected.push_back("f2_j1");
  expected.push_back("f1_j1");
  EXPECT_EQ(optimised, expected);
  // One pair for each optimised joint, in the order of the optimised joints: three translations,
  // three rotations, then f2_j1 and f1_j1.
  const std::vector<JointLimit> limits = {{-5, 5},           {-5, 5},           {-5, 5},
                                          {-kTwoPi, kTwoPi}, {-kTwoPi, kTwoPi}, {-kTwoPi, kTwoPi},
                                          {-0.2, 1.5},       {0, 1.5}};
  EXPECT_EQ(built->joint_limits, limits);
  OptimizerBase& base = base_of(*built);
  ASSERT_EQ(base.data.lower_bounds.size(), 8u);
  // The optimizer receives the limits widened by 0.001 on both sides, while joint_limits keeps the
  // values of the description. For f2_j1 the bounds become -0.201 and 1.501.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(base.data.lower_bounds[i], limits[i].first - 0.001);
    EXPECT_EQ(base.data.upper_bounds[i], limits[i].second + 0.001);
  }
  // The warm start begins at the midpoints of these limits.
  EXPECT_EQ(built->last_qpos.size(), 8u);
  // The last entry belongs to f1_j1, whose limits of 0 and 1.5 have their midpoint at 0.75.
  EXPECT_DOUBLE_EQ(built->last_qpos[7], 0.75);
}

// A list that is present but empty differs from an absent one: it asks for no joint of the hand,
// which leaves the six dummy joints, whereas an absent list would select all eleven.
TEST_F(BuildTest, EmptyTargetNamesWithDummyJointsGiveTheSixDummyJoints) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.add_dummy_free_joint = true;
  config.target_joint_names = std::vector<std::string>{};
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(to_vector(built->optimizer->idx_pin2target()),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// Turning the limits off replaces them with -10000 and 10000 for all seven optimised joints, the
// six dummy joints included, so their own ranges of 5 and two pi no longer apply. The bounds are
// still widened by 0.001.
TEST_F(BuildTest, WithoutJointLimitsEveryOptimisedJointIsWide) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.add_dummy_free_joint = true;
  config.has_joint_limits = false;
  config.target_joint_names = std::vector<std::string>{"wrist"};
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->joint_limits, std::vector<JointLimit>(7, JointLimit(-10000.0, 10000.0)));
  EXPECT_FALSE(built->has_joint_limits);
  EXPECT_EQ(base_of(*built).data.upper_bounds, std::vector<double>(7, 10000.001));
}

// The names are out of model order on purpose, since limits read in model order would put the
// wrist's -1 to 1 first.
TEST_F(BuildTest, JointLimitsFollowTheOptimisedJointsInTheirOrder) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.target_joint_names = std::vector<std::string>{"f2_j1", "wrist", "f1_j2"};
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->joint_limits, (std::vector<JointLimit>{{-0.2, 1.5}, {-1, 1}, {0, 1.2}}));
  EXPECT_TRUE(built->has_joint_limits);
}

struct FilterCase {
  double alpha;
  bool has_filter;
};

// Both ends of the range count as valid, and -0.0 compares equal to zero, so it gets a filter too.
// NaN fails every ordered comparison, so a range test written as "alpha at least 0 and at most 1"
// turns it away, while a test for values outside the range would let it through.
TEST_F(BuildTest, FilterOnlyForAlphaBetweenZeroAndOne) {
  const std::string urdf = write_hand(hand_urdf());
  const FilterCase cases[] = {{0.0, true},  {1.0, true},           {0.1, true},  {-0.1, false},
                              {1.5, false}, {std::nan(""), false}, {-0.0, true}, {INFINITY, false}};
  for (const FilterCase& c : cases) {
    RetargetingConfig config = position_config(urdf);
    config.low_pass_alpha = c.alpha;
    Result<SeqRetargeting> built = RetargetingConfig::build(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    // ASSERT and not EXPECT, because the lines below dereference the filter and must not run
    // without one.
    ASSERT_EQ(built->filter.has_value(), c.has_filter) << c.alpha;
    if (c.has_filter) {
      EXPECT_EQ(built->filter->alpha, c.alpha);
      // A new filter holds no value yet, so build itself must not have run a frame through it.
      EXPECT_FALSE(built->filter->y.has_value());
      EXPECT_FALSE(built->filter->is_init);
    }
  }
}

TEST_F(BuildTest, MimicAdaptorWiredFromTheDescription) {
  RetargetingConfig config = position_config(write_hand(hand_urdf(kMimicOnF1J1)));
  // f1_j2 is left out because it is the mimic joint; its source f1_j1 has to be in the list.
  config.target_joint_names = std::vector<std::string>{"wrist", "f1_j1", "f2_j1", "f2_j2"};
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  OptimizerBase& base = base_of(*built);
  ASSERT_TRUE(base.data.adaptor.has_value());
  const MimicJointKinematicAdaptor& adaptor = *base.data.adaptor;
  // Model order: wrist, f1_j1, f1_j2, f2_j1, f2_j2.
  EXPECT_EQ(adaptor.idx_pin2target(), (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(adaptor.idx_pin2source(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(adaptor.idx_pin2mimic(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(adaptor.idx_target2source(), (std::vector<std::size_t>{1}));
  EXPECT_EQ(adaptor.multipliers(), (std::vector<double>{0.5}));
  EXPECT_EQ(adaptor.offsets(), (std::vector<double>{0.1}));
  // f1_j2 is not optimised, but it is not held fixed either, since the adaptor computes its value
  // from the source.
  EXPECT_TRUE(built->optimizer->idx_pin2fixed().empty());
  // The mimic joint follows its source in the output.
  std::vector<double> q = built->retarget(std::vector<double>(6, 0.03), {});
  ASSERT_EQ(q.size(), 5u);
  EXPECT_DOUBLE_EQ(q[2], q[1] * 0.5 + 0.1);
}

// The same description and targets as in the test above, but without an adaptor nothing drives
// f1_j2, so it moves to the fixed joints as model index 2.
TEST_F(BuildTest, IgnoredMimicJointsStayHeld) {
  RetargetingConfig config = position_config(write_hand(hand_urdf(kMimicOnF1J1)));
  config.target_joint_names = std::vector<std::string>{"wrist", "f1_j1", "f2_j1", "f2_j2"};
  config.ignore_mimic_joint = true;
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_FALSE(base_of(*built).data.adaptor.has_value());
  EXPECT_EQ(to_vector(built->optimizer->idx_pin2fixed()), (std::vector<std::size_t>{2}));
}

// With the names unset, all movable joints are selected before the mimic wiring is made. So f1_j2,
// index 2, appears among the optimised joints although the adaptor also treats it as a mimic
// joint.
TEST_F(BuildTest, MimicJointsAreOptimisedWhenTargetNamesAreAbsent) {
  RetargetingConfig config = position_config(write_hand(hand_urdf(kMimicOnF1J1)));
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  OptimizerBase& base = base_of(*built);
  ASSERT_TRUE(base.data.adaptor.has_value());
  EXPECT_EQ(base.data.adaptor->idx_pin2target(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(base.data.adaptor->idx_target2source(), (std::vector<std::size_t>{1}));
}

// One faulty mimic setup. The first two fields are passed to hand_urdf, and message is the
// complete error that build has to return.
struct MimicFailure {
  std::string f1_j2_extra;
  std::string extra;
  std::vector<std::string> targets;  // empty: all movable joints
  std::string message;
};

TEST_F(BuildTest, MimicWiringFailures) {
  // A mimic element on a fixed joint: the source f2_j1 is a movable joint, but pad has no degree
  // of freedom, so it cannot be found among the joints of the model.
  const std::string fixed_with_mimic =
      R"(<link name="f2_pad"/><joint name="pad" type="fixed"><parent link="f2_tip"/>
    <child link="f2_pad"/><mimic joint="f2_j1"/></joint>
)";
  const std::string fixed_with_missing_source =
      R"(<link name="f2_pad"/><joint name="pad" type="fixed"><parent link="f2_tip"/>
    <child link="f2_pad"/><mimic joint="nowhere"/></joint>
)";
  // Cases with two faults at once pin down the order of the checks: all sources are looked up
  // first, then all mimic joints, and only then is each source compared with the target joints. In
  // the first case f1_j1 exists in the model but is missing from the targets, so the last check is
  // the one that fails.
  const MimicFailure cases[] = {
      {kMimicOnF1J1,
       "",
       {"wrist", "f2_j1", "f2_j2", "f1_j2"},
       "Source joint f1_j1 not in target joints"},
      {R"(<mimic joint="nowhere"/>)", "", {}, "Source joint nowhere not found"},
      // A fixed joint's source is a movable joint, but the fixed joint itself is not one.
      {"", fixed_with_mimic, {}, "Mimic joint pad not found"},
      // The source list is completed before the mimic list: the missing source decides.
      {kMimicOnF1J1, fixed_with_missing_source, {}, "Source joint nowhere not found"},
      // The mimic list is completed before the target check.
      {kMimicOnF1J1, fixed_with_mimic, {"wrist", "f2_j1"}, "Mimic joint pad not found"},
      // A mimic element without a joint attribute names the empty source.
      {"<mimic/>", "", {}, "Source joint  not found"},
  };
  for (const MimicFailure& c : cases) {
    RetargetingConfig config = position_config(write_hand(hand_urdf(c.f1_j2_extra, c.extra)));
    // An empty list in the case leaves the names unset. Assigning it would mean something else,
    // namely that no joint is optimised.
    if (!c.targets.empty()) config.target_joint_names = c.targets;
    Result<SeqRetargeting> built = RetargetingConfig::build(config);
    ASSERT_FALSE(built.has_value()) << c.message;
    EXPECT_EQ(built.error(), c.message);
    // Ignoring mimic joints skips the wiring and its failures.
    config.ignore_mimic_joint = true;
    // The description on disk is still the one written for this case, so the only difference from
    // the failing build is the ignore flag.
    Result<SeqRetargeting> ignored = RetargetingConfig::build(config);
    EXPECT_TRUE(ignored.has_value()) << c.message << ": " << ignored.error();
  }
}

// The failures follow the order in which build works: checking the configuration, finding the
// file, reading it, parsing it, and building the model. Each configuration passes the stages
// before the one it is meant to fail in.
TEST_F(BuildTest, ReturnedMessagesOfEarlierSteps) {
  RetargetingConfig invalid = position_config("");
  EXPECT_EQ(RetargetingConfig::build(invalid).error(),
            "retargeting config: urdf_path must not be empty");
  RetargetingConfig no_links = position_config(write_hand(hand_urdf()));
  no_links.target_link_names.reset();
  EXPECT_EQ(RetargetingConfig::build(no_links).error(),
            "position retargeting requires non-empty target_link_names");

  RetargetingConfig missing = position_config("missing.urdf");
  missing.urdf_dir = dir_.path().string();
  EXPECT_TRUE(RetargetingConfig::build(missing).error().starts_with(
      "URDF path missing.urdf does not exist (tried " + dir_.path().string() + "/missing.urdf, "));

  // The path search accepts the directory because it exists, so the error comes from the reading
  // step and not from the search.
  std::filesystem::create_directories(dir_.path() / "folder.urdf");
  RetargetingConfig folder = position_config((dir_.path() / "folder.urdf").string());
  EXPECT_EQ(RetargetingConfig::build(folder).error(), "Failed to read URDF: Is a directory");

  RetargetingConfig not_xml = position_config(write_hand("<robot>", "bad.urdf"));
  EXPECT_TRUE(RetargetingConfig::build(not_xml).error().starts_with("XML parse error: "));

  RetargetingConfig loop = position_config(write_hand(R"(<robot name="loop">
  <link name="a"/><link name="b"/>
  <joint name="ab" type="revolute"><parent link="a"/><child link="b"/></joint>
  <joint name="ba" type="revolute"><parent link="b"/><child link="a"/></joint>
</robot>)",
                                                      "loop.urdf"));
  EXPECT_EQ(RetargetingConfig::build(loop).error(), "No root link found");
  // Asking for dummy joints does not change the outcome, because add_dummy_free_joints leaves a
  // description without a root as it found it, and the model then refuses it with the same
  // message.
  loop.add_dummy_free_joint = true;
  EXPECT_EQ(RetargetingConfig::build(loop).error(), "No root link found");
}

// Tells apart the two ways in which build can fail. A returned error gets the prefix "returned ",
// so a test that expects a thrown InternalError cannot pass on an error with the same text that
// came back as a Result. Other exception types are not caught here and fail the test through
// GoogleTest.
std::string internal_error_of(const RetargetingConfig& config) {
  try {
    Result<SeqRetargeting> built = RetargetingConfig::build(config);
    return built.has_value() ? "built" : "returned " + built.error();
  } catch (const InternalError& error) {
    return error.what();
  }
}

// Links and joints named in the configuration but absent from the model end in an exception,
// unlike the mimic failures above, which come back as messages. The same goes for a DexPilot
// configuration with too few fingers.
TEST_F(BuildTest, NamesTheModelLacksAreInternalErrors) {
  const std::string urdf = write_hand(hand_urdf());
  RetargetingConfig link = position_config(urdf);
  link.target_link_names = std::vector<std::string>{"f1_tip", "nope"};
  EXPECT_EQ(internal_error_of(link), "Link nope not found");
  RetargetingConfig joint = vector_config(urdf);
  joint.target_joint_names = std::vector<std::string>{"wrist", "nope"};
  EXPECT_EQ(internal_error_of(joint), "Joint nope not found in robot");
  RetargetingConfig one_finger = dexpilot_config(urdf);
  one_finger.finger_tip_link_names = std::vector<std::string>{"f1_tip"};
  EXPECT_EQ(internal_error_of(one_finger), "DexPilot requires 2-5 fingers");
  RetargetingConfig wrist = dexpilot_config(urdf);
  wrist.wrist_link_name = "nope";
  EXPECT_EQ(internal_error_of(wrist), "Link nope not found");
}

// The casts prove which class was built. The numbers set for each method are distinct, so two
// settings passed in the wrong order would be noticed, and all are sums of powers of two, which
// doubles hold exactly.
TEST_F(BuildTest, EachMethodBuildsItsOptimizer) {
  const std::string urdf = write_hand(hand_urdf());
  RetargetingConfig position = position_config(urdf);
  // Vector lists on a position configuration are ignored.
  position.target_origin_link_names = std::vector<std::string>{"nope"};
  Result<SeqRetargeting> p = RetargetingConfig::build(position);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_NE(dynamic_cast<PositionOptimizer*>(p->optimizer.get()), nullptr);

  RetargetingConfig vector = vector_config(urdf);
  vector.huber_delta = 0.5;
  vector.normal_delta = 0.25;
  vector.scaling_factor = 1.25;
  Result<SeqRetargeting> v = RetargetingConfig::build(vector);
  ASSERT_TRUE(v.has_value()) << v.error();
  auto* vo = dynamic_cast<VectorOptimizer*>(v->optimizer.get());
  ASSERT_NE(vo, nullptr);
  EXPECT_EQ(vo->huber_delta, 0.5);
  EXPECT_EQ(vo->normal_delta, 0.25);
  EXPECT_EQ(vo->scaling_factor, 1.25);

  RetargetingConfig dex = dexpilot_config(urdf);
  dex.huber_delta = 0.5;
  dex.normal_delta = 0.25;
  dex.project_dist = 0.125;
  dex.escape_dist = 0.375;
  dex.scaling_factor = 1.5;
  Result<SeqRetargeting> d = RetargetingConfig::build(dex);
  ASSERT_TRUE(d.has_value()) << d.error();
  auto* dpo = dynamic_cast<DexPilotOptimizer*>(d->optimizer.get());
  ASSERT_NE(dpo, nullptr);
  EXPECT_EQ(dpo->huber_delta, 0.03);  // fixed for this method
  EXPECT_EQ(dpo->normal_delta, 0.25);
  EXPECT_EQ(dpo->project_dist, 0.125);
  EXPECT_EQ(dpo->escape_dist, 0.375);
  EXPECT_EQ(dpo->scaling_factor, 1.5);
  EXPECT_EQ(dpo->num_fingers, 2u);
  // Two fingers: one tip pair, projected to eta1 (the thumb's pair), then two wrist vectors.
  ASSERT_FALSE(dpo->projected_lengths.empty());
  EXPECT_EQ(dpo->projected_lengths.front(), 1e-4);
}

// Link positions at a joint vector, through the optimizer's own read-out.
std::vector<Point3> positions(SeqRetargeting& retargeting, const std::vector<double>& q,
                              const std::vector<std::string>& links) {
  // The vector q covers all joints of the model, not only the optimised ones, and the points come
  // back in the order of links. Throwing lets callers use the result directly and still fails the
  // test with the reason.
  Result<std::vector<Point3>> result = retargeting.optimizer->link_positions(q, links);
  if (!result.has_value()) throw std::runtime_error(result.error());
  return *result;
}

double distance(const Point3& a, const Point3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// A motion of the hand itself: each frame's targets come from a known joint vector, so a
// working retargeter reproduces the targets closely.
std::vector<std::vector<double>> motion() {
  std::vector<std::vector<double>> frames;
  for (int k = 0; k < 5; ++k) {
    // Every frame has to stay inside the joint limits, or its targets could be out of reach for
    // the retargeter. In the last frame s is 0.4 and the joints are 0.3, 0.7, 0.6, 0.6 and 0.62,
    // in model order, all within range.
    const double s = 0.1 * k;
    frames.push_back({0.1 + s * 0.5, 0.3 + s, 0.2 + s, 0.4 + s * 0.5, 0.5 + s * 0.3});
  }
  return frames;
}

// Tip positions are compared and not joint values, because the cost only sees the tips and another
// joint vector may reach them equally well. The same retargeter handles all frames, so each one
// starts from the state the previous one left.
TEST_F(BuildTest, PositionRetargeterFollowsAShortMotion) {
  RetargetingConfig config = position_config(write_hand(hand_urdf()));
  config.low_pass_alpha = 2.0;  // no filter: compare each frame's own answer
  // With this weight at zero, only the distance to the targets shapes the answer, and the
  // tolerance below can stay tight.
  config.normal_delta = 0.0;
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::vector<std::string> links = {"f1_tip", "f2_tip"};
  for (const std::vector<double>& q_true : motion()) {
    const std::vector<Point3> target = positions(*built, q_true, links);
    std::vector<double> ref;
    // The reference is flat, with x, y and z of one link after another in the order of the target
    // links.
    for (const Point3& p : target) ref.insert(ref.end(), p.begin(), p.end());
    const std::vector<double> q = built->retarget(ref, {});
    ASSERT_EQ(q.size(), 5u);
    const std::vector<Point3> reached = positions(*built, q, links);
    for (std::size_t i = 0; i < links.size(); ++i) {
      // Lengths in the description are in metres, so this allows an error of 2 mm.
      EXPECT_LT(distance(reached[i], target[i]), 2e-3) << links[i];
    }
  }
}

TEST_F(BuildTest, VectorRetargeterFollowsAShortMotion) {
  RetargetingConfig config = vector_config(write_hand(hand_urdf()));
  config.low_pass_alpha = -1.0;
  config.normal_delta = 0.0;
  // The vectors come from the hand itself and are already at its size. Any other factor would ask
  // for vectors longer or shorter than the pose that produced them.
  config.scaling_factor = 1.0;
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::vector<std::string> origins = *config.target_origin_link_names;
  const std::vector<std::string> tasks = *config.target_task_link_names;
  for (const std::vector<double>& q_true : motion()) {
    const std::vector<Point3> o = positions(*built, q_true, origins);
    const std::vector<Point3> t = positions(*built, q_true, tasks);
    std::vector<double> ref;
    for (std::size_t i = 0; i < o.size(); ++i) {
      // Each reference vector points from the origin link to the task link; the opposite sign
      // would ask for a mirrored pose.
      for (int c = 0; c < 3; ++c) ref.push_back(t[i][c] - o[i][c]);
    }
    const std::vector<double> q = built->retarget(ref, {});
    const std::vector<Point3> ro = positions(*built, q, origins);
    const std::vector<Point3> rt = positions(*built, q, tasks);
    for (std::size_t i = 0; i < o.size(); ++i) {
      // The reached vectors are formed in the same way as the references, so a shift common to
      // both ends of a vector cancels out and is not counted as an error.
      const Point3 reached = {rt[i][0] - ro[i][0], rt[i][1] - ro[i][1], rt[i][2] - ro[i][2]};
      const Point3 wanted = {ref[3 * i], ref[3 * i + 1], ref[3 * i + 2]};
      EXPECT_LT(distance(reached, wanted), 2e-3) << i;
    }
  }
}

// The checks here are limited to finite values, limits and the state of the filter. How closely
// the tips follow is not tested.
TEST_F(BuildTest, DexPilotRetargeterRunsAShortMotionWithinLimits) {
  RetargetingConfig config = dexpilot_config(write_hand(hand_urdf()));
  config.low_pass_alpha = 0.5;
  Result<SeqRetargeting> built = RetargetingConfig::build(config);
  ASSERT_TRUE(built.has_value()) << built.error();
  for (const std::vector<double>& q_true : motion()) {
    // Tip pair, then wrist to each tip.
    const std::vector<Point3> p = positions(*built, q_true, {"palm", "f1_tip", "f2_tip"});
    std::vector<double> ref;
    // Indices into p, where 0 is the palm and 1 and 2 are the tips. The order has to match the one
    // the optimizer expects, and each pair gives p[b] - p[a], so {0, 2} is the vector from the
    // palm to f2_tip.
    const std::pair<int, int> pairs[] = {{1, 2}, {0, 1}, {0, 2}};
    for (const auto& [a, b] : pairs) {
      for (int c = 0; c < 3; ++c) ref.push_back(p[b][c] - p[a][c]);
    }
    const std::vector<double> q = built->retarget(ref, {});
    ASSERT_EQ(q.size(), 5u);
    for (std::size_t i = 0; i < q.size(); ++i) {
      EXPECT_TRUE(std::isfinite(q[i]));
      // q is in model order and joint_limits in the order of the optimised joints. The shared
      // index i is valid only because no target names are set, which makes the two orders the
      // same. The margin of 0.001 equals the widening of the optimizer's bounds.
      EXPECT_GE(q[i], built->joint_limits[i].first - 0.001);
      EXPECT_LE(q[i], built->joint_limits[i].second + 0.001);
    }
  }
  // The filter must have taken in the frames above, whereas a newly built one reports false.
  EXPECT_TRUE(built->filter->is_init);
}

TEST_F(BuildTest, BuildFromALoadedFileFindsTheDescriptionBesideIt) {
  // The description is not in the directory of the configuration but in the assets directory of
  // that directory's parent. The search begins at robots/configs, finds nothing there, climbs to
  // robots and matches assets/robots/hands/hand.urdf.
  dir_.write("robots/assets/robots/hands/hand.urdf", hand_urdf(kMimicOnF1J1));
  const std::string config_path = dir_.write("robots/configs/position.yml", R"(retargeting:
  type: position
  urdf_path: hand.urdf
  target_link_names: [f1_tip, f2_tip]
  target_link_human_indices: [4, 8]
  add_dummy_free_joint: true
  target_joint_names: [f1_j1, f2_j1]
  low_pass_alpha: 1
)");
  Result<RetargetingConfig> config = RetargetingConfig::load_from_path(config_path);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->resolve_urdf_path().value(),
            dir_.path().string() + "/robots/assets/robots/hands/hand.urdf");
  Result<SeqRetargeting> built = RetargetingConfig::build(*config);
  ASSERT_TRUE(built.has_value()) << built.error();
  // Six dummy joints and the two named ones are optimised. The output below has 11 values because
  // it covers all joints of the model: f1_j2 is a mimic joint, and wrist and f2_j2 are neither
  // optimised nor mimic.
  EXPECT_EQ(built->optimizer->opt_dof(), 8u);
  const std::vector<double> q = built->retarget(std::vector<double>(6, 0.05), {});
  EXPECT_EQ(q.size(), 11u);
  // The configuration stays usable and builds an independent retargeter.
  Result<SeqRetargeting> again = RetargetingConfig::build(*config);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->optimizer.get(), built->optimizer.get());
  // The first retargeter has already solved a frame and moved its warm start, while the second
  // still holds its starting values. Equal vectors would mean that the frame left no trace or that
  // the two share state.
  EXPECT_NE(again->last_qpos, built->last_qpos);
}

}  // namespace
}  // namespace vorn
