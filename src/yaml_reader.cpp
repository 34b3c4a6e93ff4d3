// The YAML reader: yaml-cpp's event parser feeding a tree builder that types plain scalars
// by the YAML 1.2 core schema (yaml-cpp's own conversions follow YAML 1.1 habits).
#include "yaml_reader.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <istream>
#include <limits>
#include <sstream>
#include <streambuf>
#include <unordered_map>
#include <unordered_set>

#include "decimal_number.hpp"
#include "internal_error.hpp"

namespace vorn {

const YamlNode& YamlNode::untagged() const {
  const YamlNode* node = this;
  while (const Tagged* tagged = std::get_if<Tagged>(&node->value)) {
    VORN_CHECK(tagged->node != nullptr, "Tagged YAML node without content");
    node = tagged->node.get();
  }
  return *node;
}

const YamlNode* YamlNode::find(std::string_view key) const {
  const Mapping* mapping = std::get_if<Mapping>(&untagged().value);
  if (mapping == nullptr) return nullptr;
  for (const auto& [entry_key, entry_value] : *mapping) {
    const std::string* text = std::get_if<std::string>(&entry_key->untagged().value);
    if (text != nullptr && *text == key) return entry_value.get();
  }
  return nullptr;
}

namespace {

// Bounds on what aliases may build: a tree deeper than yaml-cpp's own nesting guard would
// make the recursive teardown of shared nodes a stack risk, and unbounded sharing would let
// a small file expand into an enormous index list.
constexpr std::size_t kMaxHeight = 500;
constexpr std::uint64_t kExtraAliasNodes = 1000000;

// A failure found while building the tree; thrown through yaml-cpp's parser and caught in
// parse_yaml (yaml-cpp itself reports errors by exception).
struct BuildError {
  std::string message;
};

std::string at_mark(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return str_cat(" at line ", static_cast<long long>(mark.line) + 1, ", column ",
                 static_cast<long long>(mark.column) + 1);
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accumulates digits in `base`; false on overflow past 2^64 - 1.
bool accumulate(std::string_view digits, unsigned base, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit =
        is_dec(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return false;
    value = value * base + digit;
  }
  out = value;
  return true;
}

// The nearest double of a large octal number: rewritten in hexadecimal, which glibc's
// strtod rounds correctly.
double octal_to_double(std::string_view digits) {
  std::string bits;
  for (char c : digits) {
    int d = c - '0';
    bits += (d & 4) ? '1' : '0';
    bits += (d & 2) ? '1' : '0';
    bits += (d & 1) ? '1' : '0';
  }
  while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
  std::string hex = "0x";
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    int nibble = (bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 +
                 (bits[i + 3] - '0');
    hex += "0123456789abcdef"[nibble];
  }
  return c_locale_strtod(hex);
}

YamlNode integer_node(bool negative, std::uint64_t magnitude) {
  YamlNode node;
  node.value = YamlNode::Integer{negative && magnitude != 0, magnitude};
  return node;
}

YamlNode double_node(double value) {
  YamlNode node;
  node.value = value;
  return node;
}

// Types one plain scalar by the YAML 1.2 core schema.
YamlNode type_plain(const std::string& s) {
  YamlNode node;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    node.value = YamlNode::Null{};
    return node;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    node.value = true;
    return node;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    node.value = false;
    return node;
  }
  std::string_view view(s);
  if (view.size() > 2 && view.substr(0, 2) == "0o" && all_of(view.substr(2), is_oct)) {
    std::uint64_t magnitude = 0;
    if (accumulate(view.substr(2), 8, magnitude)) return integer_node(false, magnitude);
    return double_node(octal_to_double(view.substr(2)));
  }
  if (view.size() > 2 && view.substr(0, 2) == "0x" && all_of(view.substr(2), is_hex)) {
    std::uint64_t magnitude = 0;
    if (accumulate(view.substr(2), 16, magnitude)) return integer_node(false, magnitude);
    return double_node(c_locale_strtod(s));
  }
  {
    bool negative = !view.empty() && view[0] == '-';
    std::string_view digits =
        (!view.empty() && (view[0] == '-' || view[0] == '+')) ? view.substr(1) : view;
    if (all_of(digits, is_dec)) {
      std::uint64_t magnitude = 0;
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |-2^63|
      if (accumulate(digits, 10, magnitude) && (!negative || magnitude <= kMinMagnitude)) {
        return integer_node(negative, magnitude);
      }
      return double_node(c_locale_strtod(s));
    }
  }
  if (is_decimal_number(view)) return double_node(c_locale_strtod(s));
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return double_node(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return double_node(-std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return double_node(std::numeric_limits<double>::quiet_NaN());
  }
  node.value = s;
  return node;
}

// Identity of a scalar key for the repeated-key check: equal scalars of the same kind give
// the same text. Collections and NaN never repeat.
std::optional<std::string> key_identity(const YamlNode& key) {
  const YamlNode& node = key.untagged();
  if (std::holds_alternative<YamlNode::Null>(node.value)) return std::string("n");
  if (const bool* b = std::get_if<bool>(&node.value)) return std::string(*b ? "b1" : "b0");
  if (const auto* i = std::get_if<YamlNode::Integer>(&node.value)) {
    return str_cat(i->negative ? "i-" : "i+", i->magnitude);
  }
  if (const double* d = std::get_if<double>(&node.value)) {
    if (*d != *d) return std::nullopt;
    double value = *d == 0.0 ? 0.0 : *d;  // -0.0 equals 0.0
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    __builtin_memcpy(&bits, &value, sizeof bits);
    return str_cat("d", bits);
  }
  if (const auto* s = std::get_if<std::string>(&node.value)) return "s" + *s;
  return std::nullopt;
}

std::string key_display(const YamlNode& key) {
  const YamlNode& node = key.untagged();
  if (const auto* s = std::get_if<std::string>(&node.value)) return *s;
  if (const bool* b = std::get_if<bool>(&node.value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<YamlNode::Integer>(&node.value)) {
    return str_cat(i->negative ? "-" : "", i->magnitude);
  }
  if (const double* d = std::get_if<double>(&node.value)) {
    std::ostringstream out;
    out.precision(17);
    out << *d;
    return out.str();
  }
  return "null";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool ends_token(char c) {
  return is_blank(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  TreeBuilder(std::string_view source, std::size_t pos_offset)
      : source_(source), pos_offset_(pos_offset) {}

  YamlNodePtr take_root() { return root_; }
  int documents() const { return documents_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    ++documents_;
    if (documents_ > 1) throw BuildError{"more than one document" + at_mark(mark)};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<YamlNode>();
    node->value = YamlNode::Null{};
    complete(std::move(node), mark, anchor, 1, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      throw BuildError{"alias to a node that contains it" + at_mark(mark)};
    }
    alias_nodes_ += found->second.size;
    if (alias_nodes_ > kExtraAliasNodes + source_.size()) {
      throw BuildError{"aliases expand to too many nodes" + at_mark(mark)};
    }
    complete(found->second.node, mark, YAML::NullAnchor, found->second.height, found->second.size);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    bool has_tag_token = false;
    bool quoted = false;
    if (tag != "?") {
      // yaml-cpp keeps the quoting only as the non-specific tag "!"; with an explicit tag
      // the source text at the node's mark tells plain from quoted.
      std::size_t content = skip_properties(mark, has_tag_token);
      if (tag == "!" && !has_tag_token) {
        quoted = true;
      } else {
        quoted = looks_quoted(content, value.empty());
      }
      // yaml-cpp ends a quoted scalar at the end of the text without complaint.
      if (quoted && !closes_quote(content)) {
        throw BuildError{"unterminated quoted scalar" + at_mark(mark)};
      }
    }
    auto scalar = std::make_shared<YamlNode>();
    if (quoted) {
      scalar->value = value;
    } else {
      *scalar = type_plain(value);
    }
    if (tag != "?" && (tag != "!" || has_tag_token)) {
      auto tagged = std::make_shared<YamlNode>();
      tagged->value = YamlNode::Tagged{tag, std::move(scalar)};
      complete(std::move(tagged), mark, anchor, 2, 2);
    } else {
      complete(std::move(scalar), mark, anchor, 1, 1);
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, YamlNode::Sequence{});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, YamlNode::Mapping{});
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchored {
    YamlNodePtr node;
    std::size_t height;
    std::uint64_t size;
  };

  struct Frame {
    std::shared_ptr<YamlNode> node;
    std::string tag;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t child_height = 0;
    std::uint64_t size = 1;
    YamlNodePtr pending_key;
    std::unordered_set<std::string> keys;
  };

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
            std::variant<YamlNode::Sequence, YamlNode::Mapping> empty) {
    auto node = std::make_shared<YamlNode>();
    if (std::holds_alternative<YamlNode::Sequence>(empty)) {
      node->value = YamlNode::Sequence{};
    } else {
      node->value = YamlNode::Mapping{};
    }
    stack_.push_back(Frame{std::move(node), tag, anchor, mark, 0, 1, nullptr, {}});
  }

  void close() {
    VORN_CHECK(!stack_.empty(), "YAML collection end without start");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.pending_key != nullptr) {
      // yaml-cpp always follows a key with a value; keep the key with a null value anyway.
      auto null_node = std::make_shared<YamlNode>();
      std::get<YamlNode::Mapping>(frame.node->value).emplace_back(frame.pending_key, null_node);
    }
    std::size_t height = frame.child_height + 1;
    YamlNodePtr node = frame.node;
    if (frame.tag != "?") {
      auto tagged = std::make_shared<YamlNode>();
      tagged->value = YamlNode::Tagged{frame.tag, std::move(node)};
      node = std::move(tagged);
      ++height;
    }
    complete(std::move(node), frame.mark, frame.anchor, height, frame.size);
  }

  // Attaches a finished node to the collection being built (or makes it the root).
  void complete(YamlNodePtr node, const YAML::Mark& mark, YAML::anchor_t anchor, std::size_t height,
                std::uint64_t size) {
    if (height > kMaxHeight) throw BuildError{"document nested too deeply" + at_mark(mark)};
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{node, height, size};
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& parent = stack_.back();
    if (height > parent.child_height) parent.child_height = height;
    parent.size = parent.size + size < parent.size ? std::numeric_limits<std::uint64_t>::max()
                                                   : parent.size + size;
    if (auto* sequence = std::get_if<YamlNode::Sequence>(&parent.node->value)) {
      sequence->push_back(std::move(node));
      return;
    }
    auto& mapping = std::get<YamlNode::Mapping>(parent.node->value);
    if (parent.pending_key == nullptr) {
      if (std::optional<std::string> identity = key_identity(*node)) {
        if (!parent.keys.insert(*identity).second) {
          throw BuildError{"duplicate key '" + key_display(*node) + "'" + at_mark(mark)};
        }
      }
      parent.pending_key = std::move(node);
      return;
    }
    mapping.emplace_back(std::move(parent.pending_key), std::move(node));
    parent.pending_key = nullptr;
  }

  char at(std::size_t i) const { return i < source_.size() ? source_[i] : '\0'; }

  // Skips the tag and anchor tokens (with blanks and comments between them) that begin at
  // `mark`; returns the offset of the node's content.
  std::size_t skip_properties(const YAML::Mark& mark, bool& has_tag_token) const {
    if (mark.pos < 0) return source_.size();
    std::size_t i = static_cast<std::size_t>(mark.pos) + pos_offset_;
    for (;;) {
      while (i < source_.size()) {
        if (is_blank(source_[i])) {
          ++i;
        } else if (source_[i] == '#') {
          while (i < source_.size() && source_[i] != '\n') ++i;
        } else {
          break;
        }
      }
      char c = at(i);
      if (c == '!') {
        has_tag_token = true;
        if (at(i + 1) == '<') {
          while (i < source_.size() && source_[i] != '>') ++i;
          if (i < source_.size()) ++i;
        } else {
          while (i < source_.size() && !ends_token(source_[i])) ++i;
        }
      } else if (c == '&') {
        while (i < source_.size() && !ends_token(source_[i])) ++i;
      } else {
        return i;
      }
    }
  }

  bool looks_quoted(std::size_t i, bool empty_value) const {
    char c = at(i);
    if (c == '|' || c == '>') return true;
    if (!empty_value) return c == '"' || c == '\'';
    // An empty value: only an empty quoted scalar counts, not the next key's opening quote.
    if (c == '"') return at(i + 1) == '"';
    if (c == '\'') return at(i + 1) == '\'' && at(i + 2) != '\'';
    return false;
  }

  // True unless the text at `i` opens a quoted scalar that the text never closes.
  bool closes_quote(std::size_t i) const {
    char quote = at(i);
    if (quote != '"' && quote != '\'') return true;
    for (++i; i < source_.size(); ++i) {
      if (quote == '"' && source_[i] == '\\') {
        ++i;  // an escaped character, the quote included
      } else if (source_[i] == quote) {
        if (quote == '\'' && at(i + 1) == '\'') {
          ++i;  // '' is an escaped single quote
        } else {
          return true;
        }
      }
    }
    return false;
  }

  std::string_view source_;
  std::size_t pos_offset_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::uint64_t alias_nodes_ = 0;
  YamlNodePtr root_;
  int documents_ = 0;
};

// A read-only stream over the caller's text, so that the text is not copied.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

Result<YamlNodePtr> parse_yaml(std::string_view text) {
  // YAML allows no NUL byte and yaml-cpp misreads what follows one (as a bogus escape), so
  // the text ends at its first NUL.
  text = text.substr(0, text.find('\0'));
  // yaml-cpp drops a leading byte-order mark without counting it in its marks.
  const std::size_t pos_offset = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  TreeBuilder builder(text, pos_offset);
  ViewBuf buffer(text);
  std::istream in(&buffer);
  try {
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(builder)) {
      // Reading on finds a second document (failing in OnDocumentStart) or the end.
      parser.HandleNextDocument(builder);
    }
  } catch (const BuildError& error) {
    return fail(error.message);
  } catch (const YAML::DeepRecursion& error) {
    return fail("document nested too deeply" + at_mark(error.mark));
  } catch (const YAML::Exception& error) {
    return fail(error.msg + at_mark(error.mark));
  }
  YamlNodePtr root = builder.take_root();
  if (root == nullptr) {
    // No document at all (empty text or only comments): a null root.
    auto null_node = std::make_shared<YamlNode>();
    null_node->value = YamlNode::Null{};
    root = std::move(null_node);
  }
  return root;
}

}  // namespace vorn
