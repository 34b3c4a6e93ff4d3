// The mimic-joint adaptor: forward values, the Jacobian fold and index checks.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "kinematics_adaptor.hpp"
#include "robot_wrapper.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using vorn::testing::matrices_near;
using Idx = std::vector<std::size_t>;
using Vals = std::vector<double>;

MimicJointKinematicAdaptor make(Idx target, Idx source, Idx mimic, Idx target2source, Vals mult, Vals off) {
  return MimicJointKinematicAdaptor::from_indices(std::move(target), std::move(source), std::move(mimic),
                                                  std::move(target2source), mult, off);
}

Eigen::MatrixXd numbered(Eigen::Index rows, Eigen::Index cols) {
  Eigen::MatrixXd J(rows, cols);
  for (Eigen::Index c = 0; c < cols; ++c)
    for (Eigen::Index r = 0; r < rows; ++r) J(r, c) = 10.0 * static_cast<double>(c + 1) + static_cast<double>(r);
  return J;
}

TEST(MimicAdaptor, NoMimicJointsSelectsTargetColumns) {
  const auto adaptor = make({2, 0}, {}, {}, {}, {}, {});
  std::vector<double> q = {1.0, 2.0, 3.0};
  adaptor.forward_qpos(q);
  EXPECT_EQ(q, (Vals{1.0, 2.0, 3.0}));
  const Eigen::MatrixXd J = numbered(3, 3);
  const Eigen::MatrixXd out = adaptor.backward_jacobian(J);
  ASSERT_EQ(out.cols(), 2);
  EXPECT_TRUE(matrices_near(out.col(0), J.col(2), 0.0));
  EXPECT_TRUE(matrices_near(out.col(1), J.col(0), 0.0));
}

TEST(MimicAdaptor, ForwardValues) {
  // Joint 1 mimics 0 (x -1 + 0.5), joint 2 mimics 0 with multiplier 0 (its offset).
  const auto adaptor = make({0}, {0, 0}, {1, 2}, {0, 0}, {-1.0, 0.0}, {0.5, 0.25});
  std::vector<double> q = {0.2, 9.0, 9.0, 4.0};
  adaptor.forward_qpos(q);
  EXPECT_EQ(q[1], 0.2 * -1.0 + 0.5);
  EXPECT_DOUBLE_EQ(q[1], 0.3);
  EXPECT_EQ(q[2], 0.25);
  EXPECT_EQ(q[3], 4.0);
}

TEST(MimicAdaptor, FoldAddsMimicColumnsOntoSources) {
  // DOF 0: optimised source; DOF 1, 3: mimic 0 (x2, then x-0.5); DOF 2: held; DOF 4: mimic with multiplier 0.
  const auto adaptor = make({0}, {0, 0, 0}, {1, 3, 4}, {0, 0, 0}, {2.0, -0.5, 0.0}, {1.0, 1.0, 1.0});
  const Eigen::MatrixXd J = numbered(3, 5);
  const Eigen::MatrixXd out = adaptor.backward_jacobian(J);
  ASSERT_EQ(out.cols(), 1);
  const Eigen::VectorXd expected = ((J.col(0) + 2.0 * J.col(1)) + (-0.5) * J.col(3)) + 0.0 * J.col(4);
  EXPECT_TRUE(matrices_near(out.col(0), expected, 0.0));

  // Other row counts fold the same way.
  const Eigen::MatrixXd J5 = numbered(5, 5);
  const Eigen::MatrixXd out5 = adaptor.backward_jacobian(J5);
  EXPECT_EQ(out5.rows(), 5);
  EXPECT_TRUE(matrices_near(out5.col(0), ((J5.col(0) + 2.0 * J5.col(1)) + (-0.5) * J5.col(3)), 0.0));

  // The fixed-size overload gives the same.
  Eigen::Matrix3Xd out3;
  adaptor.backward_jacobian(Eigen::Matrix3Xd(J), out3);
  EXPECT_TRUE(matrices_near(out3, out, 0.0));
}

