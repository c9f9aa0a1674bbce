// Archive format 2: entries packed in groups, one library stream per
// group, entry metadata inside the packed stream, an index at the end.
// docs/archive-format.md describes every byte.
#ifndef QCPACK_TOOLS_FORMAT_RECORDS_H_
#define QCPACK_TOOLS_FORMAT_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/framing.h"

namespace qcpack_cli {
namespace format {

// A new magic: a reader of format 1 says "not a qcpack archive" and
// touches nothing else.
constexpr unsigned char kMagic[8] = {0x89, 'Q', 'C', 'P', 'A', 'K', '2', '\n'};
constexpr uint16_t kVersion = 2;
// Header flag: the key was typed at a prompt and is stretched first
// (StretchTypedKey) at the cost in the header's byte 13. Older readers of
// format 2 refuse an archive with it ("features this version does not know").
constexpr uint16_t kFlagStretchedKey = 0x0004;
// The cost a typed key is stretched at, and the highest a reader accepts.
constexpr uint8_t kTypedKeyLog2N = 17;
constexpr uint8_t kMostTypedKeyLog2N = kMostStretchLog2N;
// Header flag: items may carry extras (owner, device number) and be hard
// links, fifos or devices. Older readers of format 2 refuse the archive.
constexpr uint16_t kFlagEntryExtras = 0x0008;
// Item flags (the byte after the type): bit 0, the extras follow the
// link target: uid (4), gid (4), rdev (8), U (1), G (1), owner (U), group (G),
// and, when anything is left, X (2) extended attributes: each a name length
// (1), the name, a value length (2), the value.
constexpr uint8_t kItemExtras = 0x01;
constexpr size_t kExtrasFixed = 4 + 4 + 8 + 1 + 1;
// Header flag: items of sparse files may carry a map of their data
// extents and store those bytes alone. Older readers of format 2 refuse the
// archive; this reader refuses a map in an archive without the flag.
constexpr uint16_t kFlagSparseMaps = 0x0010;
// Item flags: bit 1, a map follows the link target (before any extras):
// the bytes of the file the item covers (8), the count of extents (2),
// then each extent's offset within those bytes (8) and its length (8).
constexpr uint8_t kItemMap = 0x02;
// The most extents a map holds: 16 bytes each, so that an item header
// stays within its 16-bit length.
constexpr size_t kMostExtents = 256;
constexpr size_t kMapFixed = 8 + 2;
constexpr size_t kExtentSize = 8 + 8;
// Header flag: the index stores its items in the compact form (see
// CompactContext), about half the bytes once packed. Older readers of
// format 2 refuse the archive.
constexpr uint16_t kFlagCompactIndex = 0x0020;
// Header flag: each item's digest in its group's stream is the first 16
// bytes of the full 32, half of what no codec can shrink on a tree of
// small files. Older readers of format 2 refuse the archive.
constexpr uint16_t kFlagShortItemDigests = 0x0040;
constexpr size_t kShortItemDigest = 16;
// Header flag: packed to recipients (encryption 3 or 4). The archive's
// own key is random, wrapped to the recipients in a key-block record
// ('K') that follows the two header copies, twice; the MAC key comes from
// it, and nothing is derived from a key text (the header's costs and
// salts are zero). Older readers of format 2 refuse the archive.
constexpr uint16_t kFlagRecipients = 0x0080;
// Header flag: an item may be a reference (kItemReference) to a file
// stored whole earlier in the archive, whose bytes it has. Older readers
// of format 2 refuse the archive.
constexpr uint16_t kFlagContentRefs = 0x0100;
// Item flags: bit 2, the item is a reference: it stores no bytes, and
// after the link target (there is no map) come the archive that holds its
// content (2; 0, this archive, alone is read), the entry number there (8),
// and the digest of the content as packing found it shared (32).
constexpr uint8_t kItemReference = 0x04;
constexpr size_t kReferenceDigest = 32;
constexpr size_t kReferenceSize = 2 + 8 + kReferenceDigest;
// Header flag: the index ends with a level section (levels.h): stamps of
// the files, and the bases an incremental archive keeps entries in. With
// it, the header's byte 33 says whether the archive names bases (1) or
// stands alone (0). Older readers of format 2 refuse the archive.
constexpr uint16_t kFlagLevels = 0x0200;
// Header flag: long groups (pack --long). Runs hold up to the header's
// group bound (offset 50) of content, files larger than it become parts of
// that many bytes, and the groups are packed with zstd's long window
// (QC_METHOD_ZSTD_LONG), which reaches over a whole group. Items and parts
// longer than 4 MiB are read only under it. Older readers refuse the archive.
constexpr uint16_t kFlagLongGroups = 0x0400;
inline size_t ItemDigestSize(uint16_t headerFlags) {
  return (headerFlags & kFlagShortItemDigests) != 0 ? kShortItemDigest : 32;
}

// With the packed records kPackedHeader and kPackedData (framing.h).
enum RecordType : uint8_t {
  kHeader = 'H',
  kGroupBegin = 'G',
  kGroupEnd = 'g',
  kTrailer = 'Z',
  kKeyBlock = 'K',  // with kFlagRecipients: the archive key wrapped to the recipients
};

constexpr size_t kHeaderSize = 86;
constexpr size_t kGroupBeginSize = 32;
constexpr size_t kGroupEndSize = 48;
constexpr size_t kTrailerSize = 80;
constexpr size_t kTrailerRecord = kFrameOverhead + kTrailerSize;
// A key block of 1 to 64 recipients: 33 + 48 n bytes.
constexpr size_t kKeyBlockMin = 33 + 48;
constexpr size_t kKeyBlockMax = 33 + 48 * 64;

// How entries are grouped: runs of entries up to kRunBytes of content
// (and kRunItems items); a file larger than kPartBytes is cut into parts
// of kPartBytes, each a group of its own.
constexpr uint64_t kRunBytes = 4u << 20;
constexpr uint32_t kRunItems = 8192;
constexpr uint64_t kPartBytes = 4u << 20;

// Long groups: the bound pack --long writes, and the most a reader takes
// (its unpacker holds a window and an item of up to that many bytes).
constexpr uint64_t kLongGroupBytes = 128u << 20;
constexpr uint64_t kMostLongGroupBytes = 128u << 20;

enum GroupKind : uint8_t { kRun = 0, kPart = 1, kIndex = 2 };

// The library's method for a compression method the packer was told
// (zstd, LZ4): the one with a window across the frames of a stream. The
// header's method byte holds it.
int StreamMethod(int method);
// The name of a header's method byte, for listings.
const char* MethodName(uint8_t method);

uint32_t MaxBody(uint8_t type);
uint32_t MinBody(uint8_t type);

struct Header {
  uint16_t flags = 0;
  uint16_t compression = 0;
  uint8_t method = 0;
  int8_t level = 0;
  uint16_t cipher = 0;
  KdfParams macKdf{0, 0, 0};
  uint8_t stretchLog2N = 0;  // with kFlagStretchedKey
  unsigned char macSalt[16] = {};
  // The salt and cost of the library's key for the pieces.
  uint8_t libLog2N = 0, libR = 0, libP = 0;
  unsigned char libSalt[16] = {};
  uint32_t runBytes = uint32_t(kRunBytes);
  Digest keyCheck{};
  // With kFlagLevels (levels.h): the index names bases that hold some of
  // its entries (byte 33).
  bool namesBases = false;

  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
  bool stretched() const { return (flags & kFlagStretchedKey) != 0; }
  bool recipients() const { return (flags & kFlagRecipients) != 0; }
  bool longGroups() const { return (flags & kFlagLongGroups) != 0; }
  // The most content bytes of a run, and the bytes of each part but a
  // file's last: the header's bound with long groups, else 4 MiB.
  uint64_t groupBytes() const { return longGroups() ? runBytes : kPartBytes; }
  std::vector<unsigned char> EncodeCovered() const;  // all but the key check
  std::vector<unsigned char> Encode() const;
  static bool Decode(const unsigned char* body, size_t length, Header* out, std::string* why);
};
// What the header says of the key, for opening it and for its check.
KeyHeader KeyHeaderOf(const Header& header);
// The salt and cost of the library's key of the pieces.
QCKeyParameters LibraryKeyParameters(const Header& header);

struct GroupBegin {
  uint64_t group = 0;
  uint8_t kind = kRun;
  uint32_t items = 0;
  uint64_t firstEntry = 0;
  uint64_t streamLength = 0;  // plain bytes of the group's stream
  std::vector<unsigned char> Encode() const;
  static bool Decode(const unsigned char* body, size_t length, GroupBegin* out);
};

struct GroupEnd {
  uint64_t group = 0;
  uint64_t packed = 0;  // bytes of the group's data records
  Digest digest{};
  std::vector<unsigned char> Encode() const;
  static bool Decode(const unsigned char* body, size_t length, GroupEnd* out);
};

struct Trailer {
  uint64_t indexGroup = 0;
  uint64_t indexOffset = 0;  // where the index group's 'G' record starts
  uint64_t indexBytes = 0;   // from its 'G' record to the end of its 'g' record
  uint64_t groups = 0;       // data groups, the index not counted
  uint64_t entries = 0;
  uint64_t size = 0;
  Digest digest{};
  std::vector<unsigned char> EncodeCovered() const;
  std::vector<unsigned char> Encode() const;
  static bool Decode(const unsigned char* body, size_t length, Trailer* out);
  // What `digest` holds: the archive's digest over the header's body, the
  // covered fields and the index group's digest (macKey: null without
  // encryption).
  Digest ArchiveDigest(const unsigned char* macKey, const std::vector<unsigned char>& headerBody,
                       const Digest& indexDigest) const;
};

// A range of data within an item's bytes of the file; the rest is holes.
struct Extent {
  uint64_t offset = 0;  // from the start of the item's range
  uint64_t length = 0;
  bool operator==(const Extent& o) const { return offset == o.offset && length == o.length; }
};
// An item of a group's stream: an entry, or one part of a large file.
struct Item {
  Entry entry;          // index, type, mode, times, size (whole file), path, target
  uint64_t offset = 0;  // where this item's range starts in the file
  uint64_t length = 0;  // content bytes stored in this item: with a map, its extents' sum
  // With a map, the item stores its extents' bytes one after another, and
  // its range is `span` bytes, read as zeros outside the extents.
  bool mapped = false;
  uint64_t span = 0;
  std::vector<Extent> extents;
  // The bytes of the file this item covers (none for a reference).
  uint64_t range() const { return mapped ? span : length; }
  bool reference() const { return entry.sameAs != Entry::kOwnContent; }
};
constexpr size_t kItemFixed = 2 + 8 + 1 + 1 + 4 + 8 + 4 + 8 + 8 + 8 + 2 + 2;
// The bytes of the item header as stored, its length field included.
size_t ItemHeaderSize(const Item& item);
// The item header as stored: its length (2) first.
std::vector<unsigned char> EncodeItem(const Item& item);
void AppendItem(std::vector<unsigned char>& out, const Item& item);
// Decodes the item header after its 2-byte length; false with a reason.
// A map is checked here (sorted, apart, within the range, summing to the
// stored length, no more than kMostExtents) and refused unless `maps`; a
// reference is refused unless `refs`.
bool DecodeItem(const unsigned char* body, size_t length, bool maps, Item* out, std::string* why,
                bool refs = false);
// What DecodeItem holds an item's values to, however it was stored: the
// type and the flags byte as stored; sets the entry's type. False with a
// reason. A reference is a file of at least one byte that stores none and
// has no map, to an earlier entry; whether that entry is a file stored
// whole of the same size is for the reader that meets both.
bool CheckItem(uint8_t type, uint8_t flags, bool maps, Item* item, std::string* why, bool refs = false);
// Bounds a map to `most` extents: the extents separated by the smallest
// holes are merged, those holes' zeros stored with them.
void BoundExtents(std::vector<Extent>* extents, size_t most = kMostExtents);

// Labels of the digests.
constexpr const char* kItemLabel = "qcpack item";
constexpr const char* kGroupLabel = "qcpack group";
constexpr const char* kIndexLabel = "qcpack index";
constexpr const char* kArchiveLabel = "qcpack archive 2";
constexpr const char* kKeyCheckLabel = "qcpack key check 2";

// A group's stream has its length before its first byte is read, so an
// item keeps its length whatever its file gave; what it holds is told by
// its digest. The digest of an item as stored, digested once more under
// one of these labels, says that its bytes are not all the file's: a
// reader that does not know the labels finds the digest wrong and
// restores nothing of the item (no flag of an older reader's would).
// By weight: of a file's items, the heaviest mark tells what it is.
enum class ItemMark : uint8_t {
  kWhole,   // the digest as it is: the file's bytes
  kShort,   // the file ended early: the rest is padding that ends in its own length
  kUnread,  // a read failed: the rest is zeros, and the item is not to be restored
};
constexpr const char* kUnreadItemLabel = "qcpack item unread";
constexpr const char* kShortItemLabel = "qcpack item short";
Digest MarkItemDigest(const unsigned char* macKey, const Digest& whole, ItemMark mark);
// The mark an item was packed with, from the digest it stores (its first
// `n` bytes in `stored`, the rest zero; a short digest is the first bytes
// of the full one) and the one its bytes give: false when none matches.
// The marks are tried only when the digest is not the item's own.
bool FindItemMark(const unsigned char* macKey, const Digest& whole, const Digest& stored, size_t n, ItemMark* mark);
// Whether a decoded item may stand in a group of `kind` of an archive
// whose groups hold up to `groupBytes`: no item covers more; a part is
// of a file larger than that and stores its own bytes; a run's item is a
// whole file from its start, or a reference, which covers none.
bool ItemFitsGroup(const Item& item, uint8_t kind, uint64_t groupBytes);
// An item's header as a group of `kind` of this archive holds it: decoded
// under the header's flags and held to ItemFitsGroup. False, with why.
bool DecodeGroupItem(const unsigned char* p, size_t n, const Header& header, uint8_t kind, Item* out,
                     std::string* why);
// The padding of a short item is zeros, then its own length (the bytes
// that end it included) as 7-bit groups read from the last byte back,
// low group last, each byte but the first of them with its top bit set:
// at most 10 bytes, and never more than the padding.
constexpr size_t kMostPaddingTail = 10;
size_t EncodePaddingTail(uint64_t padding, unsigned char out[kMostPaddingTail]);
// The padding's length from the last n bytes of an item's content (n up
// to kMostPaddingTail); false when they hold none.
bool DecodePaddingTail(const unsigned char* last, size_t n, uint64_t* padding);
// Where in the file the stored bytes of an item end after `stored` of
// them: past the extents they fill, with a map.
uint64_t FileOffsetOfStored(const Item& item, uint64_t stored);

// The index: every group and every item, in archive order.
struct IndexGroup {
  uint64_t group = 0;
  uint64_t offset = 0;  // of its 'G' record
  uint64_t bytes = 0;   // from 'G' to the end of 'g'
  uint8_t kind = kRun;
  uint32_t items = 0;
  Digest digest{};
};
struct IndexItem {
  uint64_t group = 0;
  uint64_t at = 0;  // where its header starts in the group's stream
  Item item;
};
// A group as the index lists it: number (8), offset (8), bytes (8), kind
// (1), items (4), digest (32), after the counts of groups and items (16).
constexpr size_t kIndexCounts = 16;
constexpr size_t kIndexGroupSize = 61;
void AppendIndexGroup(std::vector<unsigned char>& out, const IndexGroup& group);
IndexGroup DecodeIndexGroup(const unsigned char* record);
// An item as the index stores it: group (8), where its header starts in
// the group's stream (8), its header.
void AppendIndexItem(std::vector<unsigned char>& out, uint64_t group, uint64_t at, const Item& item);

// How an index stores its items: what the archive header's flags say.
struct IndexForm {
  bool maps = true;      // items may carry maps (kFlagSparseMaps)
  bool compact = false;  // the compact form (kFlagCompactIndex)
  bool refs = true;      // items may be references (kFlagContentRefs)
  bool levels = false;   // a level section follows the tail (kFlagLevels, levels.h)
  static IndexForm Of(uint16_t headerFlags) {
    return {(headerFlags & kFlagSparseMaps) != 0, (headerFlags & kFlagCompactIndex) != 0,
            (headerFlags & kFlagContentRefs) != 0, (headerFlags & kFlagLevels) != 0};
  }
};

// The compact form stores each field as the difference from what the items
// before predict: its group, where it starts (just after the one before
// in the same group), its mode and time (the same), its folder (one of
// those since the last restart, or the bytes it shares with the newest),
// its entry (the next one in its folder), and its last component (the
// bytes it shares with the one before). Every kRestartItems items the
// predictions start afresh, which bounds the folders held.
constexpr uint64_t kRestartItems = 1024;
struct CompactContext {
  struct Folder {
    std::string name;  // up to its last '/', that included
    uint64_t nextEntry = 0;
  };
  uint64_t group = 0;
  uint64_t nextAt = 0;  // where the next item of `group` would start
  uint64_t nextEntry = 0;
  uint32_t mode = 0;
  uint64_t mtimeSec = 0;
  std::string last;  // the last component of the name before
  std::vector<Folder> folders;
  std::unordered_map<std::string, size_t> folderNumbers;  // kept by the encoder alone
  void Restart() { *this = CompactContext(); }
};
// The body of a compact item: type (1), flags (1), then as ByteWriter::Var
// (S: SignedVar): group (S, from the one before), where it starts (S, from
// the prediction), its folder (0: a new one follows, as the bytes it shares
// with the newest and the rest, a length and bytes; n: the n-th since the
// restart), entry (S), mode (xor the one before), mtime (S), nanoseconds,
// size, offset, the size less offset and length, the bytes of the last
// component shared with the one before and the rest (length and bytes),
// target (length and bytes); with a map: span, count, and each extent's
// gap after the one before and its length; with a reference: the archive
// (0), the entry number below its own and the content digest (32 bytes); with extras: uid, gid, rdev,
// owner, group (each length and bytes), the count of extended attributes,
// each name and value (length and bytes). Stored after its length (Var).
void AppendCompactItem(std::vector<unsigned char>& out, CompactContext& context, uint64_t group, uint64_t at,
                       const Item& item);
// Decodes a compact item's body and moves the context past it; refuses
// what DecodeItem refuses, and an item whose header would not fit its
// 16-bit length.
bool DecodeCompactItem(const unsigned char* body, size_t length, bool maps, CompactContext& context,
                       IndexItem* out, std::string* why, bool refs = false);

// Appends index items, one after another, in the given form; owns the
// compact form's predictions. One writer for the items of one index.
class IndexItemWriter {
 public:
  explicit IndexItemWriter(bool compact) : compact_(compact) {}
  // REQUIRES: the items come in the index's order, all to the same bytes
  // (which may be handed on in between).
  void Append(std::vector<unsigned char>& out, uint64_t group, uint64_t at, const Item& item);

