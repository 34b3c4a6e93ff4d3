// The robot description reader: the URDF subset into UrdfRobot.
#include "urdf.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "decimal_number.hpp"
#include "internal_error.hpp"
#include "text_file.hpp"
#include "xml_reader.hpp"

namespace vorn {
namespace {

// Turns URDF text into an UrdfRobot. from_file loads the text and hands it to from_str, which
// parses it into a flat element list, walks the root's direct children once in document order and
// indexes the collected links and joints by name at the end. A missing name or link attribute ends
// the parse with an error, whereas an unreadable number becomes a default, a zero or an empty
// optional. Link names used by joints are not checked against the link list. root_link and
// parse_mimic_joints work from the lists alone, not from the maps.
bool equals_ignore_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only ASCII letters of `text` are folded, so `lower_word` has to be lower case already or it
    // cannot match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 code point at `i`; an invalid byte decodes as itself (never blank).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte `k` places on, or -1 when the text ends there or the
  // byte is not a continuation byte; a payload is 0 to 63, so the sign alone tells success.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC0 && b0 < 0xE0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      // For example C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    const int c1 = cont(1);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      i += 3;
      return static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    }
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    const int c1 = cont(1);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    const int c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      i += 4;
      return static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    }
  }
  // ASCII and malformed sequences both advance by exactly one byte, so a caller's scan makes
  // progress on any input.
  ++i;
  return b0;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Looks at direct children only and takes the first match in document order. The pointer refers
// into `doc` and is valid only while its element list is unchanged.
const XmlElement* first_child(const XmlDocument& doc, const XmlElement& parent,
                              std::string_view local_name) {
  for (const std::uint32_t index : parent.children) {
    const XmlElement& child = doc.element(index);
    if (child.local_name == local_name) return &child;
  }
  return nullptr;
}

// The fallback covers unreadable text as well as an absent attribute: lower="abc" gives the same
// value as no `lower` at all. Infinities and NaN count as numbers and are kept.
double scalar_or(const XmlElement& element, std::string_view name, double fallback) {
  const auto text = element.attribute(name);
  if (!text) return fallback;
  return parse_urdf_number(*text).value_or(fallback);
}

std::optional<double> optional_scalar(const XmlElement& element, std::string_view name) {
  const auto text = element.attribute(name);
  if (!text) return std::nullopt;
  return parse_urdf_number(*text);
}

// The fallback replaces an absent attribute only. One that is present but too short, such as
// xyz="1 2", becomes (0, 0, 0) even where the fallback is "1 0 0".
Eigen::Vector3d vector_or(const XmlElement& element, std::string_view name,
                          std::string_view fallback_text) {
  const auto text = element.attribute(name);
  return parse_urdf_vector(text ? *text : fallback_text);
}

// The required parts are checked in the order name, parent, child, which decides the message when
// several are missing. The optional elements after them cannot fail the joint.
Result<JointSpec> read_joint(const XmlDocument& doc, const XmlElement& element) {
  JointSpec joint;
  const auto name = element.attribute("name");
  if (!name) return fail("Joint missing name");
  joint.name = std::string(*name);
  joint.joint_type = std::string(element.attribute("type").value_or("fixed"));

  const XmlElement* parent = first_child(doc, element, "parent");
  // A missing `parent` element and one without `link` both end up as nullopt here and share one
  // error.
  const auto parent_link = parent != nullptr ? parent->attribute("link") : std::nullopt;
  if (!parent_link) return fail(str_cat("Joint ", joint.name, " missing parent link"));
  joint.parent = std::string(*parent_link);

  const XmlElement* child = first_child(doc, element, "child");
  const auto child_link = child != nullptr ? child->attribute("link") : std::nullopt;
  if (!child_link) return fail(str_cat("Joint ", joint.name, " missing child link"));
  joint.child = std::string(*child_link);

  if (const XmlElement* origin = first_child(doc, element, "origin")) {
    joint.origin = origin_transform(vector_or(*origin, "xyz", "0 0 0"), vector_or(*origin, "rpy", "0 0 0"));
  }
  if (const XmlElement* axis = first_child(doc, element, "axis")) {
    joint.axis = vector_or(*axis, "xyz", "1 0 0");
  }
  if (const XmlElement* limit = first_child(doc, element, "limit")) {
    // A `limit` element without usable attributes still sets joint.limit, with both bounds 0,
    // which keeps it distinct from a joint that has no `limit`.
    JointLimitSpec spec;
    spec.lower = scalar_or(*limit, "lower", 0.0);
    spec.upper = scalar_or(*limit, "upper", 0.0);
    spec.effort = optional_scalar(*limit, "effort");
    spec.velocity = optional_scalar(*limit, "velocity");
    joint.limit = spec;
  }
  if (const XmlElement* mimic = first_child(doc, element, "mimic")) {
    MimicSpec spec;
    spec.joint = std::string(mimic->attribute("joint").value_or(""));
    spec.multiplier = scalar_or(*mimic, "multiplier", 1.0);
    spec.offset = scalar_or(*mimic, "offset", 0.0);
    joint.mimic = spec;
  }
  return joint;
}

}  // namespace

