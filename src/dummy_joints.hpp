// The names of the six dummy free joints that may be placed above a robot's root link.
#pragma once

#include <array>
#include <string_view>

namespace vorn {

/// The dummy free joints in chain order from the new root: x, y, z translation, then x, y, z
/// rotation. They come first in the joint order of every robot model.
inline constexpr std::array<std::string_view, 6> kDummyJointNames = {
    "dummy_x_translation_joint", "dummy_y_translation_joint", "dummy_z_translation_joint",
    "dummy_x_rotation_joint",    "dummy_y_rotation_joint",    "dummy_z_rotation_joint"};

}  // namespace vorn