 private:
  const bool compact_;
  uint64_t count_ = 0;
  CompactContext context_;
};

// The index's bytes are its head (the counts and every group), its items
// (`itemCount` of them as IndexItemWriter writes them), then its tail
// (what was left out); a packer keeps the items in their stored form, a few
// dozen bytes an entry, and need not hold them all at once.
std::vector<unsigned char> EncodeIndexHead(const std::vector<IndexGroup>& groups, uint64_t itemCount);
std::vector<unsigned char> EncodeIndexTail(const std::vector<std::pair<std::string, std::string>>& leftOut);
struct Index {
  std::vector<IndexGroup> groups;
  std::vector<IndexItem> items;
  // Entries the walk found but could not pack, or packed in part: name, why.
  std::vector<std::pair<std::string, std::string>> leftOut;
  std::vector<unsigned char> Encode(IndexForm form = {}) const;
  // Every item at once: IndexWalk without the bound on memory.
  static bool Decode(const unsigned char* data, size_t length, Index* out, IndexForm form = {});
};

// Where an index's plain bytes are kept: any range of them, any number of
// times. Used by one walk at a time.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual uint64_t size() const = 0;
  // Copies bytes [at, at + n); false when they cannot be read.
  virtual bool ReadAt(uint64_t at, unsigned char* to, size_t n) = 0;
};

// Index bytes held in memory by the caller.
class MemoryIndexSource : public IndexSource {
 public:
  // REQUIRES: the bytes outlive the source.
  MemoryIndexSource(const unsigned char* data, size_t length) : data_(data), length_(length) {}
  uint64_t size() const override { return length_; }
  bool ReadAt(uint64_t at, unsigned char* to, size_t n) override;

