// The robot model: DOF joints, joint order families, limits and name maps.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "robot_wrapper.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using Names = std::vector<std::string>;

// A star robot: every joint hangs from "base", each with its own child link.
struct StarJoint {
  std::string name;
  // The default lets a joint be written as just {name} and still count as a degree of freedom,
  // which order_of relies on.
  std::string type = "revolute";
  std::string extra;  // inner elements (limit, mimic)
};

// Declares the links first, then the joints. Joint i ends at link l<i>, so "base" is the one link
// that is no joint's child and becomes the root. Strings are pasted into the XML unescaped, so
// names must not contain quotes or angle brackets, and `extra` must already be valid markup.
std::string star_urdf(const std::vector<StarJoint>& joints) {
  std::string text = "<robot name=\"star\"><link name=\"base\"/>";
  for (std::size_t i = 0; i < joints.size(); ++i) text += "<link name=\"l" + std::to_string(i) + "\"/>";
  for (std::size_t i = 0; i < joints.size(); ++i) {
    text += "<joint name=\"" + joints[i].name + "\" type=\"" + joints[i].type + "\"><parent link=\"base\"/>" +
            "<child link=\"l" + std::to_string(i) + "\"/>" + joints[i].extra + "</joint>";
  }
  return text + "</robot>";
}

// Runs both stages, parsing and then model creation. Parse errors get the prefix "URDF: " while
// errors from create pass through unchanged, so a test that compares the exact message also proves
// which stage refused the text.
Result<RobotWrapper> build(std::string_view text) {
  auto urdf = UrdfRobot::from_str(text);
  if (!urdf) return fail("URDF: " + urdf.error());
  return RobotWrapper::create(std::move(*urdf));
}

// For documents that must build; tests of refusals call build instead. The check is an EXPECT
// because ASSERT macros return void and cannot be used in a function that returns a value.
RobotWrapper build_ok(std::string_view text) {
  auto robot = build(text);
  EXPECT_TRUE(robot.has_value()) << robot.error();
  return std::move(*robot);
}

// Gives the DOF order for a list of names in document order. Each name becomes a revolute joint
// directly under "base", so the result depends on the names and their order alone, not on the
// shape of the tree.
Names order_of(const Names& document_names) {
  std::vector<StarJoint> joints;
  for (const std::string& name : document_names) joints.push_back({name});
  return build_ok(star_urdf(joints)).dof_joint_names();
}

