// Building a retargeter: the robot description search, the dummy free joints and the
// assembly of model, optimizer, mimic adaptor, limits and filter.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dexpilot_optimizer.hpp"
#include "internal_error.hpp"
#include "kinematics_adaptor.hpp"
#include "position_optimizer.hpp"
#include "retargeting_config.hpp"
#include "robot_wrapper.hpp"
#include "vector_optimizer.hpp"

namespace vorn {
namespace {

constexpr const char* kHandsSubdirectory = "assets/robots/hands";
constexpr double kWideLimit = 10000.0;
constexpr double kTranslationLimit = 5.0;
constexpr double kRotationLimit = 6.283185307179586;  // 2 pi

// Plain string rules, not std::filesystem's: they differ for "", "/", "." and trailing
// separators, and the candidate texts appear in messages.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string join(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

// The path with its last component removed; nothing for the empty path and the root.
std::optional<std::string> parent(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // only separators: the root
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  std::size_t parent_end = slash;
  while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return std::string("/");
  return std::string(path.substr(0, parent_end));
}

// Anything stat() reports on after following links; every error counts as absent. A NUL
// byte names no entry: stat would see only the text before it.
bool entry_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() > (std::size_t{1} << 24)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

JointSpec dummy_joint(const char* name, const char* type, const char* parent_link,
                      std::string child_link, Eigen::Vector3d axis, double limit) {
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

constexpr const char* kDummyJointNames[6] = {
    "dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint",
    "dummy_x_rotation_joint",    "dummy_y_rotation_joint",    "dummy_z_rotation_joint",
};

// Position of the first entry equal to `name`; nothing when there is none.
std::optional<std::size_t> first_index(const std::vector<std::string>& list,
                                       const std::string& name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> RetargetingConfig::resolve_urdf_path() const {
  if (is_absolute(urdf_path)) {
    if (entry_exists(urdf_path)) return urdf_path;
    return fail(str_cat("URDF path ", urdf_path, " does not exist"));
  }
  std::vector<std::string> tried;
  auto try_candidate = [&](std::string candidate) -> bool {
    const bool found = entry_exists(candidate);
    tried.push_back(std::move(candidate));
    return found;
  };
  if (try_candidate(join(urdf_dir, urdf_path))) return tried.back();
  std::optional<std::string> ancestor = urdf_dir;
  while (ancestor.has_value()) {
    if (try_candidate(join(join(*ancestor, kHandsSubdirectory), urdf_path))) return tried.back();
    ancestor = parent(*ancestor);
  }
  if (std::optional<std::string> cwd = working_directory()) {
    if (try_candidate(join(*cwd, urdf_path))) return tried.back();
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

  std::vector<LinkSpec> links;
  links.reserve(robot.links.size() + 6);
  for (const char* name :
       {"dummy_x_translation_link", "dummy_y_translation_link", "dummy_z_translation_link",
        "dummy_x_rotation_link", "dummy_y_rotation_link", "dummy_z_rotation_link"}) {
    links.push_back(LinkSpec{name});
  }
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d y = Eigen::Vector3d::UnitY();
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  std::vector<JointSpec> joints;
  joints.reserve(robot.joints.size() + 6);
  joints.push_back(dummy_joint(kDummyJointNames[0], "prismatic", "dummy_x_translation_link",
                               "dummy_y_translation_link", x, kTranslationLimit));
  joints.push_back(dummy_joint(kDummyJointNames[1], "prismatic", "dummy_y_translation_link",
                               "dummy_z_translation_link", y, kTranslationLimit));
  joints.push_back(dummy_joint(kDummyJointNames[2], "prismatic", "dummy_z_translation_link",
                               "dummy_x_rotation_link", z, kTranslationLimit));
  joints.push_back(dummy_joint(kDummyJointNames[3], "revolute", "dummy_x_rotation_link",
                               "dummy_y_rotation_link", x, kRotationLimit));
  joints.push_back(dummy_joint(kDummyJointNames[4], "revolute", "dummy_y_rotation_link",
                               "dummy_z_rotation_link", y, kRotationLimit));
  joints.push_back(dummy_joint(kDummyJointNames[5], "revolute", "dummy_z_rotation_link",
                               std::move(root), z, kRotationLimit));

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

  if (config.add_dummy_free_joint) {
    add_dummy_free_joints(*description);
    if (config.target_joint_names.has_value()) {
      std::vector<std::string> names(std::begin(kDummyJointNames), std::end(kDummyJointNames));
      for (std::string& name : *config.target_joint_names) names.push_back(std::move(name));
      config.target_joint_names = std::move(names);
    }
  }

  Result<RobotWrapper> robot = RobotWrapper::create(std::move(*description));
  if (!robot.has_value()) return fail(robot.error());

  std::vector<std::string> target_joint_names = config.target_joint_names.has_value()
                                                    ? std::move(*config.target_joint_names)
                                                    : robot->dof_joint_names();
  const MimicJointInfo mimic = robot->urdf.parse_mimic_joints();
  // The optimizer takes the model; the limits are read from the same model afterwards.
  const std::vector<JointLimit> model_limits = robot->joint_limits;

  std::unique_ptr<Optimizer> optimizer;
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
  VORN_CHECK(optimizer != nullptr, "No optimizer for retargeting type ",
             static_cast<int>(static_cast<RetargetingType::Value>(config.type)));

  if (mimic.has_mimic && !config.ignore_mimic_joint) {
    const std::vector<std::string> dof = optimizer->dof_joint_names();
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
    for (const std::string& name : mimic.source_names) {
      std::optional<std::size_t> index = first_index(target_joint_names, name);
      if (!index.has_value()) return fail(str_cat("Source joint ", name, " not in target joints"));
      idx_target2source.push_back(*index);
    }
    optimizer->set_adaptor(MimicJointKinematicAdaptor::from_indices(
        std::move(idx_pin2target), std::move(idx_pin2source), std::move(idx_pin2mimic),
        std::move(idx_target2source), mimic.multipliers, mimic.offsets));
  }

  std::vector<JointLimit> limits;
  if (config.has_joint_limits) {
    for (std::size_t index : optimizer->idx_pin2target()) {
      limits.push_back(checked_at(model_limits, index, "joint limits"));
    }
  } else {
    limits.assign(optimizer->opt_dof(), JointLimit(-kWideLimit, kWideLimit));
  }
  optimizer->set_joint_limit(limits);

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
