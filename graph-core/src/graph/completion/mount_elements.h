#pragma once
// The elements of an HTML fragment that carry a `data-pv-mount` attribute,
// as a browser would build them inside <body>, with what decides whether a
// user can reach them.
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::graph {

struct MountElement {
  std::string mount;  // the attribute's value
  // Lower-case element name; template contents and foreign elements keep
  // theirs, unknown elements too.
  std::string name;
  bool hidden = false;    // carries `hidden`
  bool disabled = false;  // carries `disabled`
  // Some ancestor carries `hidden` or is a style, script or template element.
  bool concealed = false;
};

// In document order, template contents included.
std::vector<MountElement> mount_elements(std::string_view html);

}  // namespace vostrek::graph
