// Forward kinematics and link-position Jacobians.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "robot_wrapper.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using vorn::testing::matrices_near;

// Checks cached link poses and position Jacobians from RobotWrapper against hand-worked values,
// central differences and two independent re-computations of the same products. Each test builds a
// robot from inline URDF text, runs compute_forward_kinematics to fill link_poses, then reads
// positions or Jacobians out of that cache. Order therefore matters: a Jacobian describes the most
// recent forward pass, so tests that perturb joints take it before perturbing or run the pass
// again. The nested literal namespace holds a slow walk by name, which the last test compares with
// the robot bit for bit on random, irregular descriptions.
RobotWrapper make_robot(std::string_view urdf_text) {
  auto urdf = UrdfRobot::from_str(urdf_text);
  EXPECT_TRUE(urdf.has_value()) << urdf.error();
  auto robot = RobotWrapper::create(std::move(*urdf));
  EXPECT_TRUE(robot.has_value()) << robot.error();
  return std::move(*robot);
}

// Reads the cached position, so it reflects the last compute_forward_kinematics call and not any
// joint vector the caller holds now.
Eigen::Vector3d position(RobotWrapper& robot, std::string_view link) {
  return robot.link_position_cached(robot.link_index.at(std::string(link)));
}

// One moving joint about z at the root and a fixed offset of 1 along x, so B runs on the unit
// circle: at angle q it sits at (cos q, sin q, 0).
constexpr std::string_view kChain = R"(<robot name="chain">
  <link name="root"/><link name="A"/><link name="B"/>
  <joint name="j1" type="revolute"><parent link="root"/><child link="A"/><axis xyz="0 0 1"/></joint>
  <joint name="j2" type="fixed"><parent link="A"/><child link="B"/><origin xyz="1 0 0"/></joint>
</robot>)";

TEST(ForwardKinematics, RevoluteThenFixedChain) {
  RobotWrapper robot = make_robot(kChain);
  ASSERT_EQ(robot.robot_dof(), 1u);
  const std::size_t b = robot.link_index.at("B");

  // At 0 the sine and cosine are exactly 0 and 1, so these two checks can demand a tolerance of
  // 0.0. The Jacobian column is the axis crossed with the lever arm: (0,0,1) x (1,0,0) = (0,1,0).
  robot.compute_forward_kinematics(std::vector<double>{0.0});
  EXPECT_TRUE(matrices_near(position(robot, "B"), Eigen::Vector3d(1, 0, 0), 0.0));
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(0, 1, 0), 0.0));

  // The double nearest pi/2 has a cosine of about 6e-17 and not 0, which is why B's checks here
  // allow 1e-15.
  robot.compute_forward_kinematics(std::vector<double>{std::numbers::pi / 2});
  EXPECT_TRUE(matrices_near(position(robot, "B"), Eigen::Vector3d(0, 1, 0), 1e-15));
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(-1, 0, 0), 1e-15));
  // No joint lies above the root, so its column is zero but still present: the matrix keeps one
  // column per DOF for whichever link is asked.
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(robot.link_index.at("root")),
                            Eigen::Vector3d(0, 0, 0), 0.0));
  // A's origin lies on the axis of j1, so A turns without moving.
  EXPECT_TRUE(matrices_near(position(robot, "A"), Eigen::Vector3d(0, 0, 0), 0.0));
}

// A branched hand: a fixed palm mount, two fingers with revolute, continuous and
// prismatic joints, rotated origins, fixed tips, and an unreached island.
constexpr std::string_view kBranched = R"(<robot name="branched">
  <link name="base"/><link name="palm"/><link name="a1"/><link name="a2"/><link name="a_tip"/>
  <link name="b1"/><link name="b2"/><link name="b3"/><link name="b_tip"/><link name="island"/>
  <joint name="mount" type="fixed"><parent link="base"/><child link="palm"/><origin xyz="0.1 -0.2 0.3" rpy="0.3 -0.4 0.5"/></joint>
  <joint name="a_yaw" type="revolute"><parent link="palm"/><child link="a1"/>
    <origin xyz="0.02 0.01 0.05" rpy="0.1 0.2 -0.3"/><axis xyz="0 0 1"/></joint>
  <joint name="a_pitch" type="continuous"><parent link="a1"/><child link="a2"/>
    <origin xyz="0 0 0.04" rpy="-0.5 0 0.25"/><axis xyz="0.6 0.8 0"/></joint>
  <joint name="a_tip_joint" type="fixed"><parent link="a2"/><child link="a_tip"/><origin xyz="0.01 0.02 0.03" rpy="1 2 3"/></joint>
  <joint name="b_slide" type="prismatic"><parent link="palm"/><child link="b1"/>
    <origin xyz="-0.03 0 0.02" rpy="0 0.7 0"/><axis xyz="0 0.6 -0.8"/></joint>
  <joint name="b_bend" type="revolute"><parent link="b1"/><child link="b2"/><origin xyz="0 0.05 0"/><axis xyz="1 0 0"/></joint>
  <joint name="b_curl" type="revolute"><parent link="b2"/><child link="b3"/><origin xyz="0 0.03 0.01" rpy="0.2 0.2 0.2"/><axis xyz="0 1 0"/></joint>
  <joint name="b_tip_joint" type="fixed"><parent link="b3"/><child link="b_tip"/><origin xyz="0 0.02 0"/></joint>
