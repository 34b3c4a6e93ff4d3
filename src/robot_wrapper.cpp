// Building the robot model: DOF joints, joint order, limits, name maps and the
// precomputed traversals that the kinematics follow.
#include "robot_wrapper.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <numeric>
#include <string_view>

#include "internal_error.hpp"

namespace vorn {
namespace {

constexpr std::array<std::string_view, 6> kDummyJointNames = {
    "dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint",
    "dummy_x_rotation_joint",    "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};

constexpr std::array<std::string_view, 12> kFamily2 = {
    "index_proximal_joint",     "index_intermediate_joint",   "middle_proximal_joint",
    "middle_intermediate_joint", "pinky_proximal_joint",      "pinky_intermediate_joint",
    "ring_proximal_joint",      "ring_intermediate_joint",    "thumb_proximal_yaw_joint",
    "thumb_proximal_pitch_joint", "thumb_intermediate_joint", "thumb_distal_joint"};

constexpr std::array<int, 16> kFamily3 = {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<int, 16> kFamily4 = {1, 0, 2, 3, 12, 13, 14, 15, 5, 4, 6, 7, 9, 8, 10, 11};

constexpr std::array<std::string_view, 24> kFamily5 = {
    "WRJ2", "WRJ1", "FFJ4", "FFJ3", "FFJ2", "FFJ1", "LFJ5", "LFJ4", "LFJ3", "LFJ2", "LFJ1", "MFJ4",
    "MFJ3", "MFJ2", "MFJ1", "RFJ4", "RFJ3", "RFJ2", "RFJ1", "THJ5", "THJ4", "THJ3", "THJ2", "THJ1"};

constexpr std::array<std::string_view, 20> kFamily6Suffixes = {
    "Thumb_Opposition", "Thumb_Flexion", "j3", "j4", "index_spread", "Index_Finger_Proximal",
    "Index_Finger_Distal", "j14", "j5", "Finger_Spread", "Pinky", "j13", "j17", "ring_spread",
    "Ring_Finger", "j12", "j16", "Middle_Finger_Proximal", "Middle_Finger_Distal", "j15"};

// The family list of the first joint-naming convention that the DOF joint names match.
std::vector<std::string> family_list(const std::vector<JointSpec>& dof_joints) {
  std::unordered_map<std::string_view, bool> names;
  for (const JointSpec& joint : dof_joints) names.emplace(joint.name, true);
  auto has = [&](std::string_view name) { return names.contains(name); };

  std::vector<std::string> list;
  if (has("index_q1") && has("thumb_q1")) {
    for (const char* finger : {"index", "middle", "pinky", "ring", "thumb"}) {
      list.push_back(str_cat(finger, "_q1"));
      list.push_back(str_cat(finger, "_q2"));
    }
  } else if (has("index_proximal_joint") && has("thumb_distal_joint")) {
    list.assign(kFamily2.begin(), kFamily2.end());
  } else if (has("joint_0.0") && has("joint_15.0")) {
    for (const int n : kFamily3) list.push_back(str_cat("joint_", n, ".0"));
  } else if (has("0") && has("15")) {
    for (const int n : kFamily4) list.push_back(str_cat(n));
  } else if (has("WRJ2") && has("THJ1")) {
    list.assign(kFamily5.begin(), kFamily5.end());
  } else {
    bool family6 = false;
    bool left = false;
    for (const JointSpec& joint : dof_joints) {
      if (joint.name.find("hand_Thumb_Opposition") != std::string::npos) family6 = true;
      if (joint.name.starts_with("left_hand_")) left = true;
    }
    if (family6) {
      const char* prefix = left ? "left_hand_" : "right_hand_";
      for (const std::string_view suffix : kFamily6Suffixes) list.push_back(str_cat(prefix, suffix));
    }
  }
  return list;
}

std::uint32_t to_u32(std::size_t value) {
  VORN_CHECK(value < 0xFFFFFFFFu, "Robot description too large: ", value);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

struct RobotWrapperBuilder {
  static Result<RobotWrapper> build(UrdfRobot urdf);
};

std::vector<std::string> RobotWrapper::dof_joint_names() const {
  std::vector<std::string> names;
  names.reserve(dof_joints.size());
  for (const JointSpec& joint : dof_joints) names.push_back(joint.name);
  return names;
}

Result<RobotWrapper> RobotWrapper::create(UrdfRobot urdf) { return RobotWrapperBuilder::build(std::move(urdf)); }

Result<RobotWrapper> RobotWrapperBuilder::build(UrdfRobot urdf) {
  using Motion = RobotWrapper::Motion;
  constexpr std::uint32_t kNone = RobotWrapper::kNone;

  const auto root = urdf.root_link();
  if (!root) return fail("No root link found");

  RobotWrapper model;
  model.root_link_name = std::string(*root);

  const std::size_t n_links = urdf.links.size();
  const std::size_t n_joints = urdf.joints.size();
  to_u32(n_links);
  to_u32(n_joints);

  // DOF joints in document order, then the stable sort by rank.
  std::vector<std::size_t> dof_sources;
  for (std::size_t j = 0; j < n_joints; ++j) {
    if (urdf.joints[j].joint_type != "fixed") dof_sources.push_back(j);
  }
  {
    std::vector<JointSpec> unsorted;
    unsorted.reserve(dof_sources.size());
    for (const std::size_t j : dof_sources) unsorted.push_back(urdf.joints[j]);
    std::unordered_map<std::string_view, std::size_t> rank;
    for (std::size_t r = 0; r < kDummyJointNames.size(); ++r) rank.emplace(kDummyJointNames[r], r);
    const std::vector<std::string> family = family_list(unsorted);
    for (std::size_t r = 0; r < family.size(); ++r) {
      rank.emplace(family[r], kDummyJointNames.size() + r);
    }
    std::vector<std::size_t> keys(unsorted.size());
    for (std::size_t i = 0; i < unsorted.size(); ++i) {
      const auto it = rank.find(unsorted[i].name);
      keys[i] = it == rank.end() ? std::numeric_limits<std::size_t>::max() : it->second;
    }
    std::vector<std::size_t> order(unsorted.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::size_t> sorted_sources;
    sorted_sources.reserve(order.size());
    model.dof_joints.reserve(order.size());
    for (const std::size_t i : order) {
      model.dof_joints.push_back(std::move(unsorted[i]));
      sorted_sources.push_back(dof_sources[i]);
    }
    dof_sources = std::move(sorted_sources);
  }

  for (std::size_t l = 0; l < model.dof_joints.size(); ++l) model.dof_index[model.dof_joints[l].name] = l;
  for (std::size_t i = 0; i < n_links; ++i) model.link_index[urdf.links[i].name] = i;
  for (const JointSpec& joint : urdf.joints) model.joint_by_child[joint.child] = joint.name;

  model.joint_limits.reserve(model.dof_joints.size());
  for (const JointSpec& joint : model.dof_joints) {
    if (!joint.limit || joint.mimic) {
      model.joint_limits.emplace_back(-10000.0, 10000.0);
    } else {
      model.joint_limits.emplace_back(joint.limit->lower, joint.limit->upper);
    }
  }
  for (std::size_t j = 0; j < n_joints; ++j) model.children_by_parent[urdf.joints[j].parent].push_back(j);
  model.link_poses.assign(n_links, Eigen::Matrix4d::Identity());

  // ---- Forward kinematics program ----
  auto link_of = [&](const std::string& name) -> std::uint32_t {
    const auto it = model.link_index.find(name);
    return it == model.link_index.end() ? kNone : static_cast<std::uint32_t>(it->second);
  };
  auto motion_of = [](const std::string& type) {
    if (type == "revolute" || type == "continuous") return Motion::kRotation;
    if (type == "prismatic") return Motion::kTranslation;
    return Motion::kNone;
  };

  model.joint_kin_.reserve(n_joints);
  std::vector<std::uint32_t> parent_link(n_joints);
  for (std::size_t j = 0; j < n_joints; ++j) {
    const JointSpec& joint = urdf.joints[j];
    RobotWrapper::JointKin kin{joint.origin, joint.axis, link_of(joint.child), kNone, motion_of(joint.joint_type)};
    if (joint.joint_type != "fixed") {
      const auto it = model.dof_index.find(joint.name);
      if (it != model.dof_index.end()) kin.dof = static_cast<std::uint32_t>(it->second);
    }
    model.joint_kin_.push_back(kin);
    parent_link[j] = link_of(joint.parent);
  }
  model.root_link_ = link_of(model.root_link_name);

  // Child joints of each link (by its canonical index), in document order.
  std::vector<std::uint32_t> child_begin(n_links + 1, 0);
  for (std::size_t j = 0; j < n_joints; ++j) {
    if (parent_link[j] != kNone) ++child_begin[parent_link[j] + 1];
  }
  for (std::size_t i = 0; i < n_links; ++i) child_begin[i + 1] += child_begin[i];
  std::vector<std::uint32_t> child_joints(child_begin[n_links]);
  {
    std::vector<std::uint32_t> fill(child_begin.begin(), child_begin.end() - 1);
    for (std::size_t j = 0; j < n_joints; ++j) {
      if (parent_link[j] != kNone) child_joints[fill[parent_link[j]]++] = static_cast<std::uint32_t>(j);
    }
  }

  // A cycle reachable from the root would make the queue endless: find one by an
  // iterative depth-first search over the links that the queue can reach.
  if (model.root_link_ != kNone) {
    enum : std::uint8_t { kWhite, kGrey, kBlack };
    std::vector<std::uint8_t> colour(n_links, kWhite);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (link, next child slot)
    stack.emplace_back(model.root_link_, child_begin[model.root_link_]);
    colour[model.root_link_] = kGrey;
    while (!stack.empty()) {
      auto& [link, slot] = stack.back();
      if (slot == child_begin[link + 1]) {
        colour[link] = kBlack;
        stack.pop_back();
        continue;
      }
      const std::uint32_t child = model.joint_kin_[child_joints[slot++]].child_link;
      if (child == kNone) continue;
      if (colour[child] == kGrey) {
        return fail(str_cat("Joint graph has a cycle through link ", urdf.links[child].name));
      }
      if (colour[child] == kWhite) {
        colour[child] = kGrey;
        stack.emplace_back(child, child_begin[child]);
      }
    }
  }

  // Replay the breadth-first queue once: its order depends on the structure only.
  // A link that is the child of several joints is walked again each time, so a
  // description with many of them could grow the program without bound.
  const std::size_t max_ops = 16 * n_joints + 1000000;
  bool each_joint_once = true;
  {
    std::vector<std::uint8_t> visited(n_joints, 0);
    std::deque<std::uint32_t> queue;
    if (model.root_link_ != kNone) queue.push_back(model.root_link_);
    while (!queue.empty()) {
      const std::uint32_t link = queue.front();
      queue.pop_front();
      const std::uint32_t begin = child_begin[link];
      const std::uint32_t end = child_begin[link + 1];
      if (begin == end) continue;
      if (model.fk_ops_.size() + (end - begin) > max_ops) {
        return fail(str_cat("Joint graph too large: forward kinematics would visit more than ",
                            max_ops, " joints"));
      }
      const auto group_begin = static_cast<std::uint32_t>(model.fk_ops_.size());
      for (std::uint32_t s = begin; s < end; ++s) {
        const std::uint32_t j = child_joints[s];
        model.fk_ops_.push_back(j);
        if (visited[j]) each_joint_once = false;
        visited[j] = 1;
        // Names that are no link are dropped when taken from the queue.
        const std::uint32_t child = model.joint_kin_[j].child_link;
        if (child != kNone) queue.push_back(child);
      }
      model.fk_groups_.push_back({link, group_begin, static_cast<std::uint32_t>(model.fk_ops_.size())});
    }
  }
  model.fk_ops_.shrink_to_fit();
  model.joint_frames_cached_ = each_joint_once;
  if (each_joint_once) {
    // Before the first forward-kinematics call every pose is the identity.
    model.joint_frames_.resize(n_joints);
    for (std::size_t j = 0; j < n_joints; ++j) {
      model.joint_frames_[j] = RobotWrapper::pose_product(Eigen::Matrix4d::Identity(), urdf.joints[j].origin);
    }
  }

  // ---- Jacobian walk ----
  // Walk states are names (link names and joint parent names); each state leads to the
  // joint that has it as child and on to that joint's first namesake's parent.
  std::unordered_map<std::string_view, std::uint32_t> node_of;
  std::vector<std::string_view> node_names;
  auto node = [&](std::string_view name) {
    const auto [it, inserted] = node_of.emplace(name, static_cast<std::uint32_t>(node_names.size()));
    if (inserted) node_names.push_back(name);
    return it->second;
  };
  model.link_walk_start_.resize(n_links);
  for (std::size_t i = 0; i < n_links; ++i) model.link_walk_start_[i] = node(urdf.links[i].name);
  for (const JointSpec& joint : urdf.joints) node(joint.parent);

  std::unordered_map<std::string_view, std::uint32_t> group_of;  // joint name -> group
  std::vector<std::uint32_t> first_joint_of_group;
  for (std::size_t j = 0; j < n_joints; ++j) {
    const auto [it, inserted] =
        group_of.emplace(urdf.joints[j].name, static_cast<std::uint32_t>(first_joint_of_group.size()));
    if (inserted) first_joint_of_group.push_back(static_cast<std::uint32_t>(j));
  }
  model.walk_limit_ = first_joint_of_group.size();

  model.walk_nodes_.resize(node_names.size());
  for (std::size_t u = 0; u < node_names.size(); ++u) {
    RobotWrapper::WalkNode& walk = model.walk_nodes_[u];
    walk = {kNone, kNone};
    const auto by_child = model.joint_by_child.find(std::string(node_names[u]));
    if (by_child == model.joint_by_child.end()) continue;
    walk.group = group_of.at(by_child->second);
    const JointSpec& first = urdf.joints[first_joint_of_group[walk.group]];
    if (first.parent != node_names[u]) walk.next = node_of.at(first.parent);
  }

  // Columns per joint name: the DOF joints of that name that move and whose parent is a link.
  model.dof_columns_.reserve(model.dof_joints.size());
  std::vector<std::uint32_t> column_group(model.dof_joints.size(), kNone);
  model.group_begin_.assign(first_joint_of_group.size() + 1, 0);
  for (std::size_t l = 0; l < model.dof_joints.size(); ++l) {
    const JointSpec& joint = model.dof_joints[l];
    RobotWrapper::DofColumn column{joint.origin, joint.axis, static_cast<std::uint32_t>(dof_sources[l]),
                                   link_of(joint.parent), motion_of(joint.joint_type)};
    model.dof_columns_.push_back(column);
    if (column.parent_link == kNone || column.motion == Motion::kNone) continue;
    column_group[l] = group_of.at(joint.name);
    ++model.group_begin_[column_group[l] + 1];
  }
  for (std::size_t g = 0; g < first_joint_of_group.size(); ++g) model.group_begin_[g + 1] += model.group_begin_[g];
  model.group_columns_.resize(model.group_begin_.back());
  {
    std::vector<std::uint32_t> fill(model.group_begin_.begin(), model.group_begin_.end() - 1);
    for (std::size_t l = 0; l < model.dof_joints.size(); ++l) {
      if (column_group[l] != kNone) model.group_columns_[fill[column_group[l]]++] = static_cast<std::uint32_t>(l);
    }
  }

  model.urdf = std::move(urdf);
  return model;
}

}  // namespace vorn
