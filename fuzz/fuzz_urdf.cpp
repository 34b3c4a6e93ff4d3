// Fuzz target: robot description text in, robot or message out; then the model build and
// one forward-kinematics pass (with Jacobians) on whatever was read.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "retargeting_config.hpp"
#include "robot_wrapper.hpp"
#include "urdf.hpp"

namespace {

using vorn::fuzz::has_shape;
using vorn::fuzz::require;
using vorn::fuzz::starts_with_any;

// Takes a robot description through reading, model build and kinematics, and checks that results
// agree with each other instead of with known answers. Text the reader refuses must give one of
// its listed messages. An accepted robot is checked as read and again with dummy free joints, and
// each version that can be modelled goes to exercise_model. That puts the model through a history
// of joint vectors, and compare_with_fresh sets the poses against a new model built from a copy,
// which must be taken before the robot is moved away.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kJointValues[] = {0.0, 0.5, -1.25, 3.14159, 1e-300, -1e300, kInf, kNan, 10000.0};

void check_reader_message(const std::string& message) {
  const bool known = starts_with_any(message, {"XML parse error: "}) ||
                     message == "No <robot> element found" || message == "Link missing name" ||
                     message == "Joint missing name" ||
                     has_shape(message, "Joint ", " missing parent link") ||
                     has_shape(message, "Joint ", " missing child link");
  require(known, "unexpected reader message", message);
}

void check_robot(const vorn::UrdfRobot& robot) {
  for (const auto& [name, index] : robot.link_map) {
    // The bound comes first so that && guards the array access. The check runs from map to list
    // and not back, so it demands nothing of links with repeated names.
    require(index < robot.links.size() && robot.links[index].name == name, "link_map entry");
  }
  for (const auto& [name, index] : robot.joint_map) {
    require(index < robot.joints.size() && robot.joints[index].name == name, "joint_map entry");
  }
  const vorn::MimicJointInfo mimic = robot.parse_mimic_joints();
  const std::size_t n = mimic.mimic_names.size();
  require(mimic.source_names.size() == n && mimic.multipliers.size() == n && mimic.offsets.size() == n,
          "mimic lists of equal length");
  require(mimic.has_mimic == (n > 0), "has_mimic");
  // Having no root link is an accepted outcome; only a root that is reported must appear among the
  // links.
  if (const auto root = robot.root_link()) {
    bool listed = false;
    for (const auto& link : robot.links) listed = listed || link.name == *root;
    require(listed, "root link is a link");
  }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Poses after a history of forward-kinematics calls must equal a fresh model's poses for
// the last joint vector: whatever the kinematics cache, it must not show.
void compare_with_fresh(const vorn::RobotWrapper& model, const vorn::UrdfRobot& copy,
                        std::span<const double> qpos) {
  auto fresh = vorn::RobotWrapper::create(copy);
  require(fresh.has_value(), "a copy models as the original did");
  fresh->compute_forward_kinematics(qpos);
  require(fresh->link_poses.size() == model.link_poses.size(), "pose count");
  for (std::size_t i = 0; i < model.link_poses.size(); ++i) {
    // A pose is compared as the 16 doubles of a 4 x 4 matrix, so even a zero of the other sign
    // counts as a difference.
    for (Eigen::Index k = 0; k < 16; ++k) {
      require(same_bits(model.link_poses[i].data()[k], fresh->link_poses[i].data()[k]),
              "cached poses equal a fresh computation", model.urdf.links[i].name);
    }
  }
}

void exercise_model(vorn::RobotWrapper& model, std::size_t salt, const vorn::UrdfRobot& copy) {
  require(model.joint_limits.size() == model.dof_joints.size(), "one limit per dof joint");
  require(model.link_poses.size() == model.urdf.links.size(), "one pose per link");
  require(model.dof_joint_names().size() == model.robot_dof(), "dof names");

  std::vector<double> qpos(model.robot_dof());
  for (std::size_t i = 0; i < qpos.size(); ++i) {
    // The salt, which is the input size, rotates the table so that the extreme values reach
    // different joints: with salt 7, joint 0 gets kNan, joint 1 gets 10000.0 and joint 2 wraps
    // round to 0.0.
    qpos[i] = kJointValues[(i + salt) % std::size(kJointValues)];
  }
  const std::size_t n_links = std::min<std::size_t>(model.urdf.links.size(), 32);
  Eigen::Matrix3Xd J_link(3, static_cast<Eigen::Index>(model.robot_dof()));
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0) {
      model.compute_forward_kinematics({});  // every joint at 0
    } else {
      model.compute_forward_kinematics(qpos);
    }
    for (std::size_t link = 0; link < n_links; ++link) {
      (void)model.link_position_cached(link);
      // This call is given no joint vector, so it works from the state left by the last
      // compute_forward_kinematics. J_link is reused from link to link: a column left unwritten
      // would keep old numbers and differ from the returned matrix.
      model.compute_single_link_position_jacobian_cached(link, J_link);
      const Eigen::Matrix3Xd J_copy = model.compute_single_link_position_jacobian_cached(link);
      require(J_copy.cols() == J_link.cols(), "jacobian width");
      for (Eigen::Index k = 0; k < J_copy.size(); ++k) {
        const double a = J_copy.data()[k];
        const double b = J_link.data()[k];
        // Looser than same_bits: zeros of either sign are equal, and so are NaNs with different
        // bits.
        require(a == b || (std::isnan(a) && std::isnan(b)), "both jacobian forms agree");
      }
    }
  }
  // Change one joint at a time, then go back: every partial update must be exact.
  for (std::size_t i = 0; i < qpos.size() && i < 8; ++i) {
    // A shift of 3 in a table of 9 distinct values picks a different value each time: a joint at
    // index 7, kNan, moves to index 1, which is 0.5.
    qpos[i] = kJointValues[(i + salt + 3) % std::size(kJointValues)];
    model.compute_forward_kinematics(qpos);
  }
  compare_with_fresh(model, copy, qpos);
  model.compute_forward_kinematics({});
  compare_with_fresh(model, copy, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto robot = vorn::UrdfRobot::from_str(text);
  if (!robot) {
    check_reader_message(robot.error());
    return 0;
  }
  check_robot(*robot);

  vorn::UrdfRobot with_dummies = *robot;
  vorn::add_dummy_free_joints(with_dummies);
  check_robot(with_dummies);

  for (vorn::UrdfRobot* candidate : {&*robot, &with_dummies}) {
    const vorn::UrdfRobot copy = *candidate;
    // Each robot is moved from here, so neither may be read after its turn; the later comparisons
    // use the copy.
    auto model = vorn::RobotWrapper::create(std::move(*candidate));
    if (!model) {
      require(!model.error().empty(), "model message not empty");
      // A refused model is an allowed outcome, and the other candidate still gets its turn.
      continue;
    }
    exercise_model(*model, size, copy);
  }
  return 0;
}