</robot>)";

// Compares the analytic Jacobian of every link with a numerical derivative of that link's
// position. The unreached island takes part too: its pose never changes, so both sides must be
// zero.
TEST(Jacobian, MatchesCentralDifferencesOnBranchedHand) {
  RobotWrapper robot = make_robot(kBranched);
  const std::size_t dof = robot.robot_dof();
  // Five joints move: a_yaw, a_pitch, b_slide, b_bend and b_curl. The three fixed joints get no
  // column.
  ASSERT_EQ(dof, 5u);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  // The truncation error of a central difference shrinks with the square of the step, to around
  // 1e-12 here, while rounding contributes roughly 1e-16 / 1e-6 = 1e-10. Both stay well under the
  // 1e-8 tolerance; a much smaller step would let rounding dominate.
  constexpr double kStep = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<double> q(dof);
    for (double& v : q) v = angle(vorn::testing::rng());
    for (std::size_t link = 0; link < robot.urdf.links.size(); ++link) {
      // Must run again for each link, because the difference loop below leaves the cache at the
      // last perturbed vector and the Jacobian is read from the cache.
      robot.compute_forward_kinematics(q);
      const Eigen::Matrix3Xd J = robot.compute_single_link_position_jacobian_cached(link);
      Eigen::Matrix3Xd J_fd(3, static_cast<Eigen::Index>(dof));
      for (std::size_t l = 0; l < dof; ++l) {
        // Fresh copies of q keep the perturbation to one joint at a time.
        std::vector<double> plus = q;
        std::vector<double> minus = q;
        plus[l] += kStep;
        minus[l] -= kStep;
        robot.compute_forward_kinematics(plus);
        const Eigen::Vector3d p_plus = robot.link_position_cached(link);
        robot.compute_forward_kinematics(minus);
        const Eigen::Vector3d p_minus = robot.link_position_cached(link);
        J_fd.col(static_cast<Eigen::Index>(l)) = (p_plus - p_minus) / (2 * kStep);
      }
      EXPECT_TRUE(matrices_near(J, J_fd, 1e-8)) << "link " << robot.urdf.links[link].name;
    }
  }
}

// Demands exact equality with a second computation, so it pins the order of the multiplications as
// well as the result. Regrouping the products in the wrapper would change low bits and fail here.
TEST(ForwardKinematics, PosesAreTheProductsInOrder) {
  RobotWrapper robot = make_robot(kBranched);
  const std::vector<double> q = {0.3, -1.2, 0.05, 2.0, -0.7};
  robot.compute_forward_kinematics(q);
  // An independent walk with Eigen's own products, in the same association.
  auto motion = [&](const JointSpec& joint) {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    const auto k = robot.dof_index.find(joint.name);
    // Fixed joints and joints without a DOF entry count as value 0; the others find their value
    // through dof_index, so the test does not assume which position in q belongs to which joint.
    const double v = joint.joint_type == "fixed" || k == robot.dof_index.end() ? 0.0 : q[k->second];
    const Eigen::Vector3d& a = joint.axis;
    if (joint.joint_type == "revolute" || joint.joint_type == "continuous") {
      // Axis-angle rotation matrix. The diagonal multiplies the axis components first, C * (x *
      // x), while the other entries go left to right, (C * x) * y. Floating-point products depend
      // on that grouping, so it is part of what the exact comparison checks.
      const double s = std::sin(v), c = std::cos(v), C = 1.0 - c;
      M(0, 0) = c + C * (a.x() * a.x());
      M(0, 1) = C * a.x() * a.y() - s * a.z();
      M(0, 2) = C * a.x() * a.z() + s * a.y();
      M(1, 0) = C * a.x() * a.y() + s * a.z();
      M(1, 1) = c + C * (a.y() * a.y());
      M(1, 2) = C * a.y() * a.z() - s * a.x();
      M(2, 0) = C * a.x() * a.z() - s * a.y();
      M(2, 1) = C * a.y() * a.z() + s * a.x();
      M(2, 2) = c + C * (a.z() * a.z());
    } else if (joint.joint_type == "prismatic") {
      M.topRightCorner<3, 1>() = v * a;
    }
    return M;
  };
  // Starting from identity gives the base its pose and leaves the island, which no joint reaches,
  // at the identity expected of it.
  std::vector<Eigen::Matrix4d> poses(robot.urdf.links.size(), Eigen::Matrix4d::Identity());
  // Document order is a valid top-down order for this description.
  for (const JointSpec& joint : robot.urdf.joints) {
    // The parent's pose must already be final here, which holds only because parents come before
    // their children in the joint list.
    const Eigen::Matrix4d P = poses[robot.link_index.at(joint.parent)];
    // The parent pose is multiplied by the origin first and the motion is applied afterwards. P *
    // (origin * motion) is equal in exact arithmetic but not in the last bits.
    const Eigen::Matrix4d X_frame = (P * joint.origin).eval();
    poses[robot.link_index.at(joint.child)] = (X_frame * motion(joint)).eval();
  }
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_TRUE(matrices_near(robot.link_poses[i], poses[i], 0.0)) << robot.urdf.links[i].name;
  }
}