// A root is a link that is no joint's child. The first text has no links; in the second, a and b
// are each the child of the other, so no candidate is left.
TEST(RobotWrapper, NoRootLink) {
  for (std::string_view text : {
           std::string_view("<robot/>"),
           std::string_view(R"(<robot><link name="a"/><link name="b"/>
             <joint name="j"><parent link="a"/><child link="b"/></joint>
             <joint name="k"><parent link="b"/><child link="a"/></joint></robot>)")}) {
    const auto robot = build(text);
    ASSERT_FALSE(robot.has_value());
    EXPECT_EQ(robot.error(), "No root link found");
  }
}

// The four joints probe what counts as a DOF. tip_joint has no type and is left out, while "Fixed"
// with a capital and the empty type both count, so the comparison is exact and case matters. Joint
// j3 also points at "ghost", a link that is never declared.
TEST(RobotWrapper, FieldsOfASmallTree) {
  RobotWrapper robot = build_ok(R"(<robot>
    <link name="palm"/><link name="f1"/><link name="f2"/><link name="tip"/>
    <joint name="tip_joint"><parent link="f2"/><child link="tip"/></joint>
    <joint name="j1" type="revolute"><parent link="palm"/><child link="f1"/><limit lower="-1" upper="2"/></joint>
    <joint name="j2" type="Fixed"><parent link="f1"/><child link="f2"/></joint>
    <joint name="j3" type=""><parent link="palm"/><child link="ghost"/></joint>
  </robot>)");
  EXPECT_EQ(robot.root_link_name, "palm");
  EXPECT_EQ(robot.dof_joint_names(), (Names{"j1", "j2", "j3"}));
  EXPECT_EQ(robot.robot_dof(), 3u);
  ASSERT_EQ(robot.joint_limits.size(), 3u);
  EXPECT_EQ(robot.joint_limits[0], JointLimit(-1.0, 2.0));
  // A joint without a limit element gets the wide default range instead of an empty one.
  EXPECT_EQ(robot.joint_limits[1], JointLimit(-10000.0, 10000.0));
  // DOF indexes count DOF joints only: j3 is at position 3 in the document but is DOF 2, because
  // tip_joint is skipped.
  EXPECT_EQ(robot.dof_index.at("j3"), 2u);
  EXPECT_FALSE(robot.dof_index.contains("tip_joint"));
  EXPECT_EQ(robot.link_index.at("tip"), 3u);
  EXPECT_EQ(robot.joint_by_child.at("tip"), "tip_joint");
  // The child map is filled from the joints, so an undeclared link still gets an entry here
  // although it has no pose.
  EXPECT_EQ(robot.joint_by_child.at("ghost"), "j3");
  // These values are positions in urdf.joints, not DOF indexes: j1 and j3 are joints 1 and 3 of
  // the document. Mixing up the two numberings would select the wrong joint.
  EXPECT_EQ(robot.children_by_parent.at("palm"), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(robot.children_by_parent.at("f2"), (std::vector<std::size_t>{0}));
  // A link without child joints has no key at all, so a lookup with at() would throw for a leaf.
  EXPECT_FALSE(robot.children_by_parent.contains("tip"));
  // One pose per declared link, so "ghost" adds none. The poses are identity until forward
  // kinematics has run.
  ASSERT_EQ(robot.link_poses.size(), 4u);
  for (const auto& pose : robot.link_poses) EXPECT_EQ(pose, Eigen::Matrix4d::Identity());
  // The parsed document keeps its non-DOF joints and its own order; only the DOF lists leave
  // joints out.
  EXPECT_EQ(robot.urdf.joints.size(), 4u);
  EXPECT_EQ(robot.urdf.joints[0].name, "tip_joint");
  // Whole copies: the DOF joint keeps its limit and type as written.
  EXPECT_EQ(robot.dof_joints[1].joint_type, "Fixed");
  EXPECT_TRUE(robot.dof_joints[0].limit.has_value());
}

// With no DOF joint the DOF fields are empty and the build still succeeds, while the link and
// child maps are filled as usual.
TEST(RobotWrapper, NoDofJoints) {
  RobotWrapper robot = build_ok(R"(<robot><link name="a"/><link name="b"/>
    <joint name="j"><parent link="a"/><child link="b"/></joint></robot>)");
  EXPECT_TRUE(robot.dof_joints.empty());
  EXPECT_TRUE(robot.joint_limits.empty());
  EXPECT_TRUE(robot.dof_index.empty());
  EXPECT_TRUE(robot.dof_joint_names().empty());
  EXPECT_EQ(robot.link_index.size(), 2u);
  EXPECT_EQ(robot.joint_by_child.size(), 1u);
  EXPECT_EQ(robot.link_poses.size(), 2u);
}

// None of these names belongs to an order family, so the limits come out in document order.
TEST(RobotWrapper, LimitRule) {
  RobotWrapper robot = build_ok(star_urdf({
      {"none"},
      {"mimic", "revolute", "<limit lower=\"-1\" upper=\"1\"/><mimic joint=\"none\"/>"},
      {"empty", "revolute", "<limit/>"},
      {"reversed", "revolute", "<limit lower=\"1.0\" upper=\"-1.0\"/>"},
      {"continuous", "continuous", "<limit lower=\"-3\" upper=\"3\"/>"},
      {"mimic_no_limit", "prismatic", "<mimic joint=\"none\"/>"},
  }));
  // A mimic joint gets the wide default even when it has its own limit: -1..1 is dropped. An empty
  // limit element reads as 0..0, which is not the same as having none. Reversed bounds are kept as
  // written, neither swapped nor refused, so code that clamps must cope with lower > upper. A
  // continuous joint keeps its written limit.
  EXPECT_EQ(robot.joint_limits, (std::vector<JointLimit>{{-10000.0, 10000.0},
                                                          {-10000.0, 10000.0},
                                                          {0.0, 0.0},
                                                          {1.0, -1.0},
                                                          {-3.0, 3.0},
                                                          {-10000.0, 10000.0}}));
}

// Repeated names are accepted: the lists keep every entry, and the maps from name to index keep
// the last one. Link x is also reached by two paths, directly from r and through y; that is not a
// cycle, so the build succeeds.
TEST(RobotWrapper, DuplicateNames) {
  RobotWrapper robot = build_ok(R"(<robot>
    <link name="r"/><link name="x"/><link name="y"/><link name="x"/>
    <joint name="d" type="revolute"><parent link="r"/><child link="x"/></joint>
    <joint name="e" type="revolute"><parent link="r"/><child link="y"/></joint>
    <joint name="d" type="prismatic"><parent link="y"/><child link="x"/></joint>
  </robot>)");
  // Link x is declared at positions 1 and 3, and the later one wins.
  EXPECT_EQ(robot.link_index.at("x"), 3u);
  EXPECT_EQ(robot.link_poses.size(), 4u);
  EXPECT_EQ(robot.dof_joint_names(), (Names{"d", "e", "d"}));
  EXPECT_EQ(robot.dof_joints[0].joint_type, "revolute");
  EXPECT_EQ(robot.dof_joints[2].joint_type, "prismatic");
  // Joint d is DOF 0 and DOF 2; a lookup by name finds only the second. The first can be reached
  // only by its index.
  EXPECT_EQ(robot.dof_index.at("d"), 2u);
  EXPECT_EQ(robot.joint_by_child.at("x"), "d");
  // Because children are stored as joint indexes, the two joints named d stay distinct: 0 hangs
  // from r and 2 from y.
  EXPECT_EQ(robot.children_by_parent.at("r"), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(robot.children_by_parent.at("y"), (std::vector<std::size_t>{2}));
}

// One row of the order table: joint names as the document lists them, and the DOF order they must
// end up in.
struct OrderCase {
  const char* label;
  Names document;
  Names expected;
};

// A family applies only when its marker names are present; otherwise document order stays. Names
// the chosen family does not list go to the end, still in document order. One family is chosen per
// robot: in "family 1 before 2" the family 2 names count as unlisted, so thumb_distal_joint stays
// ahead of index_proximal_joint.
TEST(RobotWrapper, JointOrderFamilies) {
  // Listed names that the robot lacks are skipped, as in the gap case. In family 6, left-hand
  // names come before right-hand ones, and a name may trigger the family without being listed:
  // hand_Thumb_Opposition does so and then lands behind right_hand_j4. The six dummy joints lead
  // with or without a family, translations x, y, z and then rotations x, y, z.
  const OrderCase cases[] = {
      {"no family", {"b", "a", "c"}, {"b", "a", "c"}},
      {"family 1",
       {"wrist", "thumb_q2", "thumb_q1", "ring_q1", "index_q2", "index_q1", "pinky_q1", "middle_q1"},
       {"index_q1", "index_q2", "middle_q1", "pinky_q1", "ring_q1", "thumb_q1", "thumb_q2", "wrist"}},
      {"family 1 needs both names", {"index_q2", "index_q1", "x"}, {"index_q2", "index_q1", "x"}},
      {"family 2 with a gap",
       {"wrist", "thumb_distal_joint", "pinky_proximal_joint", "index_intermediate_joint", "index_proximal_joint",
        "thumb_proximal_yaw_joint"},
       {"index_proximal_joint", "index_intermediate_joint", "pinky_proximal_joint", "thumb_proximal_yaw_joint",
        "thumb_distal_joint", "wrist"}},
      {"family 1 before 2",
       {"thumb_distal_joint", "index_proximal_joint", "thumb_q1", "index_q1"},
       {"index_q1", "thumb_q1", "thumb_distal_joint", "index_proximal_joint"}},
      {"family 3 before 4",
       {"15", "0", "joint_15.0", "joint_4.0", "joint_12.0", "joint_0.0"},
       {"joint_0.0", "joint_12.0", "joint_15.0", "joint_4.0", "15", "0"}},
      {"family 4", {"x", "4", "5", "15", "0", "1", "9", "8"}, {"1", "0", "15", "5", "4", "9", "8", "x"}},
      {"family 5", {"THJ1", "FFJ1", "WRJ1", "LFJ5", "WRJ2", "extra"}, {"WRJ2", "WRJ1", "FFJ1", "LFJ5", "THJ1", "extra"}},
      {"family 5 needs both", {"THJ1", "FFJ1", "WRJ1"}, {"THJ1", "FFJ1", "WRJ1"}},
      {"family 6 right",
       {"right_hand_j3", "right_hand_Thumb_Flexion", "right_hand_Thumb_Opposition", "right_hand_j15"},
       {"right_hand_Thumb_Opposition", "right_hand_Thumb_Flexion", "right_hand_j3", "right_hand_j15"}},
      {"family 6 both sides rank left",
       {"right_hand_Thumb_Opposition", "left_hand_j3", "right_hand_j3", "left_hand_Thumb_Opposition", "z"},
       {"left_hand_Thumb_Opposition", "left_hand_j3", "right_hand_Thumb_Opposition", "right_hand_j3", "z"}},
      {"family 6 prefix from any name",
       {"xhand_Thumb_Opposition", "left_hand_j3", "left_hand_Thumb_Flexion"},
       {"left_hand_Thumb_Flexion", "left_hand_j3", "xhand_Thumb_Opposition"}},
      {"family 6 containment only", {"hand_Thumb_Opposition", "right_hand_j4"}, {"right_hand_j4", "hand_Thumb_Opposition"}},
      {"dummies first",
       {"index_q1", "dummy_z_rotation_joint", "thumb_q1", "dummy_x_translation_joint", "other",
        "dummy_y_rotation_joint", "dummy_x_rotation_joint", "dummy_z_translation_joint", "dummy_y_translation_joint"},
       {"dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint", "dummy_x_rotation_joint",
        "dummy_y_rotation_joint", "dummy_z_rotation_joint", "index_q1", "thumb_q1", "other"}},
      {"dummies without family", {"b", "dummy_y_translation_joint", "a"}, {"dummy_y_translation_joint", "b", "a"}},
  };
  // EXPECT with the label lets the loop go on after a mismatch, so one run reports every row that
  // fails.
  for (const OrderCase& c : cases) EXPECT_EQ(order_of(c.document), c.expected) << c.label;
}

// thumb_q1 is fixed here, so it cannot help select family 1 even though index_q1 is a DOF joint.
// Family 2 is chosen from the remaining names, and z and index_q1 follow as unlisted names in
// document order.
TEST(RobotWrapper, FamilyTestsSeeDofJointsOnly) {
  RobotWrapper robot = build_ok(star_urdf({{"thumb_q1", "fixed"}, {"z"}, {"index_q1"}, {"index_proximal_joint"},
                                           {"thumb_distal_joint"}}));
  EXPECT_EQ(robot.dof_joint_names(), (Names{"index_proximal_joint", "thumb_distal_joint", "z", "index_q1"}));
}

struct CycleCase {
  const char* label;
  std::string_view text;
  std::string_view message;
};

// Both graphs have the root r, so they pass the root check and fail only when the joints are
// followed from it. In the first, the path r, a, b leads back to a, and that link is the one named
// in the message.
TEST(RobotWrapper, CycleReachableFromRootIsRefused) {
  const CycleCase cases[] = {
      {"two links", R"(<robot><link name="r"/><link name="a"/><link name="b"/>
        <joint name="j0"><parent link="r"/><child link="a"/></joint>
        <joint name="j1"><parent link="a"/><child link="b"/></joint>
        <joint name="j2"><parent link="b"/><child link="a"/></joint></robot>)",
       "Joint graph has a cycle through link a"},
      {"self loop", R"(<robot><link name="r"/><link name="a"/>
        <joint name="j0" type="revolute"><parent link="r"/><child link="a"/></joint>
        <joint name="j1"><parent link="a"/><child link="a"/></joint></robot>)",
       "Joint graph has a cycle through link a"},
  };
  for (const CycleCase& c : cases) {
    const auto robot = build(c.text);
    ASSERT_FALSE(robot.has_value()) << c.label;
    EXPECT_EQ(robot.error(), c.message) << c.label;
  }
  // A cycle that the root does not reach is accepted.
  EXPECT_TRUE(build(R"(<robot><link name="r"/><link name="a"/><link name="b"/>
    <joint name="j1"><parent link="a"/><child link="b"/></joint>
    <joint name="j2"><parent link="b"/><child link="a"/></joint></robot>)").has_value());
}

// Unoptimised and instrumented builds are many times slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
constexpr double kTimeScale = 1.0;
#else
// Stretches the time bound in the build test from 2 to 60 seconds.
constexpr double kTimeScale = 30.0;
#endif

// The two shapes strain different things. The chain is 100000 links deep, which would expose
// recursion per level or repeated walks to the root; the star gives one link 99999 children, which
// would expose a scan over siblings.
TEST(RobotWrapper, LargeChainAndStarBuildQuickly) {
  constexpr int kLinks = 100000;
  std::string chain = "<robot>";
  std::string star = "<robot>";
  for (int i = 0; i < kLinks; ++i) {
    chain += "<link name=\"l" + std::to_string(i) + "\"/>";
    star += "<link name=\"l" + std::to_string(i) + "\"/>";
  }
  // Starts at 1 because link l0 is the root. Joint i ends at link i, which makes 99999 joints for
  // 100000 links.
  for (int i = 1; i < kLinks; ++i) {
    chain += "<joint name=\"j" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"l" + std::to_string(i - 1) +
             "\"/><child link=\"l" + std::to_string(i) + "\"/><origin xyz=\"0.001 0 0\"/><axis xyz=\"0 0 1\"/></joint>";
    star += "<joint name=\"j" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"l0\"/><child link=\"l" +
            std::to_string(i) + "\"/><origin xyz=\"0.001 0 0\"/></joint>";
  }
  chain += "</robot>";
  star += "</robot>";
  for (const std::string* text : {&chain, &star}) {
    auto urdf = UrdfRobot::from_str(*text);
    ASSERT_TRUE(urdf.has_value());
    // The clock starts after parsing, so the bound covers the creation of the model alone.
    const auto start = std::chrono::steady_clock::now();
    auto robot = RobotWrapper::create(std::move(*urdf));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(robot.has_value()) << robot.error();
    EXPECT_EQ(robot->robot_dof(), static_cast<std::size_t>(kLinks - 1));
    EXPECT_LT(seconds, 2.0 * kTimeScale);
    // The deepest link of the chain: its Jacobian walks the whole chain.
    robot->compute_forward_kinematics(std::vector<double>{});
    // The cached Jacobian reads the poses of the last forward kinematics call, so that call must
    // come first. Links are numbered in document order, so kLinks - 1 is the last link in both
    // robots.
    const Eigen::Matrix3Xd J = robot->compute_single_link_position_jacobian_cached(kLinks - 1);
    // With the chain straight along x, the first joint sits at 0.001 and the last link at 99.999,
    // a lever arm of 99.998. Turning about z moves the link along y, hence row 1, column 0. In the
    // star, column 0 belongs to another branch, so only the chain has this value.
    if (text == &chain) EXPECT_NEAR(J(1, 0), 0.001 * (kLinks - 2), 1e-9);
  }
}

}  // namespace
}  // namespace vorn
