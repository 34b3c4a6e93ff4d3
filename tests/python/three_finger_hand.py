"""A three-finger hand with a mimic joint and fixed tips, shared by the stress tests."""

HAND_URDF = """<robot name="three_finger_hand">
  <link name="palm"/>
  <link name="f1_l1"/><link name="f1_l2"/><link name="f1_tip"/>
  <link name="f2_l1"/><link name="f2_tip"/>
  <link name="th_l1"/><link name="th_tip"/>
  <joint name="f1_j1" type="revolute"><parent link="palm"/><child link="f1_l1"/>
    <origin xyz="0.02 0 0.05"/><axis xyz="0 1 0"/><limit lower="0" upper="1.6"/></joint>
  <joint name="f1_j2" type="revolute"><parent link="f1_l1"/><child link="f1_l2"/>
    <origin xyz="0 0 0.04"/><axis xyz="0 1 0"/><limit lower="0" upper="1.6"/>
    <mimic joint="f1_j1" multiplier="0.8" offset="0.05"/></joint>
  <joint name="f1_tip_j" type="fixed"><parent link="f1_l2"/><child link="f1_tip"/>
    <origin xyz="0 0 0.03"/></joint>
  <joint name="f2_j1" type="revolute"><parent link="palm"/><child link="f2_l1"/>
    <origin xyz="-0.02 0 0.05"/><axis xyz="0 1 0"/><limit lower="0" upper="1.6"/></joint>
  <joint name="f2_tip_j" type="fixed"><parent link="f2_l1"/><child link="f2_tip"/>
    <origin xyz="0 0 0.05"/></joint>
  <joint name="th_j1" type="revolute"><parent link="palm"/><child link="th_l1"/>
    <origin xyz="0.03 -0.02 0.01"/><axis xyz="1 0 0"/><limit lower="-1" upper="1"/></joint>
  <joint name="th_tip_j" type="fixed"><parent link="th_l1"/><child link="th_tip"/>
    <origin xyz="0 -0.04 0"/></joint>
</robot>
"""

TIPS = ["th_tip", "f1_tip", "f2_tip"]