// Axes are used as written and never normalised. An axis of length 2 doubles a prismatic travel
// and turns the revolute matrix into something that is no longer a pure rotation.
TEST(ForwardKinematics, PrismaticAndNonUnitAxes) {
  RobotWrapper robot = make_robot(R"(<robot><link name="r"/><link name="p"/><link name="q"/>
    <joint name="slide" type="prismatic"><parent link="r"/><child link="p"/><axis xyz="0 0 2"/></joint>
    <joint name="turn" type="revolute"><parent link="r"/><child link="q"/><axis xyz="0 0 2"/><origin xyz="1 0 0"/></joint>
  </robot>)");
  robot.compute_forward_kinematics(std::vector<double>{0.5, 0.3});
  // A slide value of 0.5 along (0, 0, 2) moves p by 0.5 * 2 = 1.
  EXPECT_TRUE(matrices_near(position(robot, "p"), Eigen::Vector3d(0, 0, 1), 0.0));
  // The slide column is the raw axis, so its z entry is 2 and not 1. The turn column is zero
  // because that joint is not on the path to p.
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(robot.link_index.at("p")),
                            Eigen::Matrix<double, 3, 2>({{0, 0}, {0, 0}, {2, 0}}), 0.0));
  const Eigen::Matrix4d& X_q = robot.link_poses[robot.link_index.at("q")];
  const double c = std::cos(0.3);
  // The diagonal term is c + (1 - c) * 2 * 2. With c = cos 0.3, about 0.9553, that gives about
  // 1.134, where a unit axis would give 1.
  EXPECT_EQ(X_q(2, 2), c + (1.0 - c) * 4.0);
  EXPECT_EQ(X_q(0, 1), -std::sin(0.3) * 2.0);
  // The turn joint's frame origin coincides with q's origin, so the lever arm is zero, and slide
  // is not on q's path.
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(robot.link_index.at("q")),
                            Eigen::Matrix<double, 3, 2>::Zero(), 0.0));
}