 private:
  const unsigned char* data_;
  size_t length_;
};

// An index read item by item, in the order it stands: its head (the
// counts and every group), each item, then its tail. It refuses what
// Index::Decode refuses (Decode is built on it); what it holds is one
// item and a window of the bytes, however many items there are. Owns the
// window; the source stays the caller's. One thread at a time.
class IndexWalk {
 public:
  // REQUIRES: source outlives the walk.
  explicit IndexWalk(IndexSource& source, IndexForm form = {}) : source_(source), form_(form) {}
  IndexWalk(const IndexWalk&) = delete;
  IndexWalk& operator=(const IndexWalk&) = delete;

  // The counts and every group. False when they are malformed.
  // REQUIRES: called once, first (this or HeadCounts).
  bool Head(std::vector<IndexGroup>* groups, uint64_t* itemCount);
  // The counts alone, the groups passed over (each is kIndexGroupSize
  // bytes from kIndexCounts on, for whoever reads them where they stand).
  bool HeadCounts(uint64_t* groupCount, uint64_t* itemCount);
  // The next item, and where it starts among the index's bytes (for
  // ItemAt). False after the last one, or when it is malformed or cannot
  // be read: then failed().
  // REQUIRES: the head read (Head or HeadCounts returned true).
  bool Next(IndexItem* item, uint64_t* at = nullptr);
  // What was left out. False when the tail is malformed. With levels the
  // level section follows, at tailEnd().
  // REQUIRES: Next said there are no more items, without failing.
  bool Tail(std::vector<std::pair<std::string, std::string>>* leftOut);
  uint64_t tailEnd() const { return at_; }
  bool failed() const { return failed_; }
  // The item that starts at `at`, as Next gave it before; the walk's own
  // place does not move. For going through items in another order: in the
  // plain form alone (a compact item needs those before it).
  // REQUIRES: the head read (Head or HeadCounts returned true).
  bool ItemAt(uint64_t at, IndexItem* item);
  // Goes on from item `number` (counted from 0), which starts at `at`, as
  // Next said: in the compact form, a restart (a multiple of
  // kRestartItems), where nothing before is needed. REQUIRES: the head read.
  void Seek(uint64_t at, uint64_t number);
  // The number of the item Next gives next.
  uint64_t nextNumber() const { return itemCount_ - itemsLeft_; }
  // The bytes a read of the source takes at least (kWalkWindow unless told):
  // less for one of many walks that go on side by side.
  void SetWindow(size_t bytes) { refill_ = std::max<size_t>(bytes, 512); }

