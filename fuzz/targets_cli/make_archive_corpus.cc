// Writes the seed archives of the archive reader target with the tool's own
// packing code:
//   qcpack_make_archive_corpus OUT_DIR   (OUT_DIR/archive_reader/<name>.qcp)
// The archives pack one small tree (a text file, a binary file, an
// empty file, a sparse file, a link and two directories) plain, compressed and encrypted,
// with the fuzz key, in format 2, and to the fuzz identity's recipient. The corpus's seeds of format 1, which
// the tool no longer writes (<name>.v1.qcp, the compressed ones only:
// format 1 stores the sparse file's holes as zeros), were written by this
// program at commit 43c0906. The pieces inside the encrypted ones carry the fuzz
// scrypt cost: the tool empties the unpacking key ring after each
// encrypted archive, so every input derives the pieces' key again, and at
// the packing default that alone took tens of milliseconds an input. The
// archive's own key check keeps the tool's cost; the target derives it
// once per salt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugins/key_store.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/pack/pack.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string Text(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "record ", "stream ", "piece ", "\n"};
  std::string b;
  while (b.size() < n) {
    seed = seed * 1103515245 + 12345;
    for (const char* w = words[(seed >> 16) % 6]; *w && b.size() < n; ++w) b.push_back(*w);
  }
  return b;
}

std::string Noise(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (char& c : b) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return b;
}

// The tree below dir, with one fixed time on every entry.
bool MakeTree(const std::string& dir) {
  const std::string tree = dir + "/tree";
  if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/sub").c_str(), 0755) != 0) return false;
  if (!WriteFile(tree + "/notes.txt", Text(1910, 1)) || !WriteFile(tree + "/sub/blob.bin", Noise(700, 2)) ||
      !WriteFile(tree + "/sub/empty", "") || symlink("../notes.txt", (tree + "/sub/link").c_str()) != 0) {
    return false;
  }
  // 256 KiB, most of it holes: its items carry a map of extents.
  const int fd = open((tree + "/sub/holes.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string data = Text(300, 3);
  const bool sparse = fd >= 0 && ftruncate(fd, 256 << 10) == 0 &&
                      pwrite(fd, data.data(), data.size(), 100 << 10) == ssize_t(data.size());
  if (fd < 0 || close(fd) != 0 || !sparse) return false;
  const struct timespec when[2] = {{1798219806, 0}, {1798219806, 0}};
  for (const char* p : {"/notes.txt", "/sub/blob.bin", "/sub/empty", "/sub/holes.img", "/sub/link", "/sub", ""}) {
    utimensat(AT_FDCWD, (tree + p).c_str(), when, AT_SYMLINK_NOFOLLOW);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::string out = argv[1];
  mkdir(out.c_str(), 0755);
  out += "/archive_reader";
  mkdir(out.c_str(), 0755);
  char* outAbs = realpath(out.c_str(), nullptr);
  char work[] = "/tmp/qcpack-archive-corpus-XXXXXX";
  if (outAbs == nullptr || mkdtemp(work) == nullptr || !MakeTree(work)) {
    std::fprintf(stderr, "cannot set up the tree to pack\n");
    return 1;
  }
  const std::string keyFile = std::string(work) + "/key";
  if (!WriteFile(keyFile, qcfuzz::FuzzKeyText()) || chdir(work) != 0) return 1;
  qcpack::SetPackingScryptCost({qcfuzz::kFuzzScryptLog2N, qcfuzz::kFuzzScryptR, qcfuzz::kFuzzScryptP});

  const struct {
    const char* name;
    bool compress;
    int method;
    bool encrypt;
    uint16_t cipher;
  } archives[] = {
      {"plain", false, 1, false, 1}, {"zstd", true, 1, false, 1},    {"lz4", true, 2, false, 1},
      {"aes", false, 1, true, 1},    {"zstd_aes", true, 1, true, 1}, {"zstd_chacha", true, 1, true, 2},
      {"zstd_recipients", true, 1, true, QC_CIPHER_RECIPIENTS_AES256_GCM},
  };
  int status = 0;
  for (const auto& a : archives) {
    qcpack_cli::PackOptions options;
    options.paths = {"tree"};
    options.output = std::string(outAbs) + "/" + a.name + ".qcp";
    options.compress = a.compress;
    options.method = a.method;
    options.encrypt = a.encrypt;
    options.cipher = a.cipher;
    if (a.cipher == QC_CIPHER_RECIPIENTS_AES256_GCM) {
      options.recipients = std::string(qcfuzz::FuzzRecipientText()) + "\n";  // to the fuzz identity
    } else {
      options.key.file = keyFile;
    }
    options.jobs = 1;
    qcpack_cli::Console::Settings settings;
    settings.quiet = true;
    qcpack_cli::Console console(settings);
    const int rc = qcpack_cli::RunPack(options, console);
    std::printf("archive_reader/%s.qcp: %s\n", a.name, rc == 0 ? "written" : "FAILED");
    status |= rc != 0;
  }
  for (const char* p : {"key", "tree/sub/link", "tree/sub/empty", "tree/sub/holes.img", "tree/sub/blob.bin",
                        "tree/notes.txt"}) {
    unlink(p);
  }
  rmdir("tree/sub");
  rmdir("tree");
  if (chdir("/") == 0) rmdir(work);
  std::free(outAbs);
  return status;
}
