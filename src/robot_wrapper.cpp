// Building the robot model: DOF joints, joint order, limits, name maps and the
// precomputed traversals that the kinematics follow.
#include "robot_wrapper.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <numeric>
#include <string_view>

#include "dummy_joints.hpp"
#include "internal_error.hpp"

namespace vorn {
namespace {

// Our "no index" mark, the model's kNone.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A joint-naming convention of robot hands: when the DOF joints bear both test names, the
// named joints take this order.
struct JointFamily {
  std::string_view first;
  std::string_view second;
  std::span<const std::string_view> order;
};

constexpr std::array<std::string_view, 10> kFamily1 = {"index_q1", "index_q2", "middle_q1", "middle_q2",
                                                       "pinky_q1", "pinky_q2", "ring_q1",   "ring_q2",
                                                       "thumb_q1", "thumb_q2"};
constexpr std::array<std::string_view, 12> kFamily2 = {
    "index_proximal_joint",     "index_intermediate_joint",   "middle_proximal_joint",
    "middle_intermediate_joint", "pinky_proximal_joint",      "pinky_intermediate_joint",
    "ring_proximal_joint",      "ring_intermediate_joint",    "thumb_proximal_yaw_joint",
    "thumb_proximal_pitch_joint", "thumb_intermediate_joint", "thumb_distal_joint"};
constexpr std::array<std::string_view, 16> kFamily3 = {
    "joint_0.0", "joint_1.0", "joint_2.0", "joint_3.0", "joint_12.0", "joint_13.0", "joint_14.0", "joint_15.0",
    "joint_4.0", "joint_5.0", "joint_6.0", "joint_7.0", "joint_8.0",  "joint_9.0",  "joint_10.0", "joint_11.0"};
constexpr std::array<std::string_view, 16> kFamily4 = {"1",  "0",  "2", "3", "12", "13", "14", "15",
                                                       "5",  "4",  "6", "7", "9",  "8",  "10", "11"};
constexpr std::array<std::string_view, 24> kFamily5 = {
    "WRJ2", "WRJ1", "FFJ4", "FFJ3", "FFJ2", "FFJ1", "LFJ5", "LFJ4", "LFJ3", "LFJ2", "LFJ1", "MFJ4",
    "MFJ3", "MFJ2", "MFJ1", "RFJ4", "RFJ3", "RFJ2", "RFJ1", "THJ5", "THJ4", "THJ3", "THJ2", "THJ1"};

// Tested in this order; the first that holds is chosen.
constexpr std::array<JointFamily, 5> kFamilies = {{{"index_q1", "thumb_q1", kFamily1},
                                                   {"index_proximal_joint", "thumb_distal_joint", kFamily2},
                                                   {"joint_0.0", "joint_15.0", kFamily3},
                                                   {"0", "15", kFamily4},
                                                   {"WRJ2", "THJ1", kFamily5}}};

// The last family, tested after the table: a name containing the marker; the side prefix
// comes from any name.
constexpr std::string_view kFamily6Marker = "hand_Thumb_Opposition";
constexpr std::array<std::string_view, 20> kFamily6Suffixes = {
    "Thumb_Opposition", "Thumb_Flexion", "j3", "j4", "index_spread", "Index_Finger_Proximal",
    "Index_Finger_Distal", "j14", "j5", "Finger_Spread", "Pinky", "j13", "j17", "ring_spread",
    "Ring_Finger", "j12", "j16", "Middle_Finger_Proximal", "Middle_Finger_Distal", "j15"};

// The family list of the first joint-naming convention that the DOF joint names match.
std::vector<std::string> family_list(const std::vector<std::string_view>& dof_names) {
  const auto has = [&dof_names](std::string_view name) {
    return std::find(dof_names.begin(), dof_names.end(), name) != dof_names.end();
  };
  for (const JointFamily& family : kFamilies) {
    if (has(family.first) && has(family.second)) return {family.order.begin(), family.order.end()};
  }
  const auto contains_marker = [](std::string_view name) { return name.find(kFamily6Marker) != std::string_view::npos; };
  if (std::none_of(dof_names.begin(), dof_names.end(), contains_marker)) return {};
  const bool left = std::any_of(dof_names.begin(), dof_names.end(),
                                [](std::string_view name) { return name.starts_with("left_hand_"); });
  std::vector<std::string> list;
  for (const std::string_view suffix : kFamily6Suffixes) list.push_back(str_cat(left ? "left_hand_" : "right_hand_", suffix));
  return list;
}

std::uint32_t to_u32(std::size_t value) {
  VORN_CHECK(value < 0xFFFFFFFFu, "Robot description too large: ", value);
  return static_cast<std::uint32_t>(value);
}

// Every name the traversals meet (links, joint parents and children) as a node id, and
// the joints grouped by name, so that the traversals look each name up once.
struct NameTable {
  std::vector<std::uint32_t> node_link;    // per node: the last link of that name, or kNone
  std::vector<std::uint32_t> link_node;    // per link
  std::vector<std::uint32_t> parent_node;  // per joint
  std::vector<std::uint32_t> child_node;   // per joint
  std::vector<std::uint32_t> joint_group;  // per joint: its name's group
  std::vector<std::uint32_t> first_joint_of_group;