 private:
  static constexpr size_t kWalkWindow = 64u << 10;
  static constexpr size_t kItemAtWindow = 4u << 10;
  // A compact item is never longer than its plain header, its 16-bit
  // length, with a few bytes more for its longer fields.
  static constexpr uint64_t kMostCompactItem = 2 * 0x10000;
  // The next n bytes from `at_`, or null. A read of the source fills the
  // window with `refill_` bytes or n, whichever is more.
  const unsigned char* Take(size_t n);
  bool DecodeOne(IndexItem* item);

  IndexSource& source_;
  const IndexForm form_;
  CompactContext context_;  // the compact form's predictions
  std::vector<unsigned char> window_;
  uint64_t windowAt_ = 0;  // where the window's bytes start in the source
  uint64_t at_ = 0;        // the next byte the walk reads
  uint64_t itemCount_ = 0;
  uint64_t itemsLeft_ = 0;
  size_t refill_ = kWalkWindow;
  bool headRead_ = false;
  bool failed_ = false;
};

// The whole index in one walk: the head and the tail into `head` (items
// left empty), each item to `each` with where it starts. False when the
// index is malformed or cannot be read.
bool WalkIndex(IndexSource& source, Index* head,
               const std::function<void(const IndexItem& item, uint64_t at)>& each, IndexForm form = {});

}  // namespace format
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT_RECORDS_H_