// Type names are case sensitive: "Revolute" takes up a DOF slot but produces no motion. A joint
// whose parent or child names no link is accepted, and the walk does not continue past the unknown
// name.
TEST(ForwardKinematics, UnknownTypesMissingLinksAndJointVectorLength) {
  RobotWrapper robot = make_robot(R"(<robot><link name="r"/><link name="a"/><link name="b"/><link name="c"/><link name="lost"/>
    <joint name="caps" type="Revolute"><parent link="r"/><child link="a"/><axis xyz="0 0 1"/><origin xyz="0 1 0"/></joint>
    <joint name="spin" type="revolute"><parent link="a"/><child link="b"/><axis xyz="0 0 1"/><origin xyz="1 0 0"/></joint>
    <joint name="to_ghost" type="fixed"><parent link="r"/><child link="ghost"/><origin xyz="5 5 5"/></joint>
    <joint name="below_ghost" type="revolute"><parent link="ghost"/><child link="c"/><origin xyz="1 1 1"/></joint>
  </robot>)");
  // The DOF list keeps document order and leaves out only the fixed joint; the unknown type and
  // the joint below the ghost both count.
  ASSERT_EQ(robot.dof_joint_names(), (std::vector<std::string>{"caps", "spin", "below_ghost"}));
  // Four values for three DOFs. The 1.0 for caps does not turn a, so a stays at (0, 1, 0) with no
  // rotation and b lands at (1, 1, 0). The pi for spin turns b about its own origin and cannot
  // move it.
  robot.compute_forward_kinematics(std::vector<double>{1.0, std::numbers::pi, 0.7, 99.0});
  EXPECT_TRUE(matrices_near(robot.link_poses[robot.link_index.at("a")].topLeftCorner<3, 3>(), Eigen::Matrix3d::Identity(), 0.0));
  EXPECT_TRUE(matrices_near(position(robot, "b"), Eigen::Vector3d(1, 1, 0), 0.0));
  // The walk never gets through ghost, so the 0.7 and the (1, 1, 1) origin have no effect on c.
  EXPECT_EQ(robot.link_poses[robot.link_index.at("c")], Eigen::Matrix4d::Identity());
  EXPECT_EQ(robot.link_poses[robot.link_index.at("lost")], Eigen::Matrix4d::Identity());
  const Eigen::Matrix3Xd J_b = robot.compute_single_link_position_jacobian_cached(robot.link_index.at("b"));
  // Column 0 belongs to caps, which is on b's path but has an unknown type; column 2 belongs to
  // below_ghost, which is off the path.
  EXPECT_TRUE(matrices_near(J_b.col(0), Eigen::Vector3d::Zero(), 0.0));
  EXPECT_TRUE(matrices_near(J_b.col(2), Eigen::Vector3d::Zero(), 0.0));
  // The Jacobian reads the cache: a b at (1, 1, 0) turning about z through (1, 1, 0).
  EXPECT_TRUE(matrices_near(J_b.col(1), Eigen::Vector3d::Zero(), 1e-15));

  // Missing values count 0; extra values are ignored.
  const std::vector<Eigen::Matrix4d> before = robot.link_poses;
  robot.compute_forward_kinematics(std::vector<double>{});
  EXPECT_TRUE(matrices_near(position(robot, "b"), Eigen::Vector3d(1, 1, 0), 0.0));
  // The first three values equal those of the later call, so only the surplus 5.0 and 6.0 could
  // make the poses differ.
  robot.compute_forward_kinematics(std::vector<double>{0.0, 0.0, 0.0, 5.0, 6.0});
  const std::vector<Eigen::Matrix4d> longer = robot.link_poses;
  robot.compute_forward_kinematics(std::vector<double>{0.0, 0.0, 0.0});
  EXPECT_EQ(robot.link_poses, longer);
}

// Guards the contract that the Jacobian depends on cached poses alone: identity poses before the
// first pass, then those of the latest pass.
TEST(Jacobian, FollowsTheCacheNotTheCallersVector) {
  RobotWrapper robot = make_robot(kChain);
  const std::size_t b = robot.link_index.at("B");
  // Before the first forward kinematics every pose is the identity.
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(0, 0, 0), 0.0));
  std::vector<double> q = {std::numbers::pi / 2};
  robot.compute_forward_kinematics(q);
  // Changes the caller's vector without a new forward pass. A Jacobian that looked at q again
  // would now return (0, 1, 0).
  q[0] = 0.0;
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(-1, 0, 0), 1e-15));

  // The in-place form writes into the caller's matrix without reallocating it.
  Eigen::Matrix3Xd J(3, 1);
  // Fills the matrix with a value that no correct entry has, so an entry the call failed to write
  // would show up in the comparison.
  J.setConstant(7.0);
  const double* data = J.data();
  robot.compute_single_link_position_jacobian_cached(b, J);
  EXPECT_EQ(J.data(), data);
  EXPECT_TRUE(matrices_near(J, Eigen::Vector3d(-1, 0, 0), 1e-15));
}

TEST(Jacobian, NameOnThePathSelectsEveryJointOfThatName) {
  // Two DOF joints named "j": one on the path of "tip", one elsewhere. Both get columns,
  // each from its own frame, as the set-of-names rule says.
  RobotWrapper robot = make_robot(R"(<robot><link name="r"/><link name="a"/><link name="tip"/>
    <joint name="j" type="revolute"><parent link="r"/><child link="tip"/><origin xyz="1 0 0"/><axis xyz="0 0 1"/></joint>
    <joint name="j" type="prismatic"><parent link="r"/><child link="a"/><axis xyz="0 1 0"/></joint>
  </robot>)");
  // With both values 0, tip sits at (1, 0, 0), exactly on the origin of the revolute joint, so
  // that joint's column is zero.
  robot.compute_forward_kinematics(std::vector<double>{0.0, 0.0});
  const Eigen::Matrix3Xd J = robot.compute_single_link_position_jacobian_cached(robot.link_index.at("tip"));
  // The second column is (0, 1, 0), the axis of the prismatic joint, even though that joint moves
  // a and not tip. Columns are chosen by joint name, so this matrix is not the plain derivative of
  // tip's position.
  EXPECT_TRUE(matrices_near(J, Eigen::Matrix<double, 3, 2>({{0, 0}, {0, 1}, {0, 0}}), 0.0));
}

