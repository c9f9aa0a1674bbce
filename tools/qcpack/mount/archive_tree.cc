/*
 * Builds a directory tree in memory from the items of archives, then answers lookups by name and
 * path. Add and AddUnnamed turn an item into a node, a piece or both, in whatever order items
 * come; Finish then sorts the children and joins hard links, pieces and references to their files.
 * Nodes name each other by index, and names are offsets into one shared buffer, so both vectors
 * can grow while the tree is built. Lookups rely on the order Finish leaves in children_, so they
 * come after it.
 */
#include "tools/qcpack/mount/archive_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace mount {
namespace {

uint32_t FileTypeBits(EntryType type) {
  switch (type) {
    case EntryType::kDirectory: return S_IFDIR;
    case EntryType::kSymlink: return S_IFLNK;
    case EntryType::kFifo: return S_IFIFO;
    case EntryType::kCharDevice: return S_IFCHR;
    case EntryType::kBlockDevice: return S_IFBLK;
    default: return S_IFREG;  // a file, or a hard link until it is resolved
  }
}

// A path as unpacking would restore it: relative, no empty, "." or ".." parts.
bool SafePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t from = 0;
  // from may equal the size, so that a trailing slash shows as an empty part: "a/" reaches from 2
  // with size 2, n is 0, and the path is refused.
  while (from <= path.size()) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    const size_t n = to - from;
    if (n == 0 || (n == 1 && path[from] == '.') || (n == 2 && path.compare(from, 2, "..") == 0)) return false;
    from = to + 1;
  }
  return true;
}

Piece PieceOf(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item, uint64_t held) {
  Piece piece;
  piece.archive = archive;
  piece.group = group;
  piece.at = at;
  piece.entry = item.entry.index;
  piece.held = held;
  piece.offset = item.offset;
  piece.range = item.range();
  piece.stored = item.length;
  return piece;
}

}  // namespace

// The root is its own parent, so climbs stop by comparing with kRoot. Its "" entry in folders_ is
// what ends the recursion in FolderOf.
ArchiveTree::ArchiveTree(const Node& root) : rootTemplate_(root) {
  Node r = root;
  r.mode = S_IFDIR | (root.mode & 07777);
  r.type = uint8_t(EntryType::kDirectory);
  r.parent = kRoot;
  r.inode = kRoot;
  r.listed = false;
  nodes_.push_back(r);
  folders_[""] = kRoot;
}

// Gives an offset, not a pointer, since names_ may move as it grows. The caller checks
// kMostNameBytes first.
uint64_t ArchiveTree::Store(const std::string& bytes) {
  const uint64_t at = names_.size();
  names_.insert(names_.end(), bytes.begin(), bytes.end());
  return at;
}

// Every node starts as an unlisted folder with the root template's metadata; Describe overwrites
// that for an entry the archive lists. The limits are checked before anything is appended, so a
// refusal leaves nodes_ and names_ as they were.
uint32_t ArchiveTree::NewNode(uint32_t parent, const char* name, size_t length, std::string* why) {
  if (nodes_.size() >= kMostNodes || names_.size() + length > kMostNameBytes) {
    *why = "the archive names more entries than a mount holds in memory";
    return kNone;
  }
  Node n = rootTemplate_;
  n.mode = S_IFDIR | (rootTemplate_.mode & 07777);
  n.type = uint8_t(EntryType::kDirectory);
  n.parent = parent;
  n.inode = uint32_t(nodes_.size());
  n.nameAt = names_.size();
  n.nameLength = uint16_t(length);
  names_.insert(names_.end(), name, name + length);
  nodes_.push_back(n);
  return n.inode;
}

