/*
 * Keeps slash-separated paths as a tree of names and judges them by name alone, without touching
 * the disk. add() walks a path from the root, makes the folders it lacks and refuses an entry that
 * clashes with an earlier one. follow() walks a link's target through the same tree, so its
 * verdict depends on the entries added before the call.
 */
#include "util/path_tree.h"

#include <vector>

namespace quelvo::util {

struct PathTree::Node {
  Kind kind = Kind::Folder;
  // Given by add() itself, not only as the folder above an entry.
  bool listed = false;
  // For a folder that only stands above entries: the first entry added below it.
  std::shared_ptr<const std::string> first_below;
  // The transparent comparison lets child() look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;

  Node* child(std::string_view name) const {
    auto it = children.find(name);
    return it == children.end() ? nullptr : it->second.get();
  }
};

PathTree::PathTree() : root_(std::make_unique<Node>()) {}
// Defaulted here because unique_ptr can delete a Node only where the type is complete.
PathTree::~PathTree() = default;

// A refused path leaves the tree unchanged: once one folder is made, nothing exists below it, so
// no later name can conflict.
std::optional<PathTree::Conflict> PathTree::add(std::string_view path, Kind kind) {
  Node* node = root_.get();
  std::shared_ptr<const std::string> owner;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash - start);
    Node* child = node->child(name);
    if (slash != std::string_view::npos) {
      if (!child) {
        // One string serves every folder this call makes: for "a/b/c", both "a" and "a/b" point to
        // it.
        if (!owner) owner = std::make_shared<const std::string>(path);
        auto made = std::make_unique<Node>();
        made->first_below = owner;
        child = made.get();
        node->children.emplace(std::string(name), std::move(made));
      } else if (child->listed && child->kind != Kind::Folder) {
        return Conflict{Conflict::What::InsideNonFolder, std::string(path),
                        std::string(path.substr(0, slash))};
      }
      node = child;
      start = slash + 1;
      continue;
    }
    if (!child) {
      auto made = std::make_unique<Node>();
      made->kind = kind;
      made->listed = true;
      node->children.emplace(std::string(name), std::move(made));
      return std::nullopt;
    }
    if (child->listed) {
      if (child->kind == Kind::Folder && kind == Kind::Folder) return std::nullopt;
      return Conflict{Conflict::What::Twice, std::string(path), {}};
    }
    // A folder so far only above other entries: it can only be given as a folder.
    if (kind != Kind::Folder) {
      // The entry inside comes first, as above: "a/b" followed by a file "a" gives "a/b", then
      // "a".
      return Conflict{Conflict::What::InsideNonFolder, *child->first_below, std::string(path)};
    }
    child->listed = true;
    return std::nullopt;
  }
}

PathTree::Verdict PathTree::follow(std::string_view link_path, std::string_view target,
                                   std::size_t floor, bool only_links) const {
  using What = Verdict::What;
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return {What::Outside, {}};
  }
  // The folders from the root down to where the kernel stands, by name; nullptr below a name
  // the tree does not hold.
  std::vector<const Node*> nodes;
  std::vector<std::string_view> names;
  const Node* at = root_.get();
  for (std::size_t start = 0;;) {
    const std::size_t slash = link_path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string_view name = link_path.substr(start, slash - start);
    at = at ? at->child(name) : nullptr;
    nodes.push_back(at);
    names.push_back(name);
    start = slash + 1;
  }
  // `floor` counts the leading folders the target may not climb out of. For link "a/b/l" with
  // floor 1, "../c" ends at "a/c", while "../../c" is Outside.
  if (nodes.size() < floor) return {What::Outside, {}};

  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= target.size();) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  auto joined = [&](std::string_view last) {
    std::string out;
    for (const auto name : names) {
      out.append(name);
      out += '/';
    }
    out.append(last);
    return out;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // Dropping the last name is right only because a link passed on the way has already ended the
    // walk.
    if (part == "..") {
      if (nodes.size() <= floor) return {What::Outside, {}};
      nodes.pop_back();
      names.pop_back();
      continue;
    }
    const Node* here = nodes.empty() ? root_.get() : nodes.back();
    const Node* next = here ? here->child(part) : nullptr;
    // The last part goes unchecked, so a target may itself be missing or another link.
    if (i + 1 < parts.size()) {
      if (next && next->kind == Kind::Link) return {What::ThroughLink, joined(part)};
      // With `only_links` a missing name is pushed as nullptr, and all names below it count as
      // missing too.
      if (!only_links && !next) return {What::ThroughMissing, joined(part)};
      if (!only_links && next->kind != Kind::Folder) return {What::ThroughNonFolder, joined(part)};
    }
    nodes.push_back(next);
    names.push_back(part);
  }
  return {What::Inside, {}};
}

}  // namespace quelvo::util