TEST(ForwardKinematics, LinkWithSeveralParentsIsWrittenOncePerParent) {
  // c is the child of ja (from a) and jb (from b); jb is processed last, so its write
  // stands, and c's subtree is walked once per write, each time from c's current pose.
  RobotWrapper robot = make_robot(R"(<robot><link name="r"/><link name="a"/><link name="b"/><link name="c"/><link name="d"/>
    <joint name="ra" type="fixed"><parent link="r"/><child link="a"/><origin xyz="1 0 0"/></joint>
    <joint name="rb" type="revolute"><parent link="r"/><child link="b"/><origin xyz="0 1 0"/><axis xyz="0 0 1"/></joint>
    <joint name="ja" type="revolute"><parent link="a"/><child link="c"/><origin xyz="0 0 1"/><axis xyz="0 1 0"/></joint>
    <joint name="jb" type="revolute"><parent link="b"/><child link="c"/><origin xyz="0.5 0 2"/><axis xyz="1 0 0"/></joint>
    <joint name="cd" type="fixed"><parent link="c"/><child link="d"/><origin xyz="0 0.3 0.4"/></joint>
  </robot>)");
  std::uniform_real_distribution<double> angle(-2.0, 2.0);
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> q(3);
    for (double& v : q) v = angle(vorn::testing::rng());
    robot.compute_forward_kinematics(q);
    // Taken before the perturbed passes below, while the cache still belongs to q.
    const Eigen::Matrix3Xd J = robot.compute_single_link_position_jacobian_cached(robot.link_index.at("d"));
    const Eigen::Vector3d p = position(robot, "d");
    for (std::size_t l = 0; l < 3; ++l) {
      std::vector<double> plus = q;
      plus[l] += 1e-6;
      std::vector<double> minus = q;
      minus[l] -= 1e-6;
      robot.compute_forward_kinematics(plus);
      const Eigen::Vector3d p_plus = position(robot, "d");
      robot.compute_forward_kinematics(minus);
      const Eigen::Vector3d p_minus = position(robot, "d");
      EXPECT_TRUE(matrices_near(J.col(static_cast<Eigen::Index>(l)), (p_plus - p_minus) / 2e-6, 1e-8)) << l;
    }
    // Returning to q must reproduce d's position exactly, which shows that the perturbed passes
    // left nothing behind. It also restores the cache to q.
    robot.compute_forward_kinematics(q);
    EXPECT_TRUE(matrices_near(position(robot, "d"), p, 0.0));
  }
  // ja's column is zero: c follows jb, the joint joint_by_child records.
  const Eigen::Matrix3Xd J = robot.compute_single_link_position_jacobian_cached(robot.link_index.at("d"));
  // The path from d goes through cd, jb and rb to the root. ja moves c only in a write that jb
  // then replaces, so it has no influence on d.
  EXPECT_TRUE(matrices_near(J.col(robot.dof_index.at("ja")), Eigen::Vector3d::Zero(), 0.0));
}

TEST(ForwardKinematics, LaterWriterStandsWhenOnlyTheEarlierJointMoves) {
  // c is written by "slide" and then by "hold"; from one call to the next only slide's
  // value changes, and hold's write must still stand.
  RobotWrapper robot = make_robot(R"(<robot><link name="r"/><link name="c"/>
    <joint name="slide" type="prismatic"><parent link="r"/><child link="c"/><axis xyz="1 0 0"/></joint>
    <joint name="hold" type="fixed"><parent link="r"/><child link="c"/><origin xyz="0 2 0"/></joint>
  </robot>)");
  // At 0.5, slide alone would put c at (0.5, 0, 0). A pass that recomputed only the joint whose
  // value changed would leave it there, while the expected (0, 2, 0) needs hold's write to come
  // last again.
  for (const double q : {0.0, 0.5, -1.0}) {
    robot.compute_forward_kinematics(std::vector<double>{q});
    EXPECT_TRUE(matrices_near(position(robot, "c"), Eigen::Vector3d(0, 2, 0), 0.0)) << q;
  }
}

TEST(Kinematics, OutOfRangeLinkIsAnInternalError) {
  RobotWrapper robot = make_robot(kChain);
  robot.compute_forward_kinematics(std::vector<double>{0.0});
  // The chain has three links, so valid indices run from 0 to 2 and 3 is the first one outside.
  EXPECT_THROW(robot.link_position_cached(3), InternalError);
  EXPECT_THROW(robot.compute_single_link_position_jacobian_cached(3), InternalError);
  Eigen::Matrix3Xd J(3, 1);
  EXPECT_THROW(robot.compute_single_link_position_jacobian_cached(99, J), InternalError);
  // Two valid indices and one bad one: a single index out of range must fail the whole request.
  const std::vector<std::size_t> links = {2, 0, 7};
  EXPECT_THROW(robot.link_positions_cached(links), InternalError);
  try {
    robot.link_position_cached(3);
  } catch (const InternalError& error) {
    // The message carries both the index and the number of poses. That the call throws at all is
    // already established above; this block checks the text.
    EXPECT_STREQ(error.what(), "Index 3 out of range for link poses of size 3");
  }
  // Results come back in the order requested, not in link order: B first, then the root.
  const std::vector<std::size_t> good = {2, 0};
  const auto positions = robot.link_positions_cached(good);
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_TRUE(matrices_near(positions[0], Eigen::Vector3d(1, 0, 0), 0.0));
  EXPECT_TRUE(matrices_near(positions[1], Eigen::Vector3d(0, 0, 0), 0.0));
}