// Makes missing folders from the top down: for "a/b/c" with none known, the recursion reaches "",
// then makes "a", "a/b" and "a/b/c". Each is kept in folders_, so the next entry in the same
// folder is found at once. A parent thus has a lower index than its children.
uint32_t ArchiveTree::FolderOf(const std::string& path, std::string* why) {
  auto found = folders_.find(path);
  if (found != folders_.end()) return found->second;
  const size_t slash = path.rfind('/');
  const uint32_t parent = FolderOf(slash == std::string::npos ? std::string() : path.substr(0, slash), why);
  if (parent == kNone) return kNone;
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  const uint32_t n = NewNode(parent, path.data() + from, path.size() - from, why);
  if (n != kNone) folders_[path] = n;
  return n;
}

bool ArchiveTree::Add(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item, std::string* why,
                      uint64_t held) {
  const Entry& e = item.entry;
  const Piece piece = PieceOf(archive, group, at, item, held);
  // A later part needs no node or path check: AttachPieces matches it by entry number alone, so it
  // may come before the first part. If the first part was refused, files_ has no such entry and
  // the piece is dropped there.
  if (item.offset != 0) {  // a later part of a large file: attached in Finish
    pieces_.push_back(piece);
    return true;
  }
  if (!SafePath(e.path)) {
    *why = "its name is not one unpacking restores";
    return false;
  }
  const size_t slash = e.path.rfind('/');
  const std::string last = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
  uint32_t n = kNone;
  if (e.type == EntryType::kDirectory) {
    n = FolderOf(e.path, why);
    // A folder made only to hold children has listed false, so it takes the metadata of its own
    // entry whenever that comes. With entry 9 already described, entry 4 of the same name changes
    // nothing and still counts as added.
    if (n == kNone) return false;
    // Of two listed directories of one name, the later one's metadata.
    if (nodes_[n].listed && nodes_[n].entry > e.index) return true;
  } else {
    const uint32_t parent = FolderOf(slash == std::string::npos ? std::string() : e.path.substr(0, slash), why);
    if (parent == kNone) return false;
    // Two files of one name get a node each. SortChildren hides the earlier one, but it stays in
    // files_, so a reference can still read its bytes.
    n = NewNode(parent, last.data(), last.size(), why);
    if (n == kNone) return false;
  }
  return Describe(n, item, piece, why);
}

bool ArchiveTree::AddUnnamed(uint32_t archive, uint64_t group, uint64_t at, const format::Item& item,
                             std::string* why, uint64_t held) {
  // A later part adds only a piece, which Add handles without looking at the path.
  if (item.offset != 0) return Add(archive, group, at, item, why, held);
  if (item.entry.type != EntryType::kFile || item.reference() || item.entry.index < kFirstUnnamed) {
    *why = "a kept copy names what is no file of its own bytes in its base";
    return false;
  }
  // Named by its path in the base, for what is said of it.
  const std::string& path = item.entry.path.empty() ? std::string("?") : item.entry.path;
  // The whole path is stored as the name, slashes included, so PathOf gives it in full. The root
  // is its parent only to end that climb; the unnamed flag keeps it out of children_. The length
  // is cut to what nameLength can hold.
  const uint32_t n = NewNode(kRoot, path.data(), std::min<size_t>(path.size(), UINT16_MAX), why);
  if (n == kNone) return false;
  nodes_[n].unnamed = true;
  return Describe(n, item, PieceOf(archive, group, at, item, held), why);
}

// The reference to the node stays valid throughout, since Store grows names_ and not nodes_.
bool ArchiveTree::Describe(uint32_t n, const format::Item& item, const Piece& piece, std::string* why) {
  const Entry& e = item.entry;
  Node& node = nodes_[n];
  node.entry = e.index;
  node.listed = true;
  node.type = uint8_t(e.type);
  node.mode = FileTypeBits(e.type) | (e.mode & 07777);
  node.mtimeSec = e.mtimeSec;
  node.mtimeNsec = e.mtimeNsec;
  node.size = e.type == EntryType::kFile ? e.size : 0;
  if (e.type == EntryType::kCharDevice || e.type == EntryType::kBlockDevice) node.size = e.rdev;
  // Without extras the owner stays as the node had it, which for a new node is the root
  // template's.
  if (e.extras) {
    node.uid = e.uid;
    node.gid = e.gid;
  }
  if (!e.target.empty()) {
    if (names_.size() + e.target.size() > kMostNameBytes) {
      *why = "the archive names more entries than a mount holds in memory";
      return false;
    }
    node.targetAt = Store(e.target);
    node.targetLength = uint16_t(e.target.size());
  }
  if (!e.xattrs.empty()) xattrs_[n] = e.xattrs;
  // A hard link gets no entry in files_ and no piece: ResolveHardLinks sends it to the node of the
  // file it names.
  if (e.type == EntryType::kFile) {
    files_[e.index] = n;
    pieces_.push_back(piece);
    if (item.reference()) references_[n] = e.sameAs;
  }
  return true;
}

