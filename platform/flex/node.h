#pragma once

#include <cstddef>
#include <functional>
#include <span>

struct YGNode;

namespace flex {

// The flexbox vocabulary the views use, named after CSS.
enum class FlexDirection { kColumn, kRow };
enum class Align { kAuto, kStretch, kFlexStart, kCenter, kFlexEnd };
enum class Justify { kFlexStart, kCenter, kFlexEnd, kSpaceBetween, kSpaceAround };
enum class Wrap { kNoWrap, kWrap };
enum class PositionType { kRelative, kAbsolute };
// Edges for style values; the last three set several edges at once.
enum class Edge { kLeft, kTop, kRight, kBottom, kHorizontal, kVertical, kAll };
enum class MeasureMode { kUndefined, kExactly, kAtMost };

struct Size {
  double width = 0;
  double height = 0;
};

// The result of the last calculation, in points, relative to the parent,
// rounded by Yoga to the shared point scale factor.
struct Frame {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Edges {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  friend bool operator==(const Edges&, const Edges&) = default;
};

// Measures a leaf: a length is NaN when its mode is undefined. A NaN,
// infinite or negative result counts as 0.
using MeasureFunction =
    std::function<Size(double width, MeasureMode widthMode, double height, MeasureMode heightMode)>;

// One Yoga node, owned (move-only), with its children by reference: a node
// does not own its children, and a node that dies leaves its parent and
// frees its children from it.
//
// Yoga aborts the process on misuse; this class keeps every call out of
// reach of those aborts:
// - a node is a leaf (measure function) or a container (children): adding a
//   child drops the measure function, setting one drops the children;
// - markDirty on a node without a measure function does nothing (its style
//   setters dirty it already);
// - a child that has a parent leaves it before it is inserted elsewhere;
// - lengths are cleaned before they reach Yoga: NaN (and infinite) is
//   undefined, negative sizes and paddings are 0 (margins and insets may be
//   negative);
// - layout results are read per single edge.
//
// Yoga 1.9.3 keeps global, non-atomic counters, so every node is created,
// changed, laid out and freed on the main thread (checked).
class Node {
 public:
  Node();
  ~Node();
  Node(Node&& other) noexcept;
  Node& operator=(Node&& other) noexcept;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Style. NaN leaves a length undefined (width and height: auto).
  void setFlexDirection(FlexDirection direction);
  void setJustifyContent(Justify justify);
  void setAlignItems(Align align);
  void setAlignSelf(Align align);
  void setWrap(Wrap wrap);
  void setPositionType(PositionType type);
  // Insets of a positioned node; negative and partial insets are fine.
  void setPosition(Edge edge, double points);
  void setMargin(Edge edge, double points);
  void setPadding(Edge edge, double points);
  void setWidth(double points);
  void setHeight(double points);
  void setMinWidth(double points);
  void setMinHeight(double points);
  void setMaxWidth(double points);
  void setFlexGrow(double factor);
  void setFlexShrink(double factor);
  // The script's `flex`: a positive factor grows from a basis of 0, so
  // siblings share the space by their factors whatever their content (and
  // no content is measured to find the basis), and shrinks by 1; a negative
  // one shrinks by its size from the content size; 0 (or NaN) neither.
  void setFlex(double factor);
  // width / height; 0 or below, NaN or infinite removes it.
  void setAspectRatio(double ratio);

  // Leaf: a null function makes the node a plain container again. Setting
  // one removes the node's children first and marks the node dirty.
  void setMeasureFunction(MeasureFunction measure);
  bool hasMeasureFunction() const { return static_cast<bool>(measure_); }
  // Asks the measure function again at the next calculation; nothing for a
  // node without one.
  void markDirty();
  bool isDirty() const;

  // Children. Inserting removes this node's measure function and takes the
  // child from its old parent first; the index is clamped to the list.
  // Inserting a node into itself or into its own subtree is a programming
  // error (fatal check).
  void insertChild(Node& child, size_t index);
  void addChild(Node& child) { insertChild(child, childCount()); }
  void removeChild(Node& child);
  void removeAllChildren();
  // Makes the children exactly `children`, in order, touching only what
  // differs: unchanged children keep their cached layout.
  void setChildren(std::span<Node* const> children);
  size_t childCount() const;
  Node* childAt(size_t index) const;
  Node* parent() const;

  // Lays out this node's subtree within the given size (NaN: unbounded).
  // Negative sizes are 0.
  void calculate(double width, double height);

  Frame frame() const;
  Edges layoutMargin() const;
  Edges layoutPadding() const;

 private:
  friend struct NodeAccess;

  // Runs the measure function and cleans its result.
  Size measure(double width, MeasureMode widthMode, double height, MeasureMode heightMode);
  YGNode* yoga() const;

  YGNode* node_;  // null only once moved from
  MeasureFunction measure_;
};

}  // namespace flex
