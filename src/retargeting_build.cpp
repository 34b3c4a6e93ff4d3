// Building a retargeter: the robot description search, the dummy free joints and the
// assembly of model, optimizer, mimic adaptor, limits and filter.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dexpilot_optimizer.hpp"
#include "dummy_joints.hpp"
#include "internal_error.hpp"
#include "kinematics_adaptor.hpp"
#include "path_text.hpp"
#include "position_optimizer.hpp"
#include "retargeting_config.hpp"
#include "robot_wrapper.hpp"
#include "vector_optimizer.hpp"

namespace vorn {
namespace {

// Turns a configuration into a ready SeqRetargeting. build() validates the record, finds the
// description file, can put six dummy joints above the root, makes the model and moves it into the
// optimizer that the type selects. Mimic wiring, joint limits and the filter follow, and the
// optimizer is handed over last. The first step that fails ends the build with its message, while
// broken internal assumptions go through VORN_CHECK and checked_at. The order is binding: the
// description is edited before the model takes it, and mimic data and limits are copied out before
// the optimizer takes the model.
constexpr const char* kHandsSubdirectory = "assets/robots/hands";
// Half-width of the range given to optimized joints when has_joint_limits is off. The model uses
// the same -10000 to 10000 for joints without a limit and for mimic joints.
constexpr double kWideLimit = 10000.0;
constexpr double kTranslationLimit = 5.0;
constexpr double kRotationLimit = 6.283185307179586;  // 2 pi

// Anything stat() reports on after following links; every error counts as absent. A NUL
// byte names no entry: stat would see only the text before it.
bool entry_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Doubles the buffer while getcwd reports ERANGE, from 4096 up to 2^25 bytes: the size test comes
// before the doubling, so 2^24 still grows once. Any other error gives nothing, and the caller
// then skips this candidate.
std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() > (std::size_t{1} << 24)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// The identity origin makes both links coincide when the joint value is zero, so the robot keeps
// its place. The limit must be set and mimic left empty, because the model otherwise replaces the
// range by its wide default.
JointSpec dummy_joint(std::string_view name, const char* type, std::string_view parent_link,
                      std::string child_link, const Eigen::Vector3d& axis, double limit) {
  JointSpec joint;
  joint.name = name;
  joint.joint_type = type;
  joint.parent = parent_link;
  joint.child = std::move(child_link);
  joint.origin = Eigen::Matrix4d::Identity();
  joint.axis = axis;
  JointLimitSpec spec;
  spec.lower = -limit;
  spec.upper = limit;
  spec.effort = 10.0;
  spec.velocity = 3.14;
  joint.limit = spec;
  joint.mimic = std::nullopt;
  return joint;
}

// Entry i is the parent link of dummy joint i, so the order must match kDummyJointNames. The first
// entry becomes the new root.
constexpr std::array<std::string_view, 6> kDummyLinkNames = {
    "dummy_x_translation_link", "dummy_y_translation_link", "dummy_z_translation_link",
    "dummy_x_rotation_link",    "dummy_y_rotation_link",    "dummy_z_rotation_link"};

// Position of the first entry equal to `name`; nothing when there is none.
std::optional<std::size_t> first_index(const std::vector<std::string>& list,
                                       const std::string& name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// An absolute path is tested as it stands and never searched for. With urdf_dir /a/b and urdf_path
// h.urdf the candidates are /a/b/h.urdf, then assets/robots/hands/h.urdf below /a/b, /a and /,
// then h.urdf in the working directory; the first that exists wins.
Result<std::string> RetargetingConfig::resolve_urdf_path() const {
  if (is_absolute_path(urdf_path)) {
    if (entry_exists(urdf_path)) return urdf_path;
    return fail(str_cat("URDF path ", urdf_path, " does not exist"));
  }
  std::vector<std::string> tried;
  // Records the candidate before reporting on it, so tried.back() is the hit on success and the
  // error message can list the misses in search order.
  auto try_candidate = [&](std::string candidate) -> bool {
    const bool found = entry_exists(candidate);
    tried.push_back(std::move(candidate));
    return found;
  };
  if (try_candidate(join_path(urdf_dir, urdf_path))) return tried.back();
  // Starts at urdf_dir itself and climbs until a directory has no parent, which ends the loop at
  // the root.
  std::optional<std::string> ancestor = urdf_dir;
  while (ancestor.has_value()) {
    const std::string hands = join_path(*ancestor, kHandsSubdirectory);
    if (try_candidate(join_path(hands, urdf_path))) return tried.back();
    ancestor = parent_path(*ancestor);
  }
  if (std::optional<std::string> cwd = working_directory()) {
    if (try_candidate(join_path(*cwd, urdf_path))) return tried.back();
  }
  std::string list;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) list += ", ";
    list += tried[i];
  }
  return fail(str_cat("URDF path ", urdf_path, " does not exist (tried ", list, ")"));
}

void add_dummy_free_joints(UrdfRobot& robot) {
  std::optional<std::string_view> root_view = robot.root_link();
  if (!root_view.has_value()) return;
  std::string root(*root_view);  // the view dies with the link list we replace

  // A chain from the first dummy link down to the old root: x, y, z translation, then
  // x, y, z rotation, each joint leading from its own link to the next.
  std::vector<LinkSpec> links;
  links.reserve(robot.links.size() + kDummyLinkNames.size());
  std::vector<JointSpec> joints;
  joints.reserve(robot.joints.size() + kDummyJointNames.size());
  for (std::size_t i = 0; i < kDummyJointNames.size(); ++i) {
    const bool translation = i < 3;
    const std::string_view link = checked_at(kDummyLinkNames, i, "dummy links");
    // Only the last pass (i = 5) takes the old root, so moving from it inside the loop happens
    // once. For i = 2 the child is dummy_x_rotation_link, which joins the translations to the
    // rotations.
    std::string child = i + 1 < kDummyLinkNames.size()
                            ? std::string(checked_at(kDummyLinkNames, i + 1, "dummy links"))
                            : std::move(root);
    links.push_back(LinkSpec{std::string(link)});
    // The axis repeats after three joints: i = 1 and i = 4 both use y, first to slide and then to
    // turn.
    joints.push_back(dummy_joint(checked_at(kDummyJointNames, i, "dummy joints"),
                                 translation ? "prismatic" : "revolute", link, std::move(child),
                                 Eigen::Vector3d::Unit(static_cast<Eigen::Index>(i % 3)),
                                 translation ? kTranslationLimit : kRotationLimit));
  }
  // The old entries follow the dummies in their former order, each six places later. Joints name
  // their links by text, so no parent or child needs changing except through the new chain.
  for (LinkSpec& link : robot.links) links.push_back(std::move(link));
  for (JointSpec& joint : robot.joints) joints.push_back(std::move(joint));
  robot.links = std::move(links);
  robot.joints = std::move(joints);
  robot.link_map.clear();
  robot.joint_map.clear();
  robot.rebuild_maps();
}

Result<SeqRetargeting> RetargetingConfig::build(RetargetingConfig config) {
  Status valid = config.validate();
  if (!valid.has_value()) return fail(valid.error());

  Result<std::string> path = config.resolve_urdf_path();
  if (!path.has_value()) return fail(path.error());

  Result<UrdfRobot> description = UrdfRobot::from_file(*path);
  if (!description.has_value()) return fail(description.error());

  // Has to come before the model is created, since that consumes the description. An explicit
  // target list gets the dummy names in front, or they would not be optimized; without a list, the
  // default below picks them up from the model.
  if (config.add_dummy_free_joint) {
    add_dummy_free_joints(*description);
    if (config.target_joint_names.has_value()) {
      std::vector<std::string> names(kDummyJointNames.begin(), kDummyJointNames.end());
      for (std::string& name : *config.target_joint_names) names.push_back(std::move(name));
      config.target_joint_names = std::move(names);
    }
  }

  Result<RobotWrapper> robot = RobotWrapper::create(std::move(*description));
  if (!robot.has_value()) return fail(robot.error());

  // No list means all DOF joints in model order. A list that is present but empty is kept as it
  // is.
  std::vector<std::string> target_joint_names = config.target_joint_names.has_value()
                                                    ? std::move(*config.target_joint_names)
                                                    : robot->dof_joint_names();
  const MimicJointInfo mimic = robot->urdf.parse_mimic_joints();
  // The optimizer takes the model; the limits are read from the same model afterwards.
  const std::vector<JointLimit> model_limits = robot->joint_limits;

  std::unique_ptr<Optimizer> optimizer;
  // The chosen case moves the model out, so nothing after the switch may read `robot`; later steps
  // use `mimic`, `model_limits` and the optimizer.
  switch (config.type) {
    case RetargetingType::Vector:
      // validate() has made sure that the lists the method needs are present.
      optimizer = std::make_unique<VectorOptimizer>(
          std::move(*robot), target_joint_names, config.target_origin_link_names.value(),
          config.target_task_link_names.value(), config.target_link_human_indices.value(),
          config.huber_delta, config.normal_delta, config.scaling_factor);
      break;
    case RetargetingType::Position:
      optimizer = std::make_unique<PositionOptimizer>(
          std::move(*robot), target_joint_names, config.target_link_names.value(),
          config.target_link_human_indices.value(), config.huber_delta, config.normal_delta);
      break;
    case RetargetingType::DexPilot: {
      // Human indices are optional for this method, and their absence is passed on. The span
      // borrows the list inside `config`, which must stay unchanged while the constructor runs.
      std::optional<std::span<const std::uint64_t>> indices;
      if (config.target_link_human_indices.has_value()) indices = *config.target_link_human_indices;
      // The smooth-L1 threshold is fixed for this method; huber_delta is not used.
      optimizer = std::make_unique<DexPilotOptimizer>(
          std::move(*robot), target_joint_names, config.finger_tip_link_names.value(),
          config.wrist_link_name.value(), indices, 0.03, config.normal_delta, config.project_dist,
          config.escape_dist, 1e-4, 0.03, config.scaling_factor);
      break;
    }
  }
  // validate() already raises for a type outside the three; this guards the dereferences below if
  // a type is ever added there but not in the switch.
  VORN_CHECK(optimizer != nullptr, "No optimizer for retargeting type ",
             static_cast<int>(static_cast<RetargetingType::Value>(config.type)));

  if (mimic.has_mimic && !config.ignore_mimic_joint) {
    const std::vector<std::string> dof = optimizer->dof_joint_names();
    // With DOF joints a, b, c, targets c, a and b following a, the lists become pin2target {2, 0},
    // pin2source {0}, pin2mimic {1} and target2source {1}.
    std::vector<std::size_t> idx_pin2target;
    idx_pin2target.reserve(target_joint_names.size());
    for (const std::string& name : target_joint_names) {
      std::optional<std::size_t> index = first_index(dof, name);
      VORN_CHECK(index.has_value(), "Joint ", name, " not found in robot");
      idx_pin2target.push_back(*index);
    }
    std::vector<std::size_t> idx_pin2source;
    for (const std::string& name : mimic.source_names) {
      std::optional<std::size_t> index = first_index(dof, name);
      if (!index.has_value()) return fail(str_cat("Source joint ", name, " not found"));
      idx_pin2source.push_back(*index);
    }
    std::vector<std::size_t> idx_pin2mimic;
    for (const std::string& name : mimic.mimic_names) {
      std::optional<std::size_t> index = first_index(dof, name);
      if (!index.has_value()) return fail(str_cat("Mimic joint ", name, " not found"));
      idx_pin2mimic.push_back(*index);
    }
    std::vector<std::size_t> idx_target2source;
    // A source joint must be a target too: a target list that leaves it out fails here even though
    // the model has the joint.
    for (const std::string& name : mimic.source_names) {
      std::optional<std::size_t> index = first_index(target_joint_names, name);
      if (!index.has_value()) return fail(str_cat("Source joint ", name, " not in target joints"));
      idx_target2source.push_back(*index);
    }
    optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices(
        std::move(idx_pin2target), std::move(idx_pin2source), std::move(idx_pin2mimic),
        std::move(idx_target2source), mimic.multipliers, mimic.offsets));
  }

  // One limit for each optimized joint, in the optimizer's order: if idx_pin2target() gives {2,
  // 0}, the limits are those of DOF joints 2 and 0. Both ways ask the optimizer for its size, so
  // this stays after set_adaptor.
  std::vector<JointLimit> limits;
  if (config.has_joint_limits) {
    for (std::size_t index : optimizer->idx_pin2target()) {
      limits.push_back(checked_at(model_limits, index, "joint limits"));
    }
  } else {
    limits.assign(optimizer->opt_dof(), JointLimit(-kWideLimit, kWideLimit));
  }
  optimizer->set_joint_limit(limits);

  // Both ends of 0 to 1 still give a filter; a value outside, such as -1, builds the retargeter
  // without one and is no error.
  std::optional<LPFilter> filter;
  // Written so that NaN gives no filter.
  if (config.low_pass_alpha >= 0.0 && config.low_pass_alpha <= 1.0) {
    LPFilter lp;
    lp.alpha = config.low_pass_alpha;
    lp.y = std::nullopt;
    lp.is_init = false;
    filter = std::move(lp);
  }
  return SeqRetargeting(std::move(optimizer), config.has_joint_limits, std::move(filter),
                        std::move(limits));
}

}  // namespace vorn