namespace literal {

// The kinematics written out literally, by names and a queue, as an independent check of
// the precomputed traversal: every product summed over k = 0..3 in order.
Eigen::Matrix4d product(const Eigen::Matrix4d& A, const Eigen::Matrix4d& B) {
  Eigen::Matrix4d out;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // The terms are added one by one from k = 0, and the zeros and one of the bottom row are
      // multiplied like any other entry. Skipping them would change the outcome for non-finite
      // input, since 0 times infinity is NaN.
      double s = A(i, 0) * B(0, j);
      s = s + A(i, 1) * B(1, j);
      s = s + A(i, 2) * B(2, j);
      s = s + A(i, 3) * B(3, j);
      out(i, j) = s;
    }
  }
  return out;
}

// Returns the identity for fixed and unknown types, whatever q is. The axis is taken as given,
// without normalising.
Eigen::Matrix4d motion(const JointSpec& joint, double q) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  const double ax = joint.axis.x(), ay = joint.axis.y(), az = joint.axis.z();
  if (joint.joint_type == "revolute" || joint.joint_type == "continuous") {
    const double s = std::sin(q), c = std::cos(q), C = 1.0 - c;
    // Keep the grouping of these products as it is: the results are compared bit for bit, and C *
    // (ax * ax) can differ from (C * ax) * ax in the last place.
    M(0, 0) = c + C * (ax * ax);
    M(0, 1) = C * ax * ay - s * az;
    M(0, 2) = C * ax * az + s * ay;
    M(1, 0) = C * ax * ay + s * az;
    M(1, 1) = c + C * (ay * ay);
    M(1, 2) = C * ay * az - s * ax;
    M(2, 0) = C * ax * az - s * ay;
    M(2, 1) = C * ay * az + s * ax;
    M(2, 2) = c + C * (az * az);
  } else if (joint.joint_type == "prismatic") {
    M(0, 3) = q * ax;
    M(1, 3) = q * ay;
    M(2, 3) = q * az;
  }
  return M;
}

// Reference model that resolves everything by name at the time of use. It holds references to the
// robot's urdf and dof_index, so the robot must outlive it, and forward must run before jacobian
// for the two sides to describe the same joint values.
struct Model {
  const UrdfRobot& urdf;
  const std::unordered_map<std::string, std::size_t>& dof_index;
  // The order here is the column order of the Jacobian.
  std::vector<JointSpec> dof_joints;
  std::unordered_map<std::string, std::size_t> link_index;
  // Joint indices per parent in document order, so among siblings with the same child the later
  // joint writes last.
  std::unordered_map<std::string, std::vector<std::size_t>> children_by_parent;
  std::unordered_map<std::string, std::string> joint_by_child;
  // Kept between forward calls and not reset, so a link the walk does not reach keeps its initial
  // identity.
  std::vector<Eigen::Matrix4d> poses;

  explicit Model(const RobotWrapper& robot)
      : urdf(robot.urdf), dof_index(robot.dof_index), dof_joints(robot.dof_joints),
        poses(robot.urdf.links.size(), Eigen::Matrix4d::Identity()) {
    // For a repeated link name the last index wins. Earlier links of that name are never written
    // and stay at identity.
    for (std::size_t i = 0; i < urdf.links.size(); ++i) link_index[urdf.links[i].name] = i;
    for (std::size_t j = 0; j < urdf.joints.size(); ++j) {
      children_by_parent[urdf.joints[j].parent].push_back(j);
      // Stores a name, not an index. When several joints share a child, the last one in document
      // order is kept.
      joint_by_child[urdf.joints[j].child] = urdf.joints[j].name;
    }
  }

