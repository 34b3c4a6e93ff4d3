// The robot description reader: structure, defaults, numbers, vectors and errors.
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "urdf.hpp"
#include "xml_reader.hpp"
#include "internal_error.hpp"

namespace vorn {
namespace {

using vorn::testing::matrices_near;
using vorn::testing::TempDir;

// Drives the robot description reader with small XML texts and compares the resulting links,
// joints, name maps and error strings with exact values. Tests of valid input go through parse,
// with joint_doc and parse_joint supplying the surrounding robot when only one joint matters;
// tests of failures call from_str or from_file directly and inspect the error. The number and
// vector parsers are also tested alone, since their fallbacks decide what a malformed attribute
// turns into. The last tests go down to parse_xml for nesting depth and checked element access.
UrdfRobot parse(std::string_view text) {
  auto robot = UrdfRobot::from_str(text);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the caller carries on with an empty robot.
  EXPECT_TRUE(robot.has_value()) << robot.error();
  return robot.has_value() ? std::move(*robot) : UrdfRobot{};
}

// The attrs text replaces the whole attribute list, so passing only name="j" yields a joint with
// no type. The inner text lands after parent and child, which are always links a and b.
std::string joint_doc(std::string_view inner, std::string_view attrs = "name=\"j\" type=\"revolute\"") {
  return std::string("<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint ") + std::string(attrs) +
         "><parent link=\"a\"/><child link=\"b\"/>" + std::string(inner) + "</joint></robot>";
}

JointSpec parse_joint(std::string_view inner) {
  UrdfRobot robot = parse(joint_doc(inner));
  EXPECT_EQ(robot.joints.size(), 1u);
  // EXPECT_EQ does not stop the test, so the empty case needs its own answer; indexing an empty
  // vector would be undefined behaviour.
  return robot.joints.empty() ? JointSpec{} : robot.joints[0];
}

// Declaration, comments, processing instruction and loose text all surround or fill the root
// element, and none of them may leave a trace in the result.
TEST(UrdfRead, EmptyRobotHasNameAndNothingElse) {
  UrdfRobot robot = parse("<?xml version=\"1.0\"?><!-- c --><?pi x?><robot name=\"hand\">text<!-- c --></robot>");
  EXPECT_EQ(robot.name, "hand");
  EXPECT_TRUE(robot.links.empty());
  EXPECT_TRUE(robot.joints.empty());
  EXPECT_TRUE(robot.link_map.empty());
  EXPECT_TRUE(robot.joint_map.empty());
  EXPECT_FALSE(robot.root_link().has_value());
  const MimicJointInfo info = robot.parse_mimic_joints();
  EXPECT_FALSE(info.has_mimic);
  EXPECT_TRUE(info.source_names.empty());
  EXPECT_TRUE(info.mimic_names.empty());
}

// A missing name and an empty one differ: only the missing attribute gets the placeholder
// "unnamed".
TEST(UrdfRead, RobotName) {
  EXPECT_EQ(parse("<robot/>").name, "unnamed");
  EXPECT_EQ(parse("<robot name=\"\"/>").name, "");
}

TEST(UrdfRead, JointFieldsAndDefaults) {
  // In j1 the sub-elements come in an unusual order, child before parent and limit before axis, to
  // show that order has no effect. In j2 everything optional is left out to expose the defaults.
  UrdfRobot robot = parse(R"(<robot name="r">
    <link name="a"/><link name="b"/><link name="c"/>
    <joint name="j1" type="prismatic">
      <limit lower="-1.57"/><axis xyz="0 0 2"/><mimic joint="j2"/>
      <origin xyz="0 0 0.1"/><child link="b"/><parent link="a"/>
    </joint>
    <joint name="j2"><parent link="b"/><child link="c"/></joint>
  </robot>)");
  ASSERT_EQ(robot.joints.size(), 2u);
  const JointSpec& j1 = robot.joints[0];
  EXPECT_EQ(j1.name, "j1");
  EXPECT_EQ(j1.joint_type, "prismatic");
  EXPECT_EQ(j1.parent, "a");
  EXPECT_EQ(j1.child, "b");
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected(2, 3) = 0.1;
  // A tolerance of 0.0 demands exact equality: 0.1 must come through as the same double, and the
  // missing rpy must give an exact identity rotation.
  EXPECT_TRUE(matrices_near(j1.origin, expected, 0.0));
  EXPECT_TRUE(matrices_near(j1.axis, Eigen::Vector3d(0, 0, 2), 0.0));
  ASSERT_TRUE(j1.limit.has_value());
  EXPECT_EQ(j1.limit->lower, -1.57);
  // A bound that is not given becomes 0, on its own and without regard to the other bound. Effort
  // and velocity stay empty instead, so a caller can tell "not given" from zero.
  EXPECT_EQ(j1.limit->upper, 0.0);
  EXPECT_FALSE(j1.limit->effort.has_value());
  EXPECT_FALSE(j1.limit->velocity.has_value());
  ASSERT_TRUE(j1.mimic.has_value());
  EXPECT_EQ(j1.mimic->joint, "j2");
  EXPECT_EQ(j1.mimic->multiplier, 1.0);
  EXPECT_EQ(j1.mimic->offset, 0.0);

  const JointSpec& j2 = robot.joints[1];
  EXPECT_EQ(j2.joint_type, "fixed");
  EXPECT_TRUE(matrices_near(j2.origin, Eigen::Matrix4d::Identity(), 0.0));
  // The default axis is x. It is a default for a missing element or attribute, not for a zero
  // vector.
  EXPECT_TRUE(matrices_near(j2.axis, Eigen::Vector3d(1, 0, 0), 0.0));
  EXPECT_FALSE(j2.limit.has_value());
  EXPECT_FALSE(j2.mimic.has_value());
}

// The type is not checked against known joint types, nor is its case changed; "fixed" stands in
// only when the attribute is absent.
TEST(UrdfRead, TypeTextKeptAsWritten) {
  EXPECT_EQ(parse(joint_doc("", "name=\"j\" type=\"\"")).joints[0].joint_type, "");
  EXPECT_EQ(parse(joint_doc("", "name=\"j\" type=\"Revolute\"")).joints[0].joint_type, "Revolute");
  EXPECT_EQ(parse(joint_doc("", "name=\"j\"")).joints[0].joint_type, "fixed");
}

TEST(UrdfRead, LimitAndMimicAttributes) {
  const JointSpec full = parse_joint(
      R"(<limit lower="-1" upper="2.5" effort="3" velocity="1e400"/><mimic joint="s" multiplier="-2" offset="0.25"/>)");
  EXPECT_EQ(full.limit->lower, -1.0);
  EXPECT_EQ(full.limit->upper, 2.5);
  EXPECT_EQ(full.limit->effort, 3.0);
  // 1e400 is too large for a double and reads as infinity rather than being rejected.
  EXPECT_EQ(full.limit->velocity, std::numeric_limits<double>::infinity());
  EXPECT_EQ(full.mimic->multiplier, -2.0);
  EXPECT_EQ(full.mimic->offset, 0.25);

  // Malformed numbers do not fail the document. A leading space, a unit suffix, a word or an empty
  // string leaves the field at the value it has when the attribute is absent: 0 for bounds and
  // offset, 1 for the multiplier, nothing for effort.
  const JointSpec junk = parse_joint(R"(<limit lower=" 1" upper="2m" effort="x"/><mimic multiplier="two" offset=""/>)");
  EXPECT_EQ(junk.limit->lower, 0.0);
  EXPECT_EQ(junk.limit->upper, 0.0);
  EXPECT_FALSE(junk.limit->effort.has_value());
  EXPECT_EQ(junk.mimic->joint, "");
  EXPECT_EQ(junk.mimic->multiplier, 1.0);
  EXPECT_EQ(junk.mimic->offset, 0.0);
}

TEST(UrdfRead, FirstSubElementWinsAndOnlyDirectChildrenCount) {
  // Later repeats of axis and origin are ignored, not merged. The limit sits one level down inside
  // group, so the joint counts as having none.
  const JointSpec joint = parse_joint(
      R"(<axis xyz="0 1 0"/><axis xyz="0 0 1"/><origin xyz="1 2 3"/><origin xyz="9 9 9"/>
         <group><limit lower="5"/></group>)");
  EXPECT_TRUE(matrices_near(joint.axis, Eigen::Vector3d(0, 1, 0), 0.0));
  EXPECT_EQ(joint.origin(0, 3), 1.0);
  EXPECT_EQ(joint.origin(2, 3), 3.0);
  EXPECT_FALSE(joint.limit.has_value());
}

TEST(UrdfRead, AxisForms) {
  EXPECT_TRUE(matrices_near(parse_joint("<axis/>").axis, Eigen::Vector3d(1, 0, 0), 0.0));
  // An empty xyz is parsed as a vector with too few tokens and gives zeros, unlike a missing xyz,
  // which gives the default x axis. The next case shows that the length 2 is kept, so the axis is
  // not normalised.
  EXPECT_TRUE(matrices_near(parse_joint("<axis xyz=\"\"/>").axis, Eigen::Vector3d(0, 0, 0), 0.0));
  EXPECT_TRUE(matrices_near(parse_joint("<axis xyz=\"0 0 2\"/>").axis, Eigen::Vector3d(0, 0, 2), 0.0));
}

TEST(UrdfRead, OriginRpyQuarterTurnAboutZ) {
  const JointSpec joint = parse_joint("<origin rpy=\"0 0 1.5707963267948966\"/>");
  // The double nearest to pi/2 is slightly off, so its cosine is about 6e-17. The matrix must hold
  // that very value, which shows that tiny entries are not rounded to zero.
  const double c = std::cos(std::numbers::pi / 2);
  EXPECT_NE(c, 0.0);
  EXPECT_EQ(joint.origin(0, 0), c);
  EXPECT_EQ(joint.origin(1, 1), c);
  // The sine of the same angle rounds to exactly 1, hence exact comparisons here too.
  EXPECT_EQ(joint.origin(0, 1), -1.0);
  EXPECT_EQ(joint.origin(1, 0), 1.0);
  EXPECT_EQ(joint.origin(2, 2), 1.0);
  EXPECT_EQ(joint.origin(3, 3), 1.0);
}

TEST(UrdfRead, OriginTransformMatchesElementaryRotations) {
  const Eigen::Vector3d rpy(0.3, -1.1, 2.4);
  const Eigen::Vector3d xyz(0.5, -2.0, 7.0);
  const Eigen::Matrix4d X = origin_transform(xyz, rpy);
  const auto rot = [](int axis, double angle) {
    return Eigen::Matrix3d(Eigen::AngleAxisd(angle, Eigen::Vector3d::Unit(axis)));
  };
  // Roll about x is applied first, then pitch about y, then yaw about z, all about the fixed axes,
  // so the yaw matrix stands leftmost. Three different angles are used because a wrong order would
  // go unnoticed with just one. The 1e-15 allows for rounding in a different sequence of products;
  // the translation is copied and must match exactly.
  const Eigen::Matrix3d expected = rot(2, rpy.z()) * rot(1, rpy.y()) * rot(0, rpy.x());
  EXPECT_TRUE(matrices_near(X.topLeftCorner<3, 3>(), expected, 1e-15));
  EXPECT_TRUE(matrices_near(X.topRightCorner<3, 1>(), xyz, 0.0));
  EXPECT_TRUE(matrices_near(X.bottomRows<1>(), Eigen::RowVector4d(0, 0, 0, 1), 0.0));
}

TEST(UrdfRead, DuplicateNamesStayAndMapsHoldLast) {
  UrdfRobot robot = parse(R"(<robot>
    <link name="a"/><link name="b"/><link name="a"/>
    <joint name="j"><parent link="a"/><child link="b"/></joint>
    <joint name="k"><parent link="a"/><child link="b"/></joint>
    <joint name="j"><parent link="b"/><child link="a"/></joint>
  </robot>)");
  EXPECT_EQ(robot.links.size(), 3u);
  EXPECT_EQ(robot.joints.size(), 3u);
  // Link a stands at positions 0 and 2, and the map keeps 2. The vectors still hold both entries,
  // so a lookup by name cannot reach the first one.
  EXPECT_EQ(robot.link_map.at("a"), 2u);
  EXPECT_EQ(robot.link_map.at("b"), 1u);
  EXPECT_EQ(robot.joint_map.at("j"), 2u);
  EXPECT_EQ(robot.joint_map.at("k"), 1u);
}

// Only direct children of the root are links and joints. Neither the wrapper element group nor the
// link b makes its contents part of the robot.
TEST(UrdfRead, NestedLinksAndJointsAreNotRead) {
  UrdfRobot robot = parse(R"(<robot><link name="a"/>
    <group><link name="hidden"/><joint name="h"><parent link="a"/><child link="hidden"/></joint></group>
    <link name="b"><link name="inner"/></link></robot>)");
  ASSERT_EQ(robot.links.size(), 2u);
  EXPECT_EQ(robot.links[0].name, "a");
  EXPECT_EQ(robot.links[1].name, "b");
  EXPECT_TRUE(robot.joints.empty());
}

TEST(UrdfRead, NamespacesMatchElementsByLocalNameOnly) {
  // Prefixed and default-namespace elements are mixed within one joint; the reader must treat
  // u:parent and child alike.
  UrdfRobot robot = parse(R"(<u:robot xmlns:u="urn:u" xmlns="urn:default" name="ns">
    <u:link name="a"/><link name="b"/>
    <u:joint name="j" type="revolute"><u:parent link="a"/><child link="b"/><u:axis xyz="0 1 0"/></u:joint>
  </u:robot>)");
  EXPECT_EQ(robot.name, "ns");
  ASSERT_EQ(robot.links.size(), 2u);
  ASSERT_EQ(robot.joints.size(), 1u);
  EXPECT_EQ(robot.joints[0].parent, "a");
  EXPECT_TRUE(matrices_near(robot.joints[0].axis, Eigen::Vector3d(0, 1, 0), 0.0));

  // A prefixed attribute never stands in for the unprefixed one.
  const auto prefixed = UrdfRobot::from_str(R"(<robot xmlns:u="urn:u"><link u:name="a"/></robot>)");
  ASSERT_FALSE(prefixed.has_value());
  EXPECT_EQ(prefixed.error(), "Link missing name");
  UrdfRobot both = parse(R"(<robot xmlns:u="urn:u" u:name="wrong" name="right"><link name="a" u:name="b"/></robot>)");
  EXPECT_EQ(both.name, "right");
  EXPECT_EQ(both.links[0].name, "a");
}

// The label only identifies the row in a failure report; the message is compared in full, position
// included.
struct ErrorCase {
  const char* label;
  std::string_view text;
  std::string_view message;
};

TEST(UrdfRead, ErrorMessages) {
  const ErrorCase cases[] = {
      {"mismatched", "<robot>\n<link name='a'>\n</robot>", "XML parse error: mismatched tag at line 3, column 2"},
      {"doctype", "<!DOCTYPE robot>\n<robot/>", "XML parse error: document type declaration not allowed at line 1, column 15"},
      {"doctype with entity", "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY x 'y'>]><robot>&x;</robot>",
       "XML parse error: document type declaration not allowed at line 2, column 12"},
      {"undefined entity", "<robot>&x;</robot>", "XML parse error: undefined entity at line 1, column 7"},
      {"duplicate attribute", "<robot a='1' a='2'/>", "XML parse error: duplicate attribute at line 1, column 13"},
      {"two roots", "<robot/><robot/>", "XML parse error: junk after document element at line 1, column 8"},
      {"unbound prefix", "<robot><p:link name='a'/></robot>", "XML parse error: unbound prefix at line 1, column 7"},
      {"empty", "", "XML parse error: no element found at line 1, column 0"},
      {"other root", "<model><robot name='x'/></model>", "No <robot> element found"},
      {"case of robot", "<Robot/>", "No <robot> element found"},
      {"link name", "<robot><link/></robot>", "Link missing name"},
      {"joint name", "<robot><joint><parent link='a'/><child link='b'/></joint></robot>", "Joint missing name"},
      {"no parent", "<robot><joint name='j'><child link='b'/></joint></robot>", "Joint j missing parent link"},
      {"first parent decides", "<robot><joint name='j'><parent/><parent link='a'/><child link='b'/></joint></robot>",
       "Joint j missing parent link"},
      {"no child", "<robot><joint name='j'><parent link='a'/><child/></joint></robot>", "Joint j missing child link"},
      {"name before parent", "<robot><joint><child link='b'/></joint></robot>", "Joint missing name"},
      {"parent before child", "<robot><joint name='j'/></robot>", "Joint j missing parent link"},
      {"document order decides", "<robot><joint name='j'/><link/></robot>", "Joint j missing parent link"},
      {"link first", "<robot><link/><joint name='j'/></robot>", "Link missing name"},
  };
  for (const ErrorCase& c : cases) {
    const auto robot = UrdfRobot::from_str(c.text);
    // Asking a successful result for its error is not allowed, so the test must stop here, giving
    // up the remaining rows as well.
    ASSERT_FALSE(robot.has_value()) << c.label;
    EXPECT_EQ(robot.error(), c.message) << c.label;
  }
}

TEST(UrdfRead, FromFile) {
  TempDir dir;
  const auto robot = UrdfRobot::from_file(dir.write("r.urdf", "<robot name=\"f\"><link name=\"a\"/></robot>"));
  ASSERT_TRUE(robot.has_value()) << robot.error();
  EXPECT_EQ(robot->name, "f");

  // Failures to obtain valid text carry the prefix "Failed to read URDF", while errors in the XML
  // itself keep the wording from_str gives them.
  const auto missing = UrdfRobot::from_file((dir.path() / "none.urdf").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to read URDF: No such file or directory");
  const auto directory = UrdfRobot::from_file(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Failed to read URDF: Is a directory");
  // The opening <robot name=" takes 13 bytes, 0 to 12, so the overlong pair starts at byte 13. The
  // encoding is judged before the XML, or this would be a parse error.
  const auto bad = UrdfRobot::from_file(dir.write("bad.urdf", "<robot name=\"\xC0\x80\"/>"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Failed to read URDF: invalid UTF-8 at byte 13");
  const auto broken = UrdfRobot::from_file(dir.write("broken.urdf", "<robot>"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "XML parse error: no element found at line 1, column 7");
}

TEST(UrdfRead, RootLink) {
  // The root is the link that is no joint's child. Link b is listed first but is a child, so a is
  // the answer.
  EXPECT_EQ(parse(R"(<robot><link name="b"/><link name="a"/>
    <joint name="j"><parent link="a"/><child link="b"/></joint></robot>)").root_link(), "a");
  // The two joints form a loop, leaving every link a child and no root.
  EXPECT_FALSE(parse(R"(<robot><link name="a"/><link name="b"/>
    <joint name="j"><parent link="a"/><child link="b"/></joint>
    <joint name="k" type="revolute"><parent link="b"/><child link="a"/></joint></robot>)").root_link().has_value());
  // A child that names no link changes nothing; parents are not consulted.
  EXPECT_EQ(parse(R"(<robot><link name="a"/>
    <joint name="j"><parent link="zz"/><child link="ghost"/></joint></robot>)").root_link(), "a");
}

TEST(UrdfRead, ParseMimicJoints) {
  // The child links b, c and d are never declared, and src is no joint here; reading accepts such
  // references unresolved.
  const UrdfRobot robot = parse(R"(<robot><link name="a"/>
    <joint name="m1" type="revolute"><parent link="a"/><child link="b"/><mimic joint="src" multiplier="2" offset="0.5"/></joint>
    <joint name="s" type="revolute"><parent link="a"/><child link="c"/></joint>
    <joint name="m2" type="revolute"><parent link="a"/><child link="d"/><mimic/></joint></robot>)");
  const MimicJointInfo info = robot.parse_mimic_joints();
  EXPECT_TRUE(info.has_mimic);
  // The four vectors run in parallel and in document order: index 0 describes m1 and index 1
  // describes m2. Joint s has no mimic element and takes no slot. The bare mimic of m2 yields an
  // empty source name, multiplier 1 and offset 0.
  EXPECT_EQ(info.source_names, (std::vector<std::string>{"src", ""}));
  EXPECT_EQ(info.mimic_names, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(info.multipliers, (std::vector<double>{2.0, 1.0}));
  EXPECT_EQ(info.offsets, (std::vector<double>{0.5, 0.0}));
}

TEST(UrdfRead, RebuildMapsAfterRewrite) {
  UrdfRobot robot = parse("<robot><link name=\"a\"/></robot>");
  // The maps store positions in the vectors. Inserting at the front moves a from 0 to 1, so the
  // map is stale until rebuild_maps runs.
  robot.links.insert(robot.links.begin(), LinkSpec{"x"});
  robot.rebuild_maps();
  EXPECT_EQ(robot.link_map.at("x"), 0u);
  EXPECT_EQ(robot.link_map.at("a"), 1u);
}

// An empty value means the text must be rejected.
struct NumberCase {
  std::string_view text;
  std::optional<double> value;
};

TEST(UrdfNumber, Grammar) {
  const double inf = std::numeric_limits<double>::infinity();
  // A number must fill the whole text, with no surrounding blanks. Several rejected forms, such as
  // 0x10 and nan(1), are ones the C function strtod would take. Values out of range are accepted:
  // too large becomes infinity and too small becomes zero, while 4.9e-324, the smallest positive
  // double, survives.
  const NumberCase cases[] = {
      {"0", 0.0},          {"1", 1.0},           {"+1.5", 1.5},          {"-2", -2.0},
      {"1.", 1.0},         {".5", 0.5},          {"-.5", -0.5},          {"1e3", 1000.0},
      {"1E+3", 1000.0},    {"2.5e-1", 0.25},     {"007", 7.0},           {"0.1", 0.1},
      {"1e400", inf},      {"-1e400", -inf},     {"1e-400", 0.0},        {"4.9e-324", 4.9e-324},
      {"inf", inf},        {"-Infinity", -inf},  {"+INF", inf},          {"iNfInItY", inf},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.30000000000000004", 0.30000000000000004},
      {"", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt},   {"1 2", std::nullopt},
      {".", std::nullopt}, {"+", std::nullopt},  {"-", std::nullopt},    {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"1.2.3", std::nullopt}, {"0x10", std::nullopt},
      {"1,000", std::nullopt}, {"1_000", std::nullopt}, {"5mm", std::nullopt}, {"++1", std::nullopt},
      {"+-1", std::nullopt}, {"infin", std::nullopt}, {"nan(1)", std::nullopt}, {"1e5.0", std::nullopt},
      {"\xC2\xA0" "1", std::nullopt}, {"1d0", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    const auto got = parse_urdf_number(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    // Values are compared exactly, which also works for infinities.
    if (c.value) EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
  }
  // Zero and minus zero compare equal, so the table cannot see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(*parse_urdf_number("-1e-400")));
  EXPECT_TRUE(std::signbit(*parse_urdf_number("-0")));
  // NaN is unequal even to itself and needs isnan instead of a table row.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto got = parse_urdf_number(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

struct VectorCase {
  std::string_view text;
  Eigen::Vector3d value;
};

TEST(UrdfVector, Tokens) {
  // The first three tokens count and extras are dropped. One bad token becomes 0 alone, as in 1 x
  // 3, but fewer than three tokens give all zeros, so 1 2 is not 1, 2, 0. Literals are split after
  // a hex escape because it would otherwise swallow the digit that follows.
  const VectorCase cases[] = {
      {"1 2 3", {1, 2, 3}},
      {"1 2 3 4", {1, 2, 3}},
      {"1 x 3", {1, 0, 3}},
      {"1 2", {0, 0, 0}},
      {"1,2,3", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"   ", {0, 0, 0}},
      {"  1\t2\n3  ", {1, 2, 3}},
      {"1\r\n\v\f2 3", {1, 2, 3}},
      {"1\xC2\xA0" "2\xE3\x80\x80" "3", {1, 2, 3}},           // U+00A0, U+3000
      {"1\xE2\x80\x80" "2\xE2\x80\x8A" "3", {1, 2, 3}},       // U+2000, U+200A
      {"1\xC2\x85" "2\xE2\x80\xA8" "3\xE2\x80\xA9", {1, 2, 3}},  // U+0085, U+2028, U+2029
      {"1\xE1\x9A\x80" "2\xE2\x80\xAF" "3\xE2\x81\x9F" "4", {1, 2, 3}},  // U+1680, U+202F, U+205F
      {"1\xE2\x80\x8B" "2 3 4", {0, 3, 4}},  // U+200B is not White_Space: "1?2" is one token
      {"-1e400 nan 0.5", {-std::numeric_limits<double>::infinity(), 0, 0.5}},
  };
  for (const VectorCase& c : cases) {
    const Eigen::Vector3d got = parse_urdf_vector(c.text);
    // matrices_near subtracts, and infinity minus infinity is NaN, so this row is checked by
    // component. The 0 stored for y is a filler: NaN is what is expected there.
    if (std::isinf(c.value.x())) {
      EXPECT_EQ(got.x(), c.value.x());
      EXPECT_TRUE(std::isnan(got.y()));
      EXPECT_EQ(got.z(), c.value.z());
      continue;
    }
    EXPECT_TRUE(matrices_near(got, c.value, 0.0)) << ::testing::PrintToString(std::string(c.text));
  }
}

// A reader that called itself once per level would exhaust the stack at a million levels, and one
// that did work proportional to depth at each level would run past the time limit.
TEST(XmlReader, DeepNestingNeitherRecursesNorOverflows) {
  constexpr int kDepth = 1000000;
  std::string text = "<robot name=\"deep\"><link name=\"a\"/>";
  // Each level takes 7 bytes, 3 to open and 4 to close; the extra 20 leave room for the closing
  // robot tag.
  text.reserve(text.size() + kDepth * 7 + 20);
  for (int i = 0; i < kDepth; ++i) text += "<g>";
  for (int i = 0; i < kDepth; ++i) text += "</g>";
  text += "</robot>";
  const auto start = std::chrono::steady_clock::now();
  const auto robot = UrdfRobot::from_str(text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(robot.has_value()) << robot.error();
  EXPECT_EQ(robot->links.size(), 1u);
  // Unoptimised and instrumented builds (the sanitizer run) are many times slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(seconds, 10.0);
#else
  EXPECT_LT(seconds, 100.0);
#endif

  const auto doc = parse_xml(text);
  ASSERT_TRUE(doc.has_value());
  // The two beyond kDepth are robot and link. The root has just two children, the link and the
  // outermost g.
  EXPECT_EQ(doc->elements.size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(doc->root().children.size(), 2u);
}

TEST(XmlReader, ElementAccessIsChecked) {
  // The text t between b and c is not a child element. Elements a, b and c have indices 0 to 2,
  // which makes 3 the first index out of range.
  const auto doc = parse_xml("<a x=\"1\" xmlns:p=\"urn:p\" p:y=\"2\"><b/>t<c/></a>");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().local_name, "a");
  EXPECT_EQ(doc->root().attribute("x"), "1");
  EXPECT_FALSE(doc->root().attribute("y").has_value());
  // Namespace declarations are not attributes, and the prefixed p:y is not found under its bare
  // name y.
  EXPECT_FALSE(doc->root().attribute("xmlns:p").has_value());
  ASSERT_EQ(doc->root().children.size(), 2u);
  EXPECT_EQ(doc->element(doc->root().children[1]).local_name, "c");
  EXPECT_THROW(doc->element(3), InternalError);
}

}  // namespace
}  // namespace vorn