  explicit NameTable(const UrdfRobot& urdf) {
    std::unordered_map<std::string_view, std::uint32_t> node_of;
    node_of.reserve(urdf.links.size() + 2 * urdf.joints.size());
    const auto node = [&](std::string_view name) {
      const auto [it, inserted] = node_of.emplace(name, static_cast<std::uint32_t>(node_link.size()));
      if (inserted) node_link.push_back(kNone);
      return it->second;
    };
    for (std::size_t i = 0; i < urdf.links.size(); ++i) {
      link_node.push_back(node(urdf.links[i].name));
      node_link[link_node.back()] = static_cast<std::uint32_t>(i);
    }
    std::unordered_map<std::string_view, std::uint32_t> group_of;
    group_of.reserve(urdf.joints.size());
    for (std::size_t j = 0; j < urdf.joints.size(); ++j) {
      const JointSpec& joint = urdf.joints[j];
      parent_node.push_back(node(joint.parent));
      child_node.push_back(node(joint.child));
      const auto [it, inserted] = group_of.emplace(joint.name, static_cast<std::uint32_t>(first_joint_of_group.size()));
      if (inserted) first_joint_of_group.push_back(static_cast<std::uint32_t>(j));
      joint_group.push_back(it->second);
    }
  }

  std::uint32_t parent_link(std::size_t joint) const { return node_link[parent_node[joint]]; }
  std::uint32_t child_link(std::size_t joint) const { return node_link[child_node[joint]]; }
};

// Row `row` of a table stored as row starts: the entries [begin[row], begin[row + 1]).
struct RowTable {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> entries;

  // Each (row, entry) pair in order; a row of kNone is left out.
  RowTable(std::size_t n_rows, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) : begin(n_rows + 1, 0) {
    for (const auto& [row, entry] : pairs) {
      if (row != kNone) ++begin[row + 1];
    }
    std::partial_sum(begin.begin(), begin.end(), begin.begin());
    entries.resize(begin.back());
    std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const auto& [row, entry] : pairs) {
      if (row != kNone) entries[fill[row]++] = entry;
    }
  }
};

}  // namespace

struct RobotWrapperBuilder {
  using Motion = RobotWrapper::Motion;
  static_assert(kNone == RobotWrapper::kNone);

  static Result<RobotWrapper> build(UrdfRobot urdf);
  static Motion motion_of(const std::string& type) {
    if (type == "revolute" || type == "continuous") return Motion::kRotation;
    if (type == "prismatic") return Motion::kTranslation;
    return Motion::kNone;
  }
  static std::vector<std::size_t> order_dof_joints(const UrdfRobot& urdf);
  static void build_fields(RobotWrapper& model, const UrdfRobot& urdf, const std::vector<std::size_t>& dof_sources);
  static Result<void> build_kinematics_program(RobotWrapper& model, const UrdfRobot& urdf, const NameTable& names,
                                               const std::vector<std::size_t>& dof_sources);
  static void build_jacobian_walk(RobotWrapper& model, const UrdfRobot& urdf, const NameTable& names,
                                  const std::vector<std::size_t>& dof_sources);
};

std::vector<std::string> RobotWrapper::dof_joint_names() const {
  std::vector<std::string> names;
  names.reserve(dof_joints.size());
  for (const JointSpec& joint : dof_joints) names.push_back(joint.name);
  return names;
}

Result<RobotWrapper> RobotWrapper::create(UrdfRobot urdf) { return RobotWrapperBuilder::build(std::move(urdf)); }

Result<RobotWrapper> RobotWrapperBuilder::build(UrdfRobot urdf) {
  const auto root = urdf.root_link();
  if (!root) return fail("No root link found");
  to_u32(urdf.links.size());
  to_u32(urdf.joints.size());

  RobotWrapper model;
  model.root_link_name = std::string(*root);
  const std::vector<std::size_t> dof_sources = order_dof_joints(urdf);
  build_fields(model, urdf, dof_sources);
  const NameTable names(urdf);
  if (auto program = build_kinematics_program(model, urdf, names, dof_sources); !program) {
    return fail(std::move(program.error()));
  }
  build_jacobian_walk(model, urdf, names, dof_sources);
  model.urdf = std::move(urdf);
  return model;
}

