// The tree a mount shows: every entry an index lists as a node (its
// metadata, its name among its folder's children, where its bytes are
// stored), built once from the items, then read by any number of threads.
#ifndef QCPACK_TOOLS_MOUNT_ARCHIVE_TREE_H_
#define QCPACK_TOOLS_MOUNT_ARCHIVE_TREE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace mount {

// Where one item of a file stores its bytes: which archive (of those the
// tree is built from), which group, where its header starts in the
// group's stream, and the range of the file it covers.
struct Piece {
  uint32_t archive = 0;
  uint64_t group = 0;
  uint64_t at = 0;
  uint64_t entry = 0;   // the file's entry in the tree (of the archive that lists it)
  uint64_t held = 0;    // the item's entry, which the decoded group must hold there: the
                        // same, or a base's number for an entry a level keeps in it
  uint64_t offset = 0;  // in the file
  uint64_t range = 0;   // the file's bytes it covers
  uint64_t stored = 0;  // of those, the bytes stored (the rest are holes)
};

// 60-odd bytes a name; its name and link target are in the tree's names.
struct Node {
  uint64_t entry = 0;  // the walk's position: of two of one name, the later is shown
  uint64_t size = 0;   // a file's length; a device's number
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  uint32_t mode = 0;  // S_IF* and the permission bits
  uint32_t uid = 0, gid = 0;
  uint32_t parent = 0;
  // The node whose metadata and bytes this name shows: itself, or the file
  // a hard link names.
  uint32_t inode = 0;
  uint32_t links = 1;  // of an inode: its names; of a directory, 2 and one a subdirectory
  // A file stored as a reference: the node of the file whose bytes it
  // reads (its one piece is its own item, which names that file).
  uint32_t content = UINT32_MAX;
  uint64_t nameAt = 0;
  uint64_t targetAt = 0;
  uint16_t nameLength = 0;
  uint16_t targetLength = 0;
  uint8_t type = 0;  // EntryType
  bool listed = false;  // an entry of the archive, not a folder made for its children
  bool unnamed = false;  // a base's file only a kept copy reads: in no folder
  bool broken = false;  // its bytes cannot be served (a hard link to nothing, pieces that do not tile it,
                        // a reference to what is no file of its size)
  // A directory's children (in children()), a file's pieces (in pieces()).
  uint32_t first = 0, count = 0;
};

// Built by one thread (Add, then Finish), then read by any number.
class ArchiveTree {
 public:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;
  // The entries given to the files of bases that only copies read, above
  // any an archive numbers.
  static constexpr uint64_t kFirstUnnamed = uint64_t(1) << 62;
  // Names held at most: an index that names more is refused (a compact
  // index can name long names in few bytes).
  static constexpr uint64_t kMostNameBytes = uint64_t(1) << 30;
  static constexpr uint32_t kMostNodes = (uint32_t(1) << 31) - 1;

  // root: the metadata of the tree's top and of the folders made for
  // entries whose folder is not listed (uid, gid, mode, times).
  explicit ArchiveTree(const Node& root);

  // The item that stands at `at` in group `group` of archive `archive`;
  // items come in any order (a large file's parts among them). False,
  // with why, when the tree cannot take it (it is left out: `notes`).
  bool Add(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item, std::string* why) {
    return Add(archive, group, at, item, why, item.entry.index);
  }
  // The same for an item its group holds as entry `held`.
  bool Add(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item, std::string* why,
           uint64_t held);
  // A file of a base that the level does not keep but a copy it keeps
  // reads, held as entry `held` in its group: a node in no folder, as the
  // entry UnnamedEntry gave (the item's entry.index, its parts' too).
  bool AddUnnamed(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item, std::string* why,
                  uint64_t held);
  uint64_t UnnamedEntry() { return kFirstUnnamed + unnamedCount_++; }
  // After the last Add: every folder's children sorted for lookups, hard
  // links resolved, each file's pieces attached, each reference joined to
  // the file whose content it names. What was left out, and why, goes to
  // notes.
  void Finish(std::vector<std::string>* notes);

  uint32_t size() const { return uint32_t(nodes_.size()); }
  const Node& node(uint32_t n) const { return nodes_[n]; }
  // The child of directory `dir` called `name`, or kNone.
  uint32_t Lookup(uint32_t dir, const char* name, size_t length) const;
  // Where a node stands among its folder's children (n is not the root,
  // and is the one of its name shown).
  uint32_t PlaceOf(uint32_t n) const;
  // The node at a '/'-separated path from the root, or kNone.
  uint32_t Resolve(const std::string& path) const;
  // A directory's k-th child (k < node(dir).count).
  uint32_t Child(uint32_t dir, uint32_t k) const { return children_[nodes_[dir].first + k]; }
  const Piece* PiecesOf(const Node& file) const { return pieces_.data() + file.first; }
  std::string Name(const Node& n) const { return std::string(names_.data() + n.nameAt, n.nameLength); }
  std::string Target(const Node& n) const { return std::string(names_.data() + n.targetAt, n.targetLength); }
  std::string PathOf(uint32_t n) const;
  // The extended attributes of a node, or null.
  const std::vector<std::pair<std::string, std::string>>* XattrsOf(uint32_t n) const;
  // The bytes of names, nodes and tables held: for the log.
  uint64_t Footprint() const;

 private:
  uint32_t NewNode(uint32_t parent, const char* name, size_t length, std::string* why);
  // The metadata of entry e into node n, and its first piece.
  bool Describe(uint32_t n, const format::Item& item, const Piece& piece, std::string* why);
  // The folder node of a path, made (with its own folders) when not listed.
  uint32_t FolderOf(const std::string& path, std::string* why);
  uint64_t Store(const std::string& bytes);
  bool NameLess(uint32_t a, uint32_t b) const;
  void SortChildren();
  void ResolveHardLinks(std::vector<std::string>* notes);
  void AttachPieces(std::vector<std::string>* notes);
  void ResolveReferences(std::vector<std::string>* notes);

  Node rootTemplate_;
  std::vector<Node> nodes_;
  std::vector<char> names_;
  std::vector<uint32_t> children_;
  std::vector<Piece> pieces_;
  std::unordered_map<uint32_t, std::vector<std::pair<std::string, std::string>>> xattrs_;
  // While building: folders by path, and each file's node by entry.
  std::unordered_map<std::string, uint32_t> folders_;
  std::unordered_map<uint64_t, uint32_t> files_;
  // While building: each reference's node, and the entry it names.
  std::unordered_map<uint32_t, uint64_t> references_;
  uint64_t unnamedCount_ = 0;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_ARCHIVE_TREE_H_
