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
  // The two-name tests, in family order; one pass over the names sets the flags.
  constexpr std::array<std::string_view, 10> kTestNames = {"index_q1",  "thumb_q1",  "index_proximal_joint",
                                                           "thumb_distal_joint", "joint_0.0", "joint_15.0",
                                                           "0",         "15",        "WRJ2", "THJ1"};
  std::array<bool, kTestNames.size()> present{};
  bool family6 = false;
  bool left = false;
  for (const JointSpec& joint : dof_joints) {
    for (std::size_t t = 0; t < kTestNames.size(); ++t) {
      if (joint.name == kTestNames[t]) present[t] = true;
    }
    if (joint.name.find("hand_Thumb_Opposition") != std::string::npos) family6 = true;
    if (joint.name.starts_with("left_hand_")) left = true;
  }

  std::vector<std::string> list;
  if (present[0] && present[1]) {
    for (const char* finger : {"index", "middle", "pinky", "ring", "thumb"}) {
      list.push_back(str_cat(finger, "_q1"));
      list.push_back(str_cat(finger, "_q2"));
    }
  } else if (present[2] && present[3]) {
    list.assign(kFamily2.begin(), kFamily2.end());
  } else if (present[4] && present[5]) {
    for (const int n : kFamily3) list.push_back(str_cat("joint_", n, ".0"));
  } else if (present[6] && present[7]) {
    for (const int n : kFamily4) list.push_back(str_cat(n));
  } else if (present[8] && present[9]) {
    list.assign(kFamily5.begin(), kFamily5.end());
  } else if (family6) {
    const char* prefix = left ? "left_hand_" : "right_hand_";
    for (const std::string_view suffix : kFamily6Suffixes) list.push_back(str_cat(prefix, suffix));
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

  model.dof_index.reserve(model.dof_joints.size());
  model.link_index.reserve(n_links);
  model.joint_by_child.reserve(n_joints);
  model.children_by_parent.reserve(n_joints);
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

  // ---- One table of names ----
  // Link names, joint parent names and joint child names each get a node id, so the
  // traversals below look every name up once.
  std::unordered_map<std::string_view, std::uint32_t> node_of;
  node_of.reserve(n_links + 2 * n_joints);
  std::vector<std::uint32_t> node_link;  // per node: its link index (the last link of that name), or kNone
  auto node = [&](std::string_view name) {
    const auto [it, inserted] = node_of.emplace(name, static_cast<std::uint32_t>(node_link.size()));
    if (inserted) node_link.push_back(kNone);
    return it->second;
  };
  model.link_walk_start_.resize(n_links);
  for (std::size_t i = 0; i < n_links; ++i) {
    const std::uint32_t u = node(urdf.links[i].name);
    model.link_walk_start_[i] = u;
    node_link[u] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> parent_node(n_joints);
  std::vector<std::uint32_t> child_node(n_joints);
  for (std::size_t j = 0; j < n_joints; ++j) {
    parent_node[j] = node(urdf.joints[j].parent);
    child_node[j] = node(urdf.joints[j].child);
  }
  const std::size_t n_nodes = node_link.size();

  // Joint-name groups: all joints sharing a name.
  std::unordered_map<std::string_view, std::uint32_t> group_of;
  group_of.reserve(n_joints);
  std::vector<std::uint32_t> joint_group(n_joints);
  std::vector<std::uint32_t> first_joint_of_group;
  for (std::size_t j = 0; j < n_joints; ++j) {
    const auto [it, inserted] =
        group_of.emplace(urdf.joints[j].name, static_cast<std::uint32_t>(first_joint_of_group.size()));
    if (inserted) first_joint_of_group.push_back(static_cast<std::uint32_t>(j));
    joint_group[j] = it->second;
  }
  const std::size_t n_groups = first_joint_of_group.size();

  auto motion_of = [](const std::string& type) {
    if (type == "revolute" || type == "continuous") return Motion::kRotation;
    if (type == "prismatic") return Motion::kTranslation;
    return Motion::kNone;
  };

  // ---- Forward kinematics program ----
  model.joint_kin_.reserve(n_joints);
  std::vector<std::uint32_t> parent_link(n_joints);
  for (std::size_t j = 0; j < n_joints; ++j) {
    const JointSpec& joint = urdf.joints[j];
    model.joint_kin_.push_back({joint.origin, joint.axis, node_link[child_node[j]], kNone, motion_of(joint.joint_type)});
    parent_link[j] = node_link[parent_node[j]];
  }
  model.joint_cache_.assign(n_joints, RobotWrapper::JointCache{});
  model.link_stamp_.assign(n_links, 0);
  {
    // A non-fixed joint takes the value at dof_index of its name: the latest DOF index
    // among the DOF joints of that name.
    std::vector<std::uint32_t> latest_dof(n_groups, kNone);
    for (std::size_t l = 0; l < model.dof_joints.size(); ++l) {
      latest_dof[joint_group[dof_sources[l]]] = static_cast<std::uint32_t>(l);
    }
    for (std::size_t j = 0; j < n_joints; ++j) {
      if (urdf.joints[j].joint_type != "fixed") model.joint_kin_[j].dof = latest_dof[joint_group[j]];
    }
  }
  model.root_link_ = node_link[node(model.root_link_name)];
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
  // Also false when a pose has several writers: forward kinematics may then skip no joint.
  bool each_joint_once = true;
  {
    std::vector<std::uint8_t> visited(n_joints, 0);
    std::vector<std::uint8_t> written(n_links, 0);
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
        if (child != kNone) {
          if (written[child]) each_joint_once = false;
          written[child] = 1;
          queue.push_back(child);
        }
      }
      model.fk_groups_.push_back({link, group_begin, static_cast<std::uint32_t>(model.fk_ops_.size())});
    }
  }
  model.fk_ops_.shrink_to_fit();
  model.joint_frames_cached_ = each_joint_once;
  if (each_joint_once) {
    // Before the first forward-kinematics call every pose is the identity.
    model.joint_frames_.resize(n_joints);
    model.joint_axes_.resize(n_joints);
    for (std::size_t j = 0; j < n_joints; ++j) {
      const Eigen::Matrix4d& F = model.joint_frames_[j] =
          RobotWrapper::pose_product(Eigen::Matrix4d::Identity(), urdf.joints[j].origin);
      const Eigen::Vector3d& a = urdf.joints[j].axis;
      for (int r = 0; r < 3; ++r) {
        model.joint_axes_[j][static_cast<std::size_t>(r)] = (F(r, 0) * a.x() + F(r, 1) * a.y()) + F(r, 2) * a.z();
      }
      model.joint_axes_[j][3] = 0.0;
    }
  }

  // ---- Jacobian walk ----
  // From a name: the joint that has it as child (the last in document order), then the
  // parent of the first joint bearing that joint's name.
  std::vector<std::uint32_t> joint_by_child_node(n_nodes, kNone);
  for (std::size_t j = 0; j < n_joints; ++j) joint_by_child_node[child_node[j]] = static_cast<std::uint32_t>(j);
  model.walk_limit_ = n_groups;
  model.walk_nodes_.resize(n_nodes);
  for (std::size_t u = 0; u < n_nodes; ++u) {
    RobotWrapper::WalkNode& walk = model.walk_nodes_[u];
    walk = {kNone, kNone};
    const std::uint32_t by_child = joint_by_child_node[u];
    if (by_child == kNone) continue;
    walk.group = joint_group[by_child];
    const std::uint32_t first = first_joint_of_group[walk.group];
    if (parent_node[first] != u) walk.next = parent_node[first];
  }

  // Columns per joint name: the DOF joints of that name that move and whose parent is a link.
  model.dof_columns_.reserve(model.dof_joints.size());
  std::vector<std::uint32_t> column_group(model.dof_joints.size(), kNone);
  model.group_begin_.assign(n_groups + 1, 0);
  for (std::size_t l = 0; l < model.dof_joints.size(); ++l) {
    const std::size_t j = dof_sources[l];
    const RobotWrapper::JointKin& kin = model.joint_kin_[j];
    model.dof_columns_.push_back({kin.origin, kin.axis, static_cast<std::uint32_t>(j), parent_link[j], kin.motion});
    if (parent_link[j] == kNone || kin.motion == Motion::kNone) continue;
    column_group[l] = joint_group[j];
    ++model.group_begin_[column_group[l] + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) model.group_begin_[g + 1] += model.group_begin_[g];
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
