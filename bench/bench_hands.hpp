// Generated robot hands for the benchmarks: a palm with five fingers of four joints.
#pragma once

#include <string>

namespace vorn::bench {

/// A five-finger hand of 20 revolute joints (spread, proximal, middle, distal per finger)
/// with a fixed fingertip link on each finger; links "palm" and "<finger>_tip".
inline std::string five_finger_hand_urdf() {
  const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  std::string text = "<robot name=\"bench_hand\"><link name=\"palm\"/>";
  for (int f = 0; f < 5; ++f) {
    const std::string name = fingers[f];
    const double y = -0.04 + 0.02 * f;
    const std::string joints[] = {"spread", "proximal", "middle", "distal"};
    const std::string axes[] = {"1 0 0", "0 1 0", "0 1 0", "0 1 0"};
    std::string parent = "palm";
    for (int k = 0; k < 4; ++k) {
      const std::string link = name + "_" + joints[k];
      text += "<link name=\"" + link + "\"/>";
      const std::string origin = k == 0 ? "0.09 " + std::to_string(y) + " 0.01\" rpy=\"0.1 -0.05 0.2"
                                        : "0 0 0.035\" rpy=\"0.02 0 0";
      text += "<joint name=\"" + link + "_joint\" type=\"revolute\"><parent link=\"" + parent +
              "\"/><child link=\"" + link + "\"/><origin xyz=\"" + origin + "\"/><axis xyz=\"" + axes[k] +
              "\"/><limit lower=\"-1\" upper=\"1.6\"/></joint>";
      parent = link;
    }
    text += "<link name=\"" + name + "_tip\"/><joint name=\"" + name +
            "_tip_joint\" type=\"fixed\"><parent link=\"" + parent + "\"/><child link=\"" + name +
            "_tip\"/><origin xyz=\"0 0 0.025\"/></joint>";
  }
  return text + "</robot>";
}

}  // namespace vorn::bench
