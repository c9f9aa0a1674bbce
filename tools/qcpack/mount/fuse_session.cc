// The mount through libfuse3's low-level interface: inode numbers are the
// tree's nodes (plus one: FUSE's root is 1), so a lookup is a binary lookup
// among one folder's sorted children and nothing is resolved by path. What
// the tree shows never changes while mounted: the kernel may keep every
// answer.
// 3.12: the loop's settings are the caller's to free (the older call leaks them).
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/mount/fuse_session.h"

namespace qcpack_cli {
namespace mount {
namespace {

// Nothing in the tree changes while it is mounted.
constexpr double kForever = 365.0 * 24 * 3600;

// What every request is served from.
struct Served {
  MountedArchive* archive = nullptr;
  // The kernel goes without opens of files (and of directories): set once
  // by Init, before any other request.
  bool noOpen = false;
  bool noOpenDir = false;
};

Served& ServedOf(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }
MountedArchive& ArchiveOf(fuse_req_t req) { return *ServedOf(req).archive; }

fuse_ino_t InoOf(uint32_t node) { return fuse_ino_t(node) + 1; }

// The node of an inode number, or ArchiveTree::kNone.
uint32_t NodeOf(const ArchiveTree& tree, fuse_ino_t ino) {
  return ino >= 1 && ino <= tree.size() ? uint32_t(ino - 1) : ArchiveTree::kNone;
}

void StatOf(const ArchiveTree& tree, uint32_t n, struct stat* st) {
  const Node& node = tree.node(n);
  std::memset(st, 0, sizeof *st);
  st->st_ino = InoOf(n);
  st->st_mode = node.mode;
  st->st_nlink = node.links;
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_blksize = 4096;
  if (S_ISREG(node.mode)) {
    st->st_size = off_t(node.size);
    // The blocks of what is stored: a sparse file's holes take none. A
    // reference shows its file's (none would read as all holes to some).
    const Node& holder = node.content != ArchiveTree::kNone && !node.broken ? tree.node(node.content) : node;
    uint64_t stored = 0;
    const Piece* pieces = tree.PiecesOf(holder);
    for (uint32_t k = 0; k < holder.count; ++k) stored += pieces[k].stored;
    st->st_blocks = blkcnt_t((stored + 511) / 512);
  } else if (S_ISLNK(node.mode)) {
    st->st_size = node.targetLength;
  } else if (S_ISCHR(node.mode) || S_ISBLK(node.mode)) {
    st->st_rdev = dev_t(node.size);
  }
  st->st_mtim.tv_sec = time_t(node.mtimeSec);
  st->st_mtim.tv_nsec = long(node.mtimeNsec);
  st->st_atim = st->st_ctim = st->st_mtim;
}

void EntryOf(const ArchiveTree& tree, uint32_t inode, fuse_entry_param* e) {
  std::memset(e, 0, sizeof *e);
  e->ino = InoOf(inode);
  e->attr_timeout = e->entry_timeout = kForever;
  StatOf(tree, inode, &e->attr);
}

void Init(void* data, struct fuse_conn_info* conn) {
  // Opens (and their releases) are not asked for where the kernel can do
  // without: a tree of small files then costs one request a file read.
  // Listings always with the entries' attributes: the kernel then knows
  // every inode a folder holds, which files stored ahead need.
  conn->want |= conn->capable & (FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_READDIRPLUS | FUSE_CAP_NO_OPEN_SUPPORT |
                                 FUSE_CAP_NO_OPENDIR_SUPPORT);
  conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
  Served& served = *static_cast<Served*>(data);
  served.noOpen = (conn->want & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  served.noOpenDir = (conn->want & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
  conn->max_readahead = 1u << 20;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t dir = NodeOf(tree, parent);
  const uint32_t n = dir == ArchiveTree::kNone ? dir : tree.Lookup(dir, name, std::strlen(name));
  fuse_entry_param e;
  if (n == ArchiveTree::kNone) {
    // Not there, and never will be: the kernel may remember that too.
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = kForever;
    fuse_reply_entry(req, &e);
    return;
  }
  EntryOf(tree, tree.node(n).inode, &e);
  fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  if (n == ArchiveTree::kNone) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  StatOf(tree, n, &st);
  fuse_reply_attr(req, &st, kForever);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  if (n == ArchiveTree::kNone || !S_ISLNK(tree.node(n).mode)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  fuse_reply_readlink(req, tree.Target(tree.node(n)).c_str());
}

// Where the kernel takes "no open" (it then keeps the pages and listings
// read, as with keep_cache), nothing is done on open; elsewhere a file is
// opened read-only and kept in the cache.
void OpenDir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (ServedOf(req).noOpenDir) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  if (n == ArchiveTree::kNone || !S_ISDIR(tree.node(n).mode)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// The listing of a directory from entry `off` on: ".", "..", then its
// children in name order; each entry's offset is the next one's number.
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t dir = NodeOf(tree, ino);
  if (dir == ArchiveTree::kNone || !S_ISDIR(tree.node(dir).mode)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const Node& d = tree.node(dir);
  std::vector<char> buffer(size);
  size_t used = 0;
  uint64_t k = uint64_t(off);
  for (; k < 2 + uint64_t(d.count); ++k) {
    const uint32_t n = k == 0 ? dir : k == 1 ? d.parent : tree.Child(dir, uint32_t(k - 2));
    const std::string name = k == 0 ? "." : k == 1 ? ".." : tree.Name(tree.node(n));
    const uint32_t inode = tree.node(n).inode;
    size_t added;
    if (plus) {
      fuse_entry_param e;
      EntryOf(tree, inode, &e);
      added = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e, off_t(k + 1));
    } else {
      struct stat st;
      std::memset(&st, 0, sizeof st);
      st.st_ino = InoOf(inode);
      st.st_mode = tree.node(inode).mode;
      added = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, off_t(k + 1));
    }
    if (added > size - used) break;
    used += added;
  }
  MountedArchive& archive = ArchiveOf(req);
  fuse_reply_buf(req, buffer.data(), used);  // req is gone
  // After the reply: the kernel knows the entries' inodes, which what is
  // stored ahead goes to.
  if (plus) archive.Listed(dir, uint32_t(std::max<uint64_t>(uint64_t(off), 2) - 2), uint32_t(std::max<uint64_t>(k, 2) - 2));
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  ReadDirectory(req, ino, size, off, false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  ReadDirectory(req, ino, size, off, true);
}

void Open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if (ServedOf(req).noOpen) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  if (n == ArchiveTree::kNone) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (S_ISDIR(tree.node(n).mode)) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
    fuse_reply_err(req, EROFS);
    return;
  }
  fi->keep_cache = 1;  // the bytes never change: pages read once stay
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  MountedArchive& archive = ArchiveOf(req);
  const uint32_t n = NodeOf(archive.tree(), ino);
  if (n == ArchiveTree::kNone || off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  std::vector<unsigned char> buffer(size);
  const long got = archive.Read(n, uint64_t(off), size, buffer.data());
  if (got < 0) {
    fuse_reply_err(req, int(-got));
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), size_t(got));  // req is gone
  archive.Answered(n, uint64_t(off));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  MountedArchive& archive = ArchiveOf(req);
  struct statvfs sv;
  std::memset(&sv, 0, sizeof sv);
  sv.f_bsize = sv.f_frsize = 4096;
  sv.f_blocks = (archive.file().size() + 4095) / 4096;
  sv.f_files = archive.tree().size();
  sv.f_namemax = 255;
  fuse_reply_statfs(req, &sv);
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  const auto* xattrs = n == ArchiveTree::kNone ? nullptr : tree.XattrsOf(n);
  if (xattrs != nullptr) {
    for (const auto& x : *xattrs) {
      if (x.first != name) continue;
      if (size == 0) {
        fuse_reply_xattr(req, x.second.size());
      } else if (size < x.second.size()) {
        fuse_reply_err(req, ERANGE);
      } else {
        fuse_reply_buf(req, x.second.data(), x.second.size());
      }
      return;
    }
  }
  fuse_reply_err(req, ENODATA);
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  const ArchiveTree& tree = ArchiveOf(req).tree();
  const uint32_t n = NodeOf(tree, ino);
  const auto* xattrs = n == ArchiveTree::kNone ? nullptr : tree.XattrsOf(n);
  std::string names;
  if (xattrs != nullptr) {
    for (const auto& x : *xattrs) names += x.first + '\0';
  }
  if (size == 0) {
    fuse_reply_xattr(req, names.size());
  } else if (size < names.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

struct fuse_lowlevel_ops Operations() {
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.open = Open;
  ops.read = Read;
  ops.statfs = StatFs;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  return ops;
}

}  // namespace

bool FuseAvailable(std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = std::string("mount needs FUSE, which is not available here: /dev/fuse: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int ServeMount(MountedArchive& archive, const MountOptions& options, Console& console) {
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "qcpack");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "ro,fsname=qcpack,subtype=qcpack");
  const struct fuse_lowlevel_ops ops = Operations();
  Served served;
  served.archive = &archive;
  struct fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &served);
  fuse_opt_free_args(&args);
  if (session == nullptr) {
    console.Error("mount needs FUSE, which is not available here (a FUSE session could not be made)");
    return kExitError;
  }
  // FUSE's handlers unmount on these; it sets them only over the default.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  archive.SetStorePages([session](uint32_t inode, const unsigned char* data, size_t n) {
    struct fuse_bufvec pages = FUSE_BUFVEC_INIT(n);
    pages.buf[0].mem = const_cast<unsigned char*>(data);
    return fuse_lowlevel_notify_store(session, InoOf(inode), 0, &pages, fuse_buf_copy_flags(0)) == 0;
  });
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_session_destroy(session);
    console.Error("cannot set the signal handlers of the mount");
    return kExitError;
  }
  if (fuse_session_mount(session, options.directory.c_str()) != 0) {
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    console.Error("cannot mount on " + Quoted(options.directory) +
                  ": FUSE is not available here or refused the mount (see the line above)");
    return kExitError;
  }
  if (!options.foreground) {
    // Standard error goes with the terminal: the log goes to the system's.
    archive.log().ToSystemLog();
    fuse_daemonize(0);
  } else if (options.verbose) {
    archive.log().Say(Quoted(options.archive) + " is mounted on " + Quoted(options.directory) + " (decoded groups held: " +
                      std::to_string(archive.cache().limit() >> 20) + " MiB at most); fusermount3 -u or Ctrl-C unmounts it");
  }
  struct fuse_loop_config* loop = fuse_loop_cfg_create();
  const int rc = loop == nullptr ? -ENOMEM : fuse_session_loop_mt(session, loop);
  if (loop != nullptr) fuse_loop_cfg_destroy(loop);
  archive.StopAhead();
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  // A signal ends the loop with its number: the usual way out of a mount in the foreground.
  if (rc != 0 && rc != SIGINT && rc != SIGTERM && rc != SIGHUP) {
    archive.log().Say("the mount on " + Quoted(options.directory) + " ended with an error");
    return kExitError;
  }
  if (options.verbose) {
    archive.log().Say("unmounted " + Quoted(options.directory) + ": " + std::to_string(archive.reads()) +
                      " reads served, " + std::to_string(archive.cache().decodes()) + " groups decoded, " +
                      std::to_string(archive.cache().hits()) + " found decoded, " +
                      std::to_string(archive.stored()) + " files handed to the kernel ahead of their reads");
  }
  return archive.damageSeen() ? kExitDamage : 0;
}

}  // namespace mount
}  // namespace qcpack_cli