TEST(MimicAdaptor, OptimisedMimicJointGetsNoOwnColumn) {
  // Every movable joint optimised: DOF 1 is in the target list and a mimic of DOF 0.
  const auto adaptor = make({0, 1, 2}, {0}, {1}, {0}, {3.0}, {0.0});
  const Eigen::MatrixXd J = numbered(3, 3);
  const Eigen::MatrixXd out = adaptor.backward_jacobian(J);
  EXPECT_TRUE(matrices_near(out.col(0), J.col(0) + 3.0 * J.col(1), 0.0));
  EXPECT_TRUE(matrices_near(out.col(1), Eigen::Vector3d::Zero(), 0.0));
  EXPECT_TRUE(matrices_near(out.col(2), J.col(2), 0.0));
}

TEST(MimicAdaptor, ChainedMimicOrder) {
  // A (DOF 1) mimics S (DOF 0); B (DOF 2) mimics A. All three optimised.
  // Listed A then B: B sees A's new value.
  const auto a_first = make({0, 1, 2}, {0, 1}, {1, 2}, {0, 1}, {2.0, 3.0}, {0.1, 0.2});
  std::vector<double> q = {1.0, 5.0, 7.0};
  a_first.forward_qpos(q);
  EXPECT_EQ(q[1], 1.0 * 2.0 + 0.1);
  EXPECT_EQ(q[2], (1.0 * 2.0 + 0.1) * 3.0 + 0.2);
  // Listed B then A: B sees A's value on entry.
  const auto b_first = make({0, 1, 2}, {1, 0}, {2, 1}, {1, 0}, {3.0, 2.0}, {0.2, 0.1});
  q = {1.0, 5.0, 7.0};
  b_first.forward_qpos(q);
  EXPECT_EQ(q[2], 5.0 * 3.0 + 0.2);
  EXPECT_EQ(q[1], 1.0 * 2.0 + 0.1);

  // The fold uses J's columns: B's column goes onto A's (own column zero, A is a mimic),
  // A's onto S's.
  const Eigen::MatrixXd J = numbered(3, 3);
  const Eigen::MatrixXd out = a_first.backward_jacobian(J);
  EXPECT_TRUE(matrices_near(out.col(0), J.col(0) + 2.0 * J.col(1), 0.0));
  EXPECT_TRUE(matrices_near(out.col(1), Eigen::Vector3d::Zero() + 3.0 * J.col(2), 0.0));
  EXPECT_TRUE(matrices_near(out.col(2), Eigen::Vector3d::Zero(), 0.0));
}

TEST(MimicAdaptor, CloneGivesSameResults) {
  const auto adaptor = make({0, 2}, {0}, {1}, {0}, {-1.5}, {0.3});
  const MimicJointKinematicAdaptor copy = adaptor.clone();
  EXPECT_EQ(copy.idx_pin2target(), adaptor.idx_pin2target());
  EXPECT_EQ(copy.idx_pin2source(), adaptor.idx_pin2source());
  EXPECT_EQ(copy.idx_pin2mimic(), adaptor.idx_pin2mimic());
  EXPECT_EQ(copy.idx_target2source(), adaptor.idx_target2source());
  EXPECT_EQ(copy.multipliers(), adaptor.multipliers());
  EXPECT_EQ(copy.offsets(), adaptor.offsets());
  std::vector<double> q1 = {0.4, 0.0, 1.0};
  std::vector<double> q2 = q1;
  adaptor.forward_qpos(q1);
  copy.forward_qpos(q2);
  EXPECT_EQ(q1, q2);
  const Eigen::MatrixXd J = numbered(3, 3);
  EXPECT_TRUE(matrices_near(copy.backward_jacobian(J), adaptor.backward_jacobian(J), 0.0));
}