std::optional<double> parse_urdf_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // from_chars does not accept a leading plus, so the sign is taken off here and applied again at
  // the end.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignore_case(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // The form is checked on the whole text, sign included, because from_chars is looser: it would
  // read the body of "+-1" as -1.
  if (!is_decimal_number(text)) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value here; strtod rounds the same way and gives an infinity
    // on overflow and zero (or a subnormal) on underflow.
    value = c_locale_strtod(body);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating last also covers the out-of-range path: "-1e999" becomes infinity from the body and
  // then minus infinity.
  return negative ? -value : value;
}

Eigen::Vector3d parse_urdf_vector(std::string_view text) {
  double values[3] = {0.0, 0.0, 0.0};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < 3) {
    std::size_t next = i;
    // Skip a run of blanks.
    while (next < text.size()) {
      // decode_at moves the index it is given, so it works on a copy that is kept only if the code
      // point was blank; `next` then stops on the first byte of the token.
      std::size_t after = next;
      if (!is_white_space(decode_at(text, after))) break;
      next = after;
    }
    if (next >= text.size()) break;
    const std::size_t start = next;
    std::size_t end = next;
    while (end < text.size()) {
      std::size_t after = end;
      if (is_white_space(decode_at(text, after))) break;
      end = after;
    }
    values[count++] = parse_urdf_number(text.substr(start, end - start)).value_or(0.0);
    i = end;
  }
  // Unreadable tokens are counted too, so "1 x 3" gives (1, 0, 3), while "1 2" discards both
  // values.
  if (count < 3) return Eigen::Vector3d::Zero();
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

Eigen::Matrix4d origin_transform(const Eigen::Vector3d& xyz, const Eigen::Vector3d& rpy) {
  const double sr = std::sin(rpy.x());
  const double cr = std::cos(rpy.x());
  const double sp = std::sin(rpy.y());
  const double cp = std::cos(rpy.y());
  const double sy = std::sin(rpy.z());
  const double cy = std::cos(rpy.z());
  Eigen::Matrix4d X = Eigen::Matrix4d::Identity();
  // With a yaw of 90 degrees and no roll or pitch, the first column is (0, 1, 0): the joint's x
  // axis points along the parent's y axis.
  X(0, 0) = cp * cy;
  X(0, 1) = sr * sp * cy - cr * sy;
  X(0, 2) = cr * sp * cy + sr * sy;
  X(1, 0) = cp * sy;
  X(1, 1) = sr * sp * sy + cr * cy;
  X(1, 2) = cr * sp * sy - sr * cy;
  X(2, 0) = -sp;
  X(2, 1) = sr * cp;
  X(2, 2) = cr * cp;
  // The translation is stored unrotated, since xyz is already in the parent's coordinates.
  X(0, 3) = xyz.x();
  X(1, 3) = xyz.y();
  X(2, 3) = xyz.z();
  return X;
}

Result<UrdfRobot> UrdfRobot::from_file(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(str_cat("Failed to read URDF: ", text.error()));
  return from_str(*text);
}

Result<UrdfRobot> UrdfRobot::from_str(std::string_view text) {
  auto parsed = parse_xml(text);
  if (!parsed) return fail(str_cat("XML parse error: ", parsed.error()));
  const XmlDocument& doc = *parsed;
  // A well-formed document has one top-level element: the robot must be it.
  const XmlElement& root = doc.root();
  if (root.local_name != "robot") return fail("No <robot> element found");

  UrdfRobot robot;
  robot.name = std::string(root.attribute("name").value_or("unnamed"));
  // Only direct children of the root are visited, and elements other than `link` and `joint` are
  // skipped without an error.
  for (const std::uint32_t index : root.children) {
    const XmlElement& element = doc.element(index);
    if (element.local_name == "link") {
      const auto name = element.attribute("name");
      if (!name) return fail("Link missing name");
      robot.links.push_back(LinkSpec{std::string(*name)});
    } else if (element.local_name == "joint") {
      auto joint = read_joint(doc, element);
      if (!joint) return fail(std::move(joint.error()));
      robot.joints.push_back(std::move(*joint));
    }
  }
  // The maps store list positions, so they are built once both lists are complete.
  robot.rebuild_maps();
  return robot;
}

// Has to be called again after links or joints are added, removed, reordered or renamed; nothing
// else here keeps the maps in step.
void UrdfRobot::rebuild_maps() {
  link_map.clear();
  joint_map.clear();
  for (std::size_t i = 0; i < links.size(); ++i) link_map[links[i].name] = i;
  for (std::size_t j = 0; j < joints.size(); ++j) joint_map[joints[j].name] = j;
}

std::optional<std::string_view> UrdfRobot::root_link() const {
  // The views point into the joints' own strings, which stay unchanged during this const call.
  std::unordered_set<std::string_view> children;
  children.reserve(joints.size());
  for (const JointSpec& joint : joints) children.insert(joint.child);
  for (const LinkSpec& link : links) {
    if (!children.contains(link.name)) return std::string_view(link.name);
  }
  return std::nullopt;
}

MimicJointInfo UrdfRobot::parse_mimic_joints() const {
  MimicJointInfo info;
  for (const JointSpec& joint : joints) {
    if (!joint.mimic) continue;
    // The four lists grow together, so one index describes the same mimic joint in each.
    info.source_names.push_back(joint.mimic->joint);
    info.mimic_names.push_back(joint.name);
    info.multipliers.push_back(joint.mimic->multiplier);
    info.offsets.push_back(joint.mimic->offset);
  }
  info.has_mimic = !info.mimic_names.empty();
  return info;
}

}  // namespace vorn