// Comparing parents first puts each folder's children in one run, which first and count can then
// describe. Names compare by bytes, and a prefix comes first: "ab" before "abc". Lookup must keep
// to this same order.
bool ArchiveTree::NameLess(uint32_t a, uint32_t b) const {
  const Node& x = nodes_[a];
  const Node& y = nodes_[b];
  if (x.parent != y.parent) return x.parent < y.parent;
  const int c = std::memcmp(names_.data() + x.nameAt, names_.data() + y.nameAt, std::min(x.nameLength, y.nameLength));
  if (c != 0) return c < 0;
  if (x.nameLength != y.nameLength) return x.nameLength < y.nameLength;
  return x.entry > y.entry;  // of two of one name, the later first: it is the one shown
}

void ArchiveTree::SortChildren() {
  std::vector<uint32_t> order;
  order.reserve(nodes_.size() - 1);
  // Starts at 1, as the root is nobody's child.
  for (uint32_t n = 1; n < nodes_.size(); ++n) {
    if (!nodes_[n].unnamed) order.push_back(n);
  }
  std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return NameLess(a, b); });
  children_.clear();
  children_.reserve(order.size());
  for (Node& n : nodes_) {
    // Only directories are reset here; in a file the same two fields describe its pieces, which
    // AttachPieces sets later.
    if (n.type == uint8_t(EntryType::kDirectory)) n.count = n.first = 0;
  }
  uint32_t previous = kNone;
  for (uint32_t n : order) {
    const Node& node = nodes_[n];
    if (previous != kNone) {
      const Node& p = nodes_[previous];
      const bool same = p.parent == node.parent && p.nameLength == node.nameLength &&
                        std::memcmp(names_.data() + p.nameAt, names_.data() + node.nameAt, node.nameLength) == 0;
      // previous stays on the node shown, so a longer run is hidden too: entries 9, 5 and 2 of one
      // name sort in that order, and both 5 and 2 are compared with 9 and skipped.
      if (same) continue;  // hidden by a later entry of its name
    }
    previous = n;
    Node& parent = nodes_[node.parent];
    if (parent.count == 0) parent.first = uint32_t(children_.size());
    ++parent.count;
    children_.push_back(n);
  }
}

uint32_t ArchiveTree::Lookup(uint32_t dir, const char* name, size_t length) const {
  const Node& d = nodes_[dir];
  // The type is tested first because a file's first and count index pieces_, not children_.
  if (d.type != uint8_t(EntryType::kDirectory) || d.count == 0) return kNone;
  const uint32_t* begin = children_.data() + d.first;
  const uint32_t* end = begin + d.count;
  // The 0 is a placeholder lower_bound requires; the name sought is captured instead. The search
  // stops at the first name not less, which may be another one: looking for "ab" among "a" and
  // "abc" stops at "abc", and the check of length and bytes below gives kNone.
  const uint32_t* at = std::lower_bound(begin, end, 0, [&](uint32_t n, int) {
    const Node& x = nodes_[n];
    const int c = std::memcmp(names_.data() + x.nameAt, name, std::min<size_t>(x.nameLength, length));
    return c != 0 ? c < 0 : x.nameLength < length;
  });
  if (at == end) return kNone;
  const Node& x = nodes_[*at];
  return x.nameLength == length && std::memcmp(names_.data() + x.nameAt, name, length) == 0 ? *at : kNone;
}