// The positions in urdf.joints of the DOF joints, in model order: dummy joints first, then
// the family list's joints in list order, then the rest in document order (a stable sort).
std::vector<std::size_t> RobotWrapperBuilder::order_dof_joints(const UrdfRobot& urdf) {
  std::vector<std::size_t> sources;
  std::vector<std::string_view> names;
  for (std::size_t j = 0; j < urdf.joints.size(); ++j) {
    if (urdf.joints[j].joint_type == "fixed") continue;
    sources.push_back(j);
    names.push_back(urdf.joints[j].name);
  }
  std::unordered_map<std::string_view, std::size_t> rank;
  for (const std::string_view name : kDummyJointNames) rank.emplace(name, rank.size());
  const std::vector<std::string> family = family_list(names);
  for (const std::string& name : family) rank.emplace(name, rank.size());
  std::vector<std::size_t> keys(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = rank.find(names[i]);
    keys[i] = it == rank.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  }
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::size_t> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order) sorted.push_back(sources[i]);
  return sorted;
}

// The public fields: DOF joints, limits, name maps and the identity poses.
void RobotWrapperBuilder::build_fields(RobotWrapper& model, const UrdfRobot& urdf,
                                       const std::vector<std::size_t>& dof_sources) {
  model.dof_joints.reserve(dof_sources.size());
  for (const std::size_t j : dof_sources) model.dof_joints.push_back(urdf.joints[j]);
  model.dof_index.reserve(model.dof_joints.size());
  for (std::size_t l = 0; l < model.dof_joints.size(); ++l) model.dof_index[model.dof_joints[l].name] = l;
  model.link_index.reserve(urdf.links.size());
  for (std::size_t i = 0; i < urdf.links.size(); ++i) model.link_index[urdf.links[i].name] = i;
  model.joint_by_child.reserve(urdf.joints.size());
  for (const JointSpec& joint : urdf.joints) model.joint_by_child[joint.child] = joint.name;
  model.children_by_parent.reserve(urdf.joints.size());
  for (std::size_t j = 0; j < urdf.joints.size(); ++j) model.children_by_parent[urdf.joints[j].parent].push_back(j);

  model.joint_limits.reserve(model.dof_joints.size());
  for (const JointSpec& joint : model.dof_joints) {
    if (!joint.limit || joint.mimic) {
      model.joint_limits.emplace_back(-10000.0, 10000.0);
    } else {
      model.joint_limits.emplace_back(joint.limit->lower, joint.limit->upper);
    }
  }
  model.link_poses.assign(urdf.links.size(), Eigen::Matrix4d::Identity());
}

