// The "dexpilot" method: fingertip-pair and wrist vectors with per-frame weights and
// targets; close thumb pairs (with hysteresis) and close finger pairs are projected.
#include "dexpilot_optimizer.hpp"

#include <cmath>
#include <utility>

#include "internal_error.hpp"

namespace vorn {

namespace {

constexpr SlsqpSettings kDexPilotSettings{500, 1e-6};
// Inclusive limit for projecting a finger pair. It is fixed here and does not follow project_dist,
// which governs thumb pairs only.
constexpr double kFingerPairDist = 0.03;
// Weights of projected pairs; a pair that is not projected weighs 1.
constexpr double kThumbPairWeight = 200.0;
constexpr double kFingerPairWeight = 400.0;

// Vector k < P joins pair k = (tip_i, tip_j), i < j, as tip_i - tip_j; then one vector
// from the wrist to each tip.
LinkVectorPlan plan_dexpilot(const RobotWrapper& robot, std::span<const std::string> tips,
                             const std::string& wrist) {
  // With three tips the pairs are (0,1), (0,2), (1,2), followed by three wrist vectors, six in
  // all. The first n - 1 pairs all contain tip 0, the thumb. The constructor and prepare index by
  // this order, so it cannot change here alone.
  const std::size_t n = tips.size();
  VORN_CHECK(n >= 2 && n <= 5, "DexPilot requires 2-5 fingers");
  std::vector<std::string> origins;
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      origins.push_back(tips[j]);
      tasks.push_back(tips[i]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    origins.push_back(wrist);
    tasks.push_back(tips[i]);
  }
  return plan_link_vectors(robot, origins, tasks);
}

}  // namespace

// The plan is made from robot before robot is given away. std::move in this argument list is only
// a cast to an rvalue reference; the actual move happens inside the delegated constructor, so the
// order in which the arguments are evaluated does not matter.
DexPilotOptimizer::DexPilotOptimizer(RobotWrapper robot,
                                     std::span<const std::string> target_joint_names,
                                     std::span<const std::string> finger_tip_link_names,
                                     const std::string& wrist_link_name,
                                     std::optional<std::span<const std::uint64_t>> /*unused*/,
                                     double huber_delta, double normal_delta, double project_dist,
                                     double escape_dist, double eta1, double eta2,
                                     double scaling_factor)
    : DexPilotOptimizer(plan_dexpilot(robot, finger_tip_link_names, wrist_link_name),
                        finger_tip_link_names.size(), std::move(robot), target_joint_names,
                        huber_delta, normal_delta, project_dist, escape_dist, eta1, eta2,
                        scaling_factor) {}

DexPilotOptimizer::DexPilotOptimizer(LinkVectorPlan plan, std::size_t num_fingers,
                                     RobotWrapper&& robot,
                                     std::span<const std::string> target_joint_names,
                                     double huber_delta, double normal_delta, double project_dist,
                                     double escape_dist, double eta1, double eta2,
                                     double scaling_factor)
    : LinkVectorOptimizer(std::move(plan), OptimizerData::create(std::move(robot), target_joint_names),
                          kDexPilotSettings, huber_delta, normal_delta, scaling_factor),
      num_fingers(num_fingers),
      project_dist(project_dist),
      escape_dist(escape_dist) {
  const std::size_t n = num_fingers;
  // Four fingers give 6 pairs and 10 vectors.
  const std::size_t n_pairs = n * (n - 1) / 2;
  const std::size_t n_vectors = n_pairs + n;
  projected.assign(n_pairs, false);
  // Fingers are numbered from 1 here, with the thumb as 1, so finger b's thumb pair has index b -
  // 2. For n = 4 the loop visits (2,3), (2,4), (3,4) and stores lower 0, 0, 1 and upper 1, 2, 2,
  // in the order of plan_dexpilot's finger pairs. With two fingers both lists stay empty.
  for (std::size_t a = 2; a + 1 <= n; ++a) {
    for (std::size_t b = a + 1; b <= n; ++b) {
      upper_thumb_pair.push_back(b - 2);
      lower_thumb_pair.push_back(a - 2);
    }
  }
  // One length per pair: n - 1 thumb pairs take eta1, the finger pairs after them eta2. For n = 4
  // that is 3 + 3, matching n_pairs.
  projected_lengths.assign(n - 1, eta1);
  projected_lengths.insert(projected_lengths.end(), upper_thumb_pair.size(), eta2);
  human_distances_.assign(n_vectors, 0.0);
}

void DexPilotOptimizer::prepare(std::span<const double> ref_value, std::span<const double> fixed_qpos,
                                std::span<const double> last_qpos) {
  const std::size_t n = num_fingers;
  const std::size_t n_pairs = n * (n - 1) / 2;
  const std::size_t n_vectors = n_pairs + n;
  // Checked first: a short frame must leave the projection state untouched.
  VORN_CHECK(ref_value.size() >= 3 * n_vectors, "Expected at least ", 3 * n_vectors,
             " reference values, got ", ref_value.size());
  VORN_CHECK(targets_.size() == n_vectors && weights_.size() == n_vectors &&
                 human_distances_.size() == n_vectors && projected.size() == n_pairs &&
                 projected_lengths.size() == n_pairs && n >= 1,
             "DexPilot buffers do not match ", n, " fingers");

  // Each vector takes three consecutive values in plan order; values beyond 3 * n_vectors are
  // ignored. Distances are measured before scaling_factor is applied, so the thresholds refer to
  // the unscaled input.
  for (std::size_t k = 0; k < n_vectors; ++k) {
    const double hx = ref_value[3 * k];
    const double hy = ref_value[3 * k + 1];
    const double hz = ref_value[3 * k + 2];
    human_distances_[k] = std::sqrt((hx * hx + hy * hy) + hz * hz);
  }
  // Thumb pairs: hysteresis between project_dist and escape_dist; NaN changes nothing.
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // With limits of 0.03 and 0.05, a distance of 0.029 projects the pair, 0.04 keeps its previous
    // state and 0.051 releases it. The state carries over between frames, so results depend on the
    // frames before.
    if (human_distances_[k] < project_dist) projected[k] = true;
    if (human_distances_[k] > escape_dist) projected[k] = false;
  }
  // Finger pairs: this frame's thumb states only, no memory of their own.
  for (std::size_t m = 0; m < upper_thumb_pair.size(); ++m) {
    // Finger pairs follow the n - 1 thumb pairs, so for n = 4 pair m = 0 is vector 3.
    const std::size_t k = n - 1 + m;
    const bool upper = checked_at(projected, checked_at(upper_thumb_pair, m, "upper_thumb_pair"), "projected");
    const bool lower = checked_at(projected, checked_at(lower_thumb_pair, m, "lower_thumb_pair"), "projected");
    // Both fingers must already be projected to the thumb in this frame, so this loop has to come
    // after the thumb loop. A NaN distance fails the comparison and leaves the pair unprojected.
    checked_at(projected, k, "projected") = upper && lower && checked_at(human_distances_, k, "distances") <= kFingerPairDist;
  }

  for (std::size_t k = 0; k < n_vectors; ++k) {
    const double hx = ref_value[3 * k];
    const double hy = ref_value[3 * k + 1];
    const double hz = ref_value[3 * k + 2];
    if (k < n_pairs && projected[k]) {
      weights_[k] = k + 1 < n ? kThumbPairWeight : kFingerPairWeight;
      // Keeps the division defined when two tips coincide; the target is then the zero vector.
      // Otherwise the target keeps the input's direction with a length just under
      // projected_lengths[k], and scaling_factor plays no part.
      const double scale = human_distances_[k] + 1e-6;
      const double length = projected_lengths[k];
      targets_[k] = Eigen::Vector3d((hx / scale) * length, (hy / scale) * length, (hz / scale) * length);
    } else {
      // A wrist vector weighs as much as the number of vectors: 10 for four fingers, 3 for two.
      weights_[k] = k < n_pairs ? 1.0 : static_cast<double>(n_pairs + n);
      targets_[k] = Eigen::Vector3d(hx * scaling_factor, hy * scaling_factor, hz * scaling_factor);
    }
  }
  // Comes last, once weights_ and targets_ hold this frame's values.
  prepare_frame(fixed_qpos, last_qpos);
}

}  // namespace vorn