  // Breadth-first walk from the root. There is no visited set: a link with two parents is written
  // and queued twice, and its subtree is walked twice. That needs a graph without cycles, or the
  // queue would never empty.
  void forward(const std::string& root, std::span<const double> qpos) {
    if (link_index.contains(root)) poses[link_index.at(root)] = Eigen::Matrix4d::Identity();
    std::deque<std::string> queue = {root};
    while (!queue.empty()) {
      const std::string name = queue.front();
      queue.pop_front();
      // A name without a link ends its branch, so joints below it are never applied.
      if (!link_index.contains(name)) continue;
      // The pose is read when the name leaves the queue, not when it was added. If a and b both
      // write c before c is first taken out, both visits to c start from b's write.
      const Eigen::Matrix4d P = poses[link_index.at(name)];
      if (!children_by_parent.contains(name)) continue;
      for (const std::size_t j : children_by_parent.at(name)) {
        const JointSpec& joint = urdf.joints[j];
        double q = 0.0;
        // A DOF index beyond the end of qpos leaves q at 0, which is how short vectors are
        // handled.
        if (joint.joint_type != "fixed" && dof_index.contains(joint.name) &&
            dof_index.at(joint.name) < qpos.size()) {
          q = qpos[dof_index.at(joint.name)];
        }
        const Eigen::Matrix4d child = product(product(P, joint.origin), motion(joint, q));
        if (link_index.contains(joint.child)) poses[link_index.at(joint.child)] = child;
        queue.push_back(joint.child);
      }
    }
  }

  // Collects the names of the joints on the path from link i to the root, then fills a column for
  // each DOF joint carrying one of those names. Other columns stay zero.
  Eigen::Matrix3Xd jacobian(std::size_t i) const {
    Eigen::Matrix3Xd J = Eigen::Matrix3Xd::Zero(3, static_cast<Eigen::Index>(dof_joints.size()));
    // Taken by index while the path below goes by name, so an earlier link with a repeated name
    // has the identity position but the same path as its namesake.
    const Eigen::Vector3d p = poses[i].block<3, 1>(0, 3);
    std::set<std::string> S;
    std::set<std::string> visited;
    std::string current = urdf.links[i].name;
    // Repeated joint names can make this climb circle even though the graph has no cycle. Say the
    // first j0 joins n3 to n4, another j0 joins n1 to n2, and jx joins n2 to n3: from n2 the name
    // j0 leads to n3, and jx leads back to n2. The visited set stops it there.
    while (visited.insert(current).second) {
      if (!joint_by_child.contains(current)) break;
      const std::string g = joint_by_child.at(current);
      S.insert(g);
      // Only the first joint with the name decides where the climb goes next, even if a later one
      // is the joint that has current as its child.
      const auto first = std::find_if(urdf.joints.begin(), urdf.joints.end(),
                                      [&](const JointSpec& joint) { return joint.name == g; });
      if (first == urdf.joints.end() || first->parent == current) break;
      current = first->parent;
    }
    for (std::size_t l = 0; l < dof_joints.size(); ++l) {
      const JointSpec& joint = dof_joints[l];
      if (!S.contains(joint.name) || !link_index.contains(joint.parent)) continue;
      // The joint frame before its own motion, rebuilt from the cached parent pose; no joint value
      // is needed here.
      const Eigen::Matrix4d T = product(poses[link_index.at(joint.parent)], joint.origin);
      Eigen::Vector3d a;
      for (int r = 0; r < 3; ++r) {
        a[r] = (T(r, 0) * joint.axis.x() + T(r, 1) * joint.axis.y()) + T(r, 2) * joint.axis.z();
      }
      const Eigen::Vector3d d(p.x() - T(0, 3), p.y() - T(1, 3), p.z() - T(2, 3));
      const auto col = static_cast<Eigen::Index>(l);
      if (joint.joint_type == "revolute" || joint.joint_type == "continuous") {
        // Cross product of the world axis a with d, the arm from the joint origin to the link: the
        // velocity of p per unit of joint rate.
        J(0, col) = a.y() * d.z() - a.z() * d.y();
        J(1, col) = a.z() * d.x() - a.x() * d.z();
        J(2, col) = a.x() * d.y() - a.y() * d.x();
      } else if (joint.joint_type == "prismatic") {
        // Sliding moves p along the axis wherever p is, so the arm d plays no part.
        J.col(col) = a;
      }
    }
    return J;
  }
};