// children_ was sorted by NameLess, so the first child not less than n is n itself.
uint32_t ArchiveTree::PlaceOf(uint32_t n) const {
  const Node& d = nodes_[nodes_[n].parent];
  const uint32_t* begin = children_.data() + d.first;
  const uint32_t* end = begin + d.count;
  const uint32_t* at = std::lower_bound(begin, end, n, [this](uint32_t a, uint32_t b) { return NameLess(a, b); });
  return uint32_t(at - begin);
}

// An empty path gives the root. Parts are matched literally and links are not followed, so a path
// that goes on past a file or a symlink gives kNone, because Lookup finds children only in
// directories.
uint32_t ArchiveTree::Resolve(const std::string& path) const {
  uint32_t n = kRoot;
  size_t from = 0;
  while (from < path.size() && n != kNone) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    n = Lookup(n, path.data() + from, to - from);
    from = to + 1;
  }
  return n;
}

// Needs the sorted children, as Resolve searches them; a target name used twice therefore means
// the entry shown. Only links that are themselves shown are handled.
void ArchiveTree::ResolveHardLinks(std::vector<std::string>* notes) {
  for (uint32_t k = 0; k < children_.size(); ++k) {
    const uint32_t n = children_[k];
    if (nodes_[n].type != uint8_t(EntryType::kHardLink)) continue;
    const uint32_t t = Resolve(Target(nodes_[n]));
    // The target must be a file itself: a link to another hard link is not followed and is marked
    // broken.
    if (t == kNone || nodes_[t].type != uint8_t(EntryType::kFile)) {
      nodes_[n].broken = true;
      nodes_[n].size = 0;
      notes->push_back("hard link " + Quoted(PathOf(n)) + " names " + Quoted(Target(nodes_[n])) +
                       ", which is not a file of the archive; reading it fails");
      continue;
    }
    nodes_[n].inode = t;
    ++nodes_[t].links;
  }
  // A directory's links: its name, its "." and each subdirectory's "..".
  for (Node& d : nodes_) {
    if (d.type == uint8_t(EntryType::kDirectory)) d.links = 2;
  }
  // Runs after the loop above has set every directory to 2, and counts only subdirectories that
  // are shown: a folder with three ends at 5.
  for (uint32_t n : children_) {
    if (nodes_[n].type == uint8_t(EntryType::kDirectory)) ++nodes_[nodes_[n].parent].links;
  }
}

void ArchiveTree::AttachPieces(std::vector<std::string>* notes) {
  // Each file's pieces one after another, in the order of the file.
  std::stable_sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) {
    return a.entry != b.entry ? a.entry < b.entry : a.offset < b.offset;
  });
  std::vector<Piece> kept;
  kept.reserve(pieces_.size());
  for (size_t i = 0; i < pieces_.size();) {
    size_t j = i;
    while (j < pieces_.size() && pieces_[j].entry == pieces_[i].entry) ++j;
    // Pieces of an entry without a file node, such as one whose first part was refused, are
    // dropped.
    auto file = files_.find(pieces_[i].entry);
    if (file != files_.end()) {
      Node& node = nodes_[file->second];
      // The pieces must cover the file from its start to its end, each
      // where the one before ended; a reference's one item covers none.
      const bool reference = references_.count(file->second) != 0;
      // For a file of 100 bytes, pieces at 0 and 60 with ranges 60 and 40 take end from 0 to 60 to
      // 100 and tile it. A second piece at 70 would leave a gap and one at 50 would overlap;
      // either marks the file broken.
      uint64_t end = 0;
      bool tiles = !reference || j - i == 1;
      for (size_t k = i; k < j; ++k) {
        tiles = tiles && pieces_[k].offset == end;
        end += pieces_[k].range;
      }
      tiles = tiles && end == (reference ? 0 : node.size);
      if (!tiles) {
        node.broken = true;
        notes->push_back("the index lists the parts of " + Quoted(PathOf(file->second)) +
                         " otherwise than they make it; reading it fails");
      } else {
        // Counted in kept, which becomes pieces_ in the swap below. A broken file's pieces are not
        // carried over.
        node.first = uint32_t(kept.size());
        node.count = uint32_t(j - i);
        kept.insert(kept.end(), pieces_.begin() + std::ptrdiff_t(i), pieces_.begin() + std::ptrdiff_t(j));
      }
    }
    i = j;
  }
  pieces_.swap(kept);
  pieces_.shrink_to_fit();
}

