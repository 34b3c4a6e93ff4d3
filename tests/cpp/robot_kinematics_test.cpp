// Forward kinematics and link-position Jacobians.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal_error.hpp"
#include "robot_wrapper.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using vorn::testing::matrices_near;

RobotWrapper make_robot(std::string_view urdf_text) {
  auto urdf = UrdfRobot::from_str(urdf_text);
  EXPECT_TRUE(urdf.has_value()) << urdf.error();
  auto robot = RobotWrapper::create(std::move(*urdf));
  EXPECT_TRUE(robot.has_value()) << robot.error();
  return std::move(*robot);
}

constexpr std::string_view kChain = R"(<robot name="chain">
  <link name="root"/><link name="A"/><link name="B"/>
  <joint name="j1" type="revolute"><parent link="root"/><child link="A"/><axis xyz="0 0 1"/></joint>
  <joint name="j2" type="fixed"><parent link="A"/><child link="B"/><origin xyz="1 0 0"/></joint>
</robot>)";

TEST(ForwardKinematics, RevoluteThenFixedChain) {
  RobotWrapper robot = make_robot(kChain);
  ASSERT_EQ(robot.robot_dof(), 1u);
  const std::size_t a = robot.link_index.at("A");
  const std::size_t b = robot.link_index.at("B");
  const std::size_t root = robot.link_index.at("root");

  const std::vector<double> zero = {0.0};
  robot.compute_forward_kinematics(zero);
  EXPECT_TRUE(matrices_near(robot.link_position_cached(b), Eigen::Vector3d(1, 0, 0), 0.0));
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(0, 1, 0), 0.0));

  const std::vector<double> quarter = {std::numbers::pi / 2};
  robot.compute_forward_kinematics(quarter);
  EXPECT_TRUE(matrices_near(robot.link_position_cached(b), Eigen::Vector3d(0, 1, 0), 1e-15));
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(b), Eigen::Vector3d(-1, 0, 0), 1e-15));
  EXPECT_TRUE(matrices_near(robot.compute_single_link_position_jacobian_cached(root), Eigen::Vector3d(0, 0, 0), 0.0));
  EXPECT_TRUE(matrices_near(robot.link_position_cached(a), Eigen::Vector3d(0, 0, 0), 0.0));
}

}  // namespace
}  // namespace vorn