// The breadth-first walk of forward kinematics, replayed once into an index program: its
// order depends on the structure only. Refuses a cycle reachable from the root, which would
// make the walk endless, and a walk much longer than the joint count, which links with
// several parent joints can cause (each parent walks the subtree again).
Result<void> RobotWrapperBuilder::build_kinematics_program(RobotWrapper& model, const UrdfRobot& urdf,
                                                           const NameTable& names,
                                                           const std::vector<std::size_t>& dof_sources) {
  const std::size_t n_links = urdf.links.size();
  const std::size_t n_joints = urdf.joints.size();

  // A non-fixed joint takes the value at dof_index of its name: the latest DOF index among
  // the DOF joints of that name.
  std::vector<std::uint32_t> latest_dof(names.first_joint_of_group.size(), kNone);
  for (std::size_t l = 0; l < dof_sources.size(); ++l) {
    latest_dof[names.joint_group[dof_sources[l]]] = static_cast<std::uint32_t>(l);
  }
  model.joint_kin_.reserve(n_joints);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parent_joint_pairs;
  parent_joint_pairs.reserve(n_joints);
  for (std::size_t j = 0; j < n_joints; ++j) {
    const JointSpec& joint = urdf.joints[j];
    const std::uint32_t dof = joint.joint_type == "fixed" ? kNone : latest_dof[names.joint_group[j]];
    model.joint_kin_.push_back({joint.origin, joint.axis, names.child_link(j), dof, motion_of(joint.joint_type)});
    parent_joint_pairs.emplace_back(names.parent_link(j), static_cast<std::uint32_t>(j));
  }
  // Child joints of each link, in document order.
  const RowTable children(n_links, parent_joint_pairs);
  // The root is a link by its definition; the index of its name is the last link bearing it.
  const auto root = model.link_index.find(model.root_link_name);
  VORN_CHECK(root != model.link_index.end(), "Root link ", model.root_link_name, " is no link");
  model.root_link_ = to_u32(root->second);

  {
    // Iterative depth-first search over the links the walk can reach.
    enum : std::uint8_t { kWhite, kGrey, kBlack };
    std::vector<std::uint8_t> colour(n_links, kWhite);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (link, next child slot)
    stack.emplace_back(model.root_link_, children.begin[model.root_link_]);
    colour[model.root_link_] = kGrey;
    while (!stack.empty()) {
      auto& [link, slot] = stack.back();
      if (slot == children.begin[link + 1]) {
        colour[link] = kBlack;
        stack.pop_back();
        continue;
      }
      const std::uint32_t child = model.joint_kin_[children.entries[slot++]].child_link;
      if (child == kNone) continue;
      if (colour[child] == kGrey) {
        return fail(str_cat("Joint graph has a cycle through link ", urdf.links[child].name));
      }
      if (colour[child] == kWhite) {
        colour[child] = kGrey;
        stack.emplace_back(child, children.begin[child]);
      }
    }
  }

  // A tree visits each joint once; the slack admits a few links with several parents.
  const std::size_t max_ops = 2 * n_joints + 64;
  std::deque<std::uint32_t> queue;
  queue.push_back(model.root_link_);
  while (!queue.empty()) {
    const std::uint32_t link = queue.front();
    queue.pop_front();
    const std::uint32_t begin = children.begin[link];
    const std::uint32_t end = children.begin[link + 1];
    if (begin == end) continue;
    if (model.fk_ops_.size() + (end - begin) > max_ops) {
      return fail(str_cat("Joint graph too large: forward kinematics would visit more than ", max_ops, " joints"));
    }
    const auto group_begin = static_cast<std::uint32_t>(model.fk_ops_.size());
    for (std::uint32_t s = begin; s < end; ++s) {
      const std::uint32_t j = children.entries[s];
      model.fk_ops_.push_back(j);
      // Names that are no link are dropped when taken from the queue.
      if (model.joint_kin_[j].child_link != kNone) queue.push_back(model.joint_kin_[j].child_link);
    }
    model.fk_groups_.push_back({link, group_begin, static_cast<std::uint32_t>(model.fk_ops_.size())});
  }
  model.fk_ops_.shrink_to_fit();

  // What forward kinematics leaves for joints it never visits: every pose is the identity.
  model.joint_frames_.reserve(n_joints);
  for (const JointSpec& joint : urdf.joints) {
    model.joint_frames_.emplace_back().noalias() = Eigen::Matrix4d::Identity().lazyProduct(joint.origin);
  }
  return {};
}

// The Jacobian's walk from a name up to the root: the joint that has it as child (the last
// in document order), then the parent of the first joint bearing that joint's name. At each
// step the columns of the DOF joints of that name that move and whose parent is a link.
void RobotWrapperBuilder::build_jacobian_walk(RobotWrapper& model, const UrdfRobot& urdf, const NameTable& names,
                                              const std::vector<std::size_t>& dof_sources) {
  const std::size_t n_nodes = names.node_link.size();
  std::vector<std::uint32_t> joint_by_child_node(n_nodes, kNone);
  for (std::size_t j = 0; j < urdf.joints.size(); ++j) {
    joint_by_child_node[names.child_node[j]] = static_cast<std::uint32_t>(j);
  }
  model.link_walk_start_ = names.link_node;
  model.walk_limit_ = names.first_joint_of_group.size();
  model.walk_nodes_.assign(n_nodes, {kNone, kNone});
  for (std::size_t u = 0; u < n_nodes; ++u) {
    const std::uint32_t by_child = joint_by_child_node[u];
    if (by_child == kNone) continue;
    RobotWrapper::WalkNode& walk = model.walk_nodes_[u];
    walk.group = names.joint_group[by_child];
    const std::uint32_t parent = names.parent_node[names.first_joint_of_group[walk.group]];
    if (parent != u) walk.next = parent;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> group_column_pairs;
  model.dof_columns_.reserve(dof_sources.size());
  for (std::size_t l = 0; l < dof_sources.size(); ++l) {
    const std::size_t j = dof_sources[l];
    const Motion motion = model.joint_kin_[j].motion;
    model.dof_columns_.push_back({static_cast<std::uint32_t>(j), motion});
    const bool moves = names.parent_link(j) != kNone && motion != Motion::kNone;
    group_column_pairs.emplace_back(moves ? names.joint_group[j] : kNone, static_cast<std::uint32_t>(l));
  }
  RowTable columns(names.first_joint_of_group.size(), group_column_pairs);
  model.group_begin_ = std::move(columns.begin);
  model.group_columns_ = std::move(columns.entries);
}

}  // namespace vorn