// Same bits, or both NaN.
template <class A, class B>
::testing::AssertionResult same_bits(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return ::testing::AssertionFailure() << "shape";
  for (Eigen::Index r = 0; r < a.rows(); ++r) {
    for (Eigen::Index c = 0; c < a.cols(); ++c) {
      const double x = a(r, c), y = b(r, c);
      // NaNs match whatever their sign or payload, as those bits are not what the comparison is
      // after.
      if (std::isnan(x) && std::isnan(y)) continue;
      // Compares representations and not values, so 0.0 and -0.0 count as different although ==
      // calls them equal.
      if (std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y)) {
        return ::testing::AssertionFailure() << "entry (" << r << ", " << c << "): " << x << " vs " << y;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace literal

// Random descriptions with every irregularity the model must follow by name: repeated link
// and joint names, several joints with one child, parents and children that name no link,
// unreached links, unknown and capitalised types, non-unit axes. Names are ranked so that
// no cycle exists. Repeated joint vectors and repeated values check that nothing stale is
// reused from one forward-kinematics call to the next.
TEST(Kinematics, BitForBitLikeTheLiteralWalkOnIrregularDescriptions) {
  std::mt19937_64& gen = vorn::testing::rng();
  // "Fixed" and the empty string stand for unknown types. Revolute and prismatic appear twice,
  // which makes each twice as likely as any other entry.
  const char* types[] = {"revolute", "continuous", "prismatic", "fixed", "Fixed", "", "revolute", "prismatic"};
  for (int trial = 0; trial < 200; ++trial) {
    const int n_names = 3 + static_cast<int>(gen() % 8);
    auto name = [](int k) { return "n" + std::to_string(k); };
    std::string text = "<robot>";
    text += "<link name=\"n0\"/>";
    const int n_links = 2 + static_cast<int>(gen() % 9);
    // Draws 2 to 10 links from n1 up to n(n_names - 1) with replacement, so some names repeat and
    // others may have no link at all.
    for (int i = 0; i < n_links; ++i) text += "<link name=\"" + name(1 + static_cast<int>(gen() % (n_names - 1))) + "\"/>";
    const int n_joints = 1 + static_cast<int>(gen() % 12);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (int j = 0; j < n_joints; ++j) {
      // n_names is a parent or child that no link may carry; ranks keep the graph acyclic.
      const int child = 1 + static_cast<int>(gen() % n_names);
      // The parent's number is lower than the child's, so every joint leads upwards in rank and
      // the literal queue is sure to empty. n0 can only ever be a parent.
      const int parent = static_cast<int>(gen() % child);
      // The pool of names is smaller than a long joint list: 12 joints share 8 names, so at least
      // four are repeats.
      const std::string joint_name = "j" + std::to_string(gen() % (n_joints / 2 + 2));
      char buffer[256];
      // Seventeen significant digits are enough to carry a double through text without loss, so
      // origins and axes use the full mantissa.
      std::snprintf(buffer, sizeof buffer, "<origin xyz=\"%.17g %.17g %.17g\" rpy=\"%.17g %.17g %.17g\"/><axis xyz=\"%.17g %.17g %.17g\"/>",
                    u(gen), u(gen), u(gen), u(gen), u(gen), u(gen), u(gen), u(gen), u(gen));
      text += "<joint name=\"" + joint_name + "\" type=\"" + types[gen() % std::size(types)] + "\"><parent link=\"" +
              name(parent) + "\"/><child link=\"" + name(child) + "\"/>" + buffer + "</joint>";
    }
    text += "</robot>";
    auto urdf = UrdfRobot::from_str(text);
    ASSERT_TRUE(urdf.has_value()) << urdf.error();
    auto created = RobotWrapper::create(std::move(*urdf));
    if (!created) continue;  // every link a child: no root
    RobotWrapper& robot = *created;
    // Built before the first pass, so both sides start from identity poses and then see the same
    // sequence of calls.
    literal::Model model(robot);
    const std::size_t dof = robot.robot_dof();
    std::vector<double> q(dof);
    for (double& v : q) v = u(gen);
    for (int call = 0; call < 9; ++call) {
      // Change some values only, sometimes none, sometimes the vector's length.
      for (double& v : q) {
        // About half the values stay the same from call to call, which exercises any reuse of work
        // from the previous pass.
        if (gen() % 2 == 0) v = u(gen);
      }
      // The length changes and non-finite values go into this copy, so q keeps its size and stays
      // finite for the later calls.
      std::vector<double> given = q;
      // With 5 DOFs this leaves 2 values, and the other three must count as 0.
      if (call == 3) given.resize(dof / 2);
      if (call == 4) given.push_back(9.0);
      // Non-finite values: NaNs must reach exactly the entries the products give them.
      if (call >= 6 && dof > 0) {
        // Call 6 places one infinity, calls 7 and 8 one NaN each, at a random DOF. The sine and
        // cosine of infinity are NaN, so a rotation spreads it differently from a slide.
        given[gen() % dof] = call == 6 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      }
      robot.compute_forward_kinematics(given);
      model.forward(robot.root_link_name, given);
      for (std::size_t i = 0; i < robot.link_poses.size(); ++i) {
        // The description is printed on failure because it is random and the message is the direct
        // way to see which input broke.
        ASSERT_TRUE(literal::same_bits(robot.link_poses[i], model.poses[i])) << "pose " << i << " call " << call << "\n" << text;
        ASSERT_TRUE(literal::same_bits(robot.compute_single_link_position_jacobian_cached(i), model.jacobian(i)))
            << "Jacobian " << i << " call " << call << "\n" << text;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
