// The XML element tree on expat: strict parsing, namespace-aware names, no recursion.
#include "xml_reader.hpp"

#include <expat.h>

#include <limits>

#include "internal_error.hpp"

namespace vorn {
namespace {

// Expat joins namespace URI and local name with this character. It cannot occur in an
// XML 1.0 document, so a name that holds it carries a namespace and the part after it
// is the local name.
constexpr char kNsSeparator = '\x01';

struct ParseState {
  XML_Parser parser = nullptr;
  XmlDocument document;
  std::vector<std::uint32_t> open;  // the elements not yet closed, innermost last
  std::string error;                // our own error, when we stopped the parser
};

std::string_view local_part(const char* name) {
  const std::string_view full(name);
  const std::size_t sep = full.rfind(kNsSeparator);
  return sep == std::string_view::npos ? full : full.substr(sep + 1);
}

std::string position_text(XML_Parser parser) {
  return str_cat(" at line ", XML_GetCurrentLineNumber(parser), ", column ",
                 XML_GetCurrentColumnNumber(parser));
}

void stop_with(ParseState& state, std::string message) {
  if (state.error.empty()) state.error = std::move(message);
  XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto& state = *static_cast<ParseState*>(user);
  auto& elements = state.document.elements;
  if (elements.size() >= std::numeric_limits<std::uint32_t>::max()) {
    stop_with(state, str_cat("too many elements", position_text(state.parser)));
    return;
  }
  const auto index = static_cast<std::uint32_t>(elements.size());
  XmlElement element;
  element.local_name = std::string(local_part(name));
  for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
    const std::string_view attr_name(a[0]);
    // A prefixed attribute arrives as "uri<separator>local" and never stands in for
    // the unprefixed one.
    if (attr_name.find(kNsSeparator) != std::string_view::npos) continue;
    element.attributes.emplace_back(std::string(attr_name), std::string(a[1]));
  }
  if (!state.open.empty()) elements[state.open.back()].children.push_back(index);
  elements.push_back(std::move(element));
  state.open.push_back(index);
}

void XMLCALL on_end(void* user, const XML_Char* /*name*/) {
  auto& state = *static_cast<ParseState*>(user);
  if (!state.open.empty()) state.open.pop_back();
}

void XMLCALL on_doctype(void* user, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                        const XML_Char* /*pubid*/, int /*has_internal_subset*/) {
  auto& state = *static_cast<ParseState*>(user);
  stop_with(state, str_cat("document type declaration not allowed", position_text(state.parser)));
}

struct ParserHandle {
  XML_Parser parser;
  ~ParserHandle() { XML_ParserFree(parser); }
};

}  // namespace

std::optional<std::string_view> XmlElement::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

const XmlElement& XmlDocument::root() const { return checked_at(elements, 0, "XML elements"); }

const XmlElement& XmlDocument::element(std::uint32_t index) const {
  return checked_at(elements, index, "XML elements");
}

Result<XmlDocument> parse_xml(std::string_view text) {
  // The text is UTF-8 whatever its XML declaration says.
  ParserHandle handle{XML_ParserCreateNS("UTF-8", kNsSeparator)};
  if (handle.parser == nullptr) return fail("out of memory");
  ParseState state;
  state.parser = handle.parser;
  XML_SetUserData(handle.parser, &state);
  XML_SetElementHandler(handle.parser, on_start, on_end);
  XML_SetStartDoctypeDeclHandler(handle.parser, on_doctype);

  // XML_Parse takes an int length: feed very large texts in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t piece = std::min(kChunk, text.size() - offset);
    const bool last = offset + piece == text.size();
    const XML_Status status = XML_Parse(handle.parser, text.data() + offset,
                                        static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
    if (status != XML_STATUS_OK) {
      if (!state.error.empty()) return fail(std::move(state.error));
      return fail(str_cat(XML_ErrorString(XML_GetErrorCode(handle.parser)),
                          position_text(handle.parser)));
    }
    offset += piece;
    if (last) break;
  }
  if (state.document.elements.empty()) return fail("no element found");
  return std::move(state.document);
}

}  // namespace vorn