// Runs after AttachPieces, whose broken marks it reads. A target may not be a reference itself, so
// content leads to stored bytes in one step, and a node marked broken here cannot change the
// outcome for another.
void ArchiveTree::ResolveReferences(std::vector<std::string>* notes) {
  // The item was held to a file of at least one byte naming an earlier
  // entry when it was decoded; what it names must be a file of the same
  // size that stores its own bytes and can be read.
  std::vector<std::pair<uint32_t, uint64_t>> references(references_.begin(), references_.end());
  std::sort(references.begin(), references.end());  // the notes in the order of the tree
  for (const auto& r : references) {
    Node& node = nodes_[r.first];
    if (node.broken) continue;  // said already
    const auto target = files_.find(r.second);
    std::string fault;
    if (target == files_.end() && r.second >= kFirstUnnamed) {
      fault = "is stored in its base as a copy of a file the base does not list";
    } else if (target == files_.end() || references_.count(target->second) != 0 ||
               (!nodes_[target->second].unnamed && nodes_[target->second].entry >= node.entry)) {
      fault = "names entry " + std::to_string(r.second) +
              " as holding its content, which is no earlier file of its own bytes";
    } else if (nodes_[target->second].size != node.size) {
      fault = "names " + Quoted(PathOf(target->second)) + " as holding its content, which is not of its size";
    } else if (nodes_[target->second].broken) {
      fault = "shares the content of " + Quoted(PathOf(target->second)) + ", which cannot be read";
    }
    if (!fault.empty()) {
      node.broken = true;
      notes->push_back(Quoted(PathOf(r.first)) + " " + fault + "; reading it fails");
      continue;
    }
    node.content = target->second;
  }
}

// The order matters: hard links are resolved through sorted children, and references need to know
// which files have sound pieces. files_ and references_ serve until the last pass. No Add may
// follow, since clearing folders_ also removes the "" entry on which FolderOf ends.
void ArchiveTree::Finish(std::vector<std::string>* notes) {
  folders_.clear();
  SortChildren();
  ResolveHardLinks(notes);
  AttachPieces(notes);
  ResolveReferences(notes);
  files_.clear();
  references_.clear();
  children_.shrink_to_fit();
  names_.shrink_to_fit();
  nodes_.shrink_to_fit();
}

// Climbs from the node to the root, putting each name in front; the root itself gives an empty
// path.
std::string ArchiveTree::PathOf(uint32_t n) const {
  std::string path;
  while (n != kRoot) {
    const std::string name = Name(nodes_[n]);
    path = path.empty() ? name : name + "/" + path;
    n = nodes_[n].parent;
  }
  return path;
}

const std::vector<std::pair<std::string, std::string>>* ArchiveTree::XattrsOf(uint32_t n) const {
  auto found = xattrs_.find(n);
  return found != xattrs_.end() ? &found->second : nullptr;
}

// Capacities rather than sizes, since spare room in a vector takes memory too.
uint64_t ArchiveTree::Footprint() const {
  return nodes_.capacity() * sizeof(Node) + names_.capacity() + children_.capacity() * sizeof(uint32_t) +
         pieces_.capacity() * sizeof(Piece);
}

}  // namespace mount
}  // namespace qcpack_cli
