#pragma once
// The entries of an unpacked archive as a tree of '/'-separated names, and where its symbolic
// links lead: the update package's listing and an unpacked speech-model archive are both judged
// by it. Each lookup costs the length of the name looked up, so checking a listing costs its
// size, however deep its paths and link targets are.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvo::util {

class PathTree {
 public:
  enum class Kind { Folder, Link, Other };

  struct Conflict {
    enum class What { Twice, InsideNonFolder } what;
    // Twice: the path given again. InsideNonFolder: a path below `at`, and `at`, which is not a
    // folder.
    std::string path, at;
  };

  PathTree();
  ~PathTree();
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // Adds the entry at `path` (components separated by '/', none empty, "." or ".."); the
  // folders above it need no entry of their own. A folder may be given twice; any other entry
  // given twice, or an entry below one that is not a folder, is a conflict and is not added.
  std::optional<Conflict> add(std::string_view path, Kind kind);

  struct Verdict {
    enum class What {
      Inside,
      // Above the floor, or absolute, or empty.
      Outside,
      // On the way (not as its last component) through a link, through an entry that is not a
      // folder, or through a name the tree does not hold.
      ThroughLink,
      ThroughNonFolder,
      ThroughMissing,
    } what = What::Inside;
    // The path of the entry it passes through.
    std::string at;
  };
  // Where the link at `link_path` (an entry of the tree) with `target` leads, read as the kernel
  // reads it from the link's folder, without climbing above the first `floor` components of the
  // link's path. The entry that the target ends on is not followed: a link there is judged on
  // its own. With `only_links`, only a link on the way counts; a name the tree does not hold or
  // a file on the way leaves the link dangling, not elsewhere.
  Verdict follow(std::string_view link_path, std::string_view target, std::size_t floor,
                 bool only_links) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace quelvo::util
