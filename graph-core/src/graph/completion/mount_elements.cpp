/*
 * Parses an HTML fragment with Gumbo and walks the tree depth first, recording each element that
 * has the mount attribute before its descendants. Concealment is handed down through the
 * recursion, so an element learns about its ancestors without looking back up.
 */
#include "graph/completion/mount_elements.h"

#include <gumbo.h>

#include <cctype>
#include <memory>

namespace vostrek::graph {

namespace {

// Gumbo gives template elements a node type of their own; testing only for plain elements would
// drop them and their contents.
bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

std::string element_name(const GumboElement& element) {
  std::string name;
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(element.tag);
  } else {
    // Gumbo has no name for unknown tags, so the raw tag text is trimmed to its name: `<X-Card
    // a="1">` gives X-Card, lowered to x-card below.
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    name.assign(original.data, original.length);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool has_attribute(const GumboElement& element, const char* name) {
  return gumbo_get_attribute(&element.attributes, name) != nullptr;
}

void collect(const GumboNode* node, bool concealed, std::vector<MountElement>& out) {
  if (!is_element(node)) return;
  const GumboElement& element = node->v.element;
  if (const GumboAttribute* mount = gumbo_get_attribute(&element.attributes, "data-pv-mount")) {
    out.push_back(MountElement{.mount = mount->value,
                               .name = element_name(element),
                               .hidden = has_attribute(element, "hidden"),
                               .disabled = has_attribute(element, "disabled"),
                               .concealed = concealed});
  }
  // Applies to the children only. A hidden div holding a mounted p is itself hidden but not
  // concealed; the p is concealed but not hidden.
  const bool conceals = has_attribute(element, "hidden") || element.tag == GUMBO_TAG_STYLE ||
                        element.tag == GUMBO_TAG_SCRIPT || element.tag == GUMBO_TAG_TEMPLATE;
  for (unsigned int i = 0; i < element.children.length; ++i) {
    collect(static_cast<const GumboNode*>(element.children.data[i]), concealed || conceals, out);
  }
}

}  // namespace

std::vector<MountElement> mount_elements(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // parse errors are not reported, so do not keep them
  auto destroy = [options](GumboOutput* output) { gumbo_destroy_output(&options, output); };
  std::unique_ptr<GumboOutput, decltype(destroy)> output(gumbo_parse_with_options(&options, html.data(), html.size()),
                                                         destroy);
  std::vector<MountElement> out;
  // A fragment's nodes are the children of the synthetic root element.
  const GumboElement& root = output->root->v.element;
  for (unsigned int i = 0; i < root.children.length; ++i) {
    collect(static_cast<const GumboNode*>(root.children.data[i]), false, out);
  }
  return out;
}

}  // namespace vostrek::graph
