// Forward kinematics and link Jacobians on a generated 20-DOF five-finger hand.
#include <array>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_hands.hpp"
#include "robot_wrapper.hpp"

namespace {

// A failure to parse the description or to build the robot prints the reason and aborts, so no
// benchmark can run on a hand that was not built.
vorn::RobotWrapper make_hand() {
  auto urdf = vorn::UrdfRobot::from_str(vorn::bench::five_finger_hand_urdf());
  if (!urdf) {
    std::cerr << urdf.error() << "\n";
    std::abort();
  }
  auto robot = vorn::RobotWrapper::create(std::move(*urdf));
  if (!robot) {
    std::cerr << robot.error() << "\n";
    std::abort();
  }
  return std::move(*robot);
}

// The angles cycle through seven values from -0.1 to 0.2: joint 0 gets -0.1, joint 6 gets 0.2 and
// joint 7 starts again at -0.1. All lie inside the generated limits of -1 to 1.6.
std::vector<double> joint_vector(std::size_t dof) {
  std::vector<double> q(dof);
  for (std::size_t i = 0; i < dof; ++i) q[i] = 0.05 * static_cast<double>(i % 7) - 0.1;
  return q;
}

void BM_ForwardKinematics(benchmark::State& state) {
  vorn::RobotWrapper robot = make_hand();
  std::vector<double> q = joint_vector(robot.robot_dof());
  for (auto _ : state) {
    q[0] += 1e-9;  // a new trial vector each time, as in an optimiser
    robot.compute_forward_kinematics(q);
    // The escaped pointer and the clobber together make the compiler treat the poses as read, so
    // it cannot drop the work that writes them.
    benchmark::DoNotOptimize(robot.link_poses.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ForwardKinematics);

void BM_ForwardKinematicsAndSixJacobians(benchmark::State& state) {
  vorn::RobotWrapper robot = make_hand();
  std::vector<double> q = joint_vector(robot.robot_dof());
  const std::array<std::size_t, 6> links = {robot.link_index.at("palm"),      robot.link_index.at("thumb_tip"),
                                            robot.link_index.at("index_tip"), robot.link_index.at("middle_tip"),
                                            robot.link_index.at("ring_tip"),  robot.link_index.at("pinky_tip")};
  std::array<Eigen::Matrix3Xd, 6> J;
  // Sized once here, with a column per joint, so that this allocation stays outside the timed
  // loop.
  for (auto& matrix : J) matrix.resize(3, static_cast<Eigen::Index>(robot.robot_dof()));
  for (auto _ : state) {
    q[0] += 1e-9;
    robot.compute_forward_kinematics(q);
    for (std::size_t k = 0; k < links.size(); ++k) {
      // The call takes no joint vector, so the configuration can only come from the state the
      // kinematics call left in the robot; that call must run first.
      robot.compute_single_link_position_jacobian_cached(links[k], J[k]);
      benchmark::DoNotOptimize(J[k].data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ForwardKinematicsAndSixJacobians);

void BM_SixJacobians(benchmark::State& state) {
  vorn::RobotWrapper robot = make_hand();
  // The kinematics runs once, before the loop, so only the six Jacobians are timed, all at one
  // fixed configuration.
  robot.compute_forward_kinematics(joint_vector(robot.robot_dof()));
  const std::array<std::size_t, 6> links = {robot.link_index.at("palm"),      robot.link_index.at("thumb_tip"),
                                            robot.link_index.at("index_tip"), robot.link_index.at("middle_tip"),
                                            robot.link_index.at("ring_tip"),  robot.link_index.at("pinky_tip")};
  Eigen::Matrix3Xd J(3, static_cast<Eigen::Index>(robot.robot_dof()));
  for (auto _ : state) {
    for (const std::size_t link : links) {
      robot.compute_single_link_position_jacobian_cached(link, J);
      // All links share one matrix, so each result is marked as used before the next link
      // overwrites it.
      benchmark::DoNotOptimize(J.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SixJacobians);

}  // namespace

BENCHMARK_MAIN();