TEST(MimicAdaptor, ChainRuleAgainstFiniteDifferences) {
  // A finger whose distal joint follows the proximal one: the folded Jacobian is the
  // derivative of the tip position with respect to the optimised joints.
  auto urdf = UrdfRobot::from_str(R"(<robot><link name="palm"/><link name="p"/><link name="d"/><link name="tip"/>
    <joint name="prox" type="revolute"><parent link="palm"/><child link="p"/><axis xyz="0 1 0"/></joint>
    <joint name="dist" type="revolute"><parent link="p"/><child link="d"/><origin xyz="0 0 0.05"/><axis xyz="0 1 0"/>
      <mimic joint="prox" multiplier="0.8" offset="0.1"/></joint>
    <joint name="spread" type="revolute"><parent link="palm"/><child link="x"/><axis xyz="1 0 0"/></joint>
    <joint name="tip_j" type="fixed"><parent link="d"/><child link="tip"/><origin xyz="0.01 0 0.03"/></joint>
  </robot>)");
  ASSERT_TRUE(urdf.has_value());
  auto robot = RobotWrapper::create(std::move(*urdf));
  ASSERT_TRUE(robot.has_value());
  const std::size_t prox = robot->dof_index.at("prox");
  const std::size_t dist = robot->dof_index.at("dist");
  const std::size_t spread = robot->dof_index.at("spread");
  const double mult[] = {0.8};
  const double off[] = {0.1};
  const auto adaptor = MimicJointKinematicAdaptor::from_indices({prox, spread}, {prox}, {dist}, {0}, mult, off);
  const std::size_t tip = robot->link_index.at("tip");
  auto tip_at = [&](double a, double b) {
    std::vector<double> q(3, 0.0);
    q[prox] = a;
    q[spread] = b;
    adaptor.forward_qpos(q);
    robot->compute_forward_kinematics(q);
    return robot->link_position_cached(tip);
  };
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  for (int trial = 0; trial < 10; ++trial) {
    const double a = angle(vorn::testing::rng());
    const double b = angle(vorn::testing::rng());
    tip_at(a, b);
    Eigen::Matrix3Xd folded;
    adaptor.backward_jacobian(robot->compute_single_link_position_jacobian_cached(tip), folded);
    Eigen::Matrix<double, 3, 2> fd;
    fd.col(0) = (tip_at(a + 1e-6, b) - tip_at(a - 1e-6, b)) / 2e-6;
    fd.col(1) = (tip_at(a, b + 1e-6) - tip_at(a, b - 1e-6)) / 2e-6;
    EXPECT_TRUE(matrices_near(folded, fd, 1e-8));
  }
}

TEST(MimicAdaptor, IndexErrorsAreInternalErrors) {
  std::vector<double> q = {0.0, 0.0};
  const Eigen::MatrixXd J = numbered(3, 2);
  // forward_qpos: missing source, multiplier, offset; indices past qpos.
  EXPECT_THROW(make({0}, {}, {1}, {0}, {1.0}, {0.0}).forward_qpos(q), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {0}, {}, {0.0}).forward_qpos(q), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {0}, {1.0}, {}).forward_qpos(q), InternalError);
  EXPECT_THROW(make({0}, {5}, {1}, {0}, {1.0}, {0.0}).forward_qpos(q), InternalError);
  EXPECT_THROW(make({0}, {0}, {2}, {0}, {1.0}, {0.0}).forward_qpos(q), InternalError);
  // backward_jacobian: target or mimic past J's columns, no target position or
  // multiplier, target position past t.
  EXPECT_THROW(make({2}, {}, {}, {}, {}, {}).backward_jacobian(J), InternalError);
  EXPECT_THROW(make({0}, {0}, {2}, {0}, {1.0}, {0.0}).backward_jacobian(J), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {}, {1.0}, {0.0}).backward_jacobian(J), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {0}, {}, {0.0}).backward_jacobian(J), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {1}, {1.0}, {0.0}).backward_jacobian(J), InternalError);
  // No optimised joint at all: the mimic entry's source position is still past t.
  EXPECT_THROW(make({}, {0}, {1}, {0}, {1.0}, {0.0}).backward_jacobian(J), InternalError);
  Eigen::Matrix3Xd out;
  EXPECT_THROW(make({}, {0}, {1}, {0}, {1.0}, {0.0}).backward_jacobian(Eigen::Matrix3Xd(J), out), InternalError);
  EXPECT_THROW(make({0}, {0}, {1}, {1}, {1.0}, {0.0}).backward_jacobian(Eigen::Matrix3Xd(J), out), InternalError);
  try {
    make({0}, {0}, {7}, {0}, {1.0}, {0.0}).forward_qpos(q);
    FAIL();
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "Index 7 out of range for joint vector of size 2");
  }
  // The same lists work when the indices fit.
  EXPECT_NO_THROW(make({0}, {0}, {1}, {0}, {1.0}, {0.0}).backward_jacobian(J));
}

}  // namespace
}  // namespace vorn
