#include "tools/qcpack/base/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qcpack_cli {

namespace {
// The length of the valid UTF-8 sequence at p (at most n bytes), or 0.
size_t Utf8Length(const unsigned char* p, size_t n) {
  size_t len;
  uint32_t cp;
  if (p[0] < 0x80) return 1;
  if ((p[0] & 0xE0) == 0xC0) {
    len = 2;
    cp = p[0] & 0x1F;
  } else if ((p[0] & 0xF0) == 0xE0) {
    len = 3;
    cp = p[0] & 0x0F;
  } else if ((p[0] & 0xF8) == 0xF0) {
    len = 4;
    cp = p[0] & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls
  return len;
}
}  // namespace

std::string ShowName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  while (n > 0) {
    // Printable ASCII, the most of any name, a run at a time.
    size_t plain = 0;
    while (plain < n && p[plain] >= 0x20 && p[plain] < 0x7f && p[plain] != '\\') ++plain;
    if (plain != 0) {
      out.append(reinterpret_cast<const char*>(p), plain);
      p += plain;
      n -= plain;
      continue;
    }
    const size_t len = Utf8Length(p, n);
    if (len == 0 || (len == 1 && (p[0] < 0x20 || p[0] == 0x7f || p[0] == '\\'))) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", p[0]);
      out += buf;
      ++p;
      --n;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
      n -= len;
    }
  }
  return out;
}

std::string Quoted(const std::string& name) { return "'" + ShowName(name) + "'"; }

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

std::string ModeString(EntryType type, uint32_t mode) {
  std::string s(10, '-');
  switch (type) {
    case EntryType::kDirectory: s[0] = 'd'; break;
    case EntryType::kSymlink: s[0] = 'l'; break;
    case EntryType::kFifo: s[0] = 'p'; break;
    case EntryType::kCharDevice: s[0] = 'c'; break;
    case EntryType::kBlockDevice: s[0] = 'b'; break;
    default: break;  // files and hard links
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[1 + i] = rwx[i];
  }
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 0001) ? 't' : 'T';
  return s;
}

std::string TimeString(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm = {};
  char buf[32];
  if (localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return std::to_string(seconds);
  }
  return buf;
}

std::string Duration(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

std::string ErrnoText(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, possibly not in buf.
  return strerror_r(error, buf, sizeof buf);
}

namespace {

// A JSON string; false when bytes had to be replaced.
bool JsonString(const std::string& text, std::string* out) {
  bool exact = true;
  *out += '"';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    const size_t n = Utf8Length(p, left);
    if (n == 0) {
      *out += "\ufffd";
      exact = false;
      ++p;
      --left;
      continue;
    }
    if (n == 1) {
      const unsigned char c = p[0];
      if (c == '"' || c == '\\') {
        *out += '\\';
        *out += char(c);
      } else if (c < 0x20 || c == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        *out += hex;
      } else {
        *out += char(c);
      }
    } else {
      out->append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  *out += '"';
  return exact;
}

}  // namespace

std::string EntryJson(const Entry& e, const std::string& notWhole, const std::string& sameAs) {
  std::string out = "{\"path\":";
  if (!JsonString(e.path, &out)) {
    out += ",\"path_hex\":\"";
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : e.path) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += '"';
  }
  const char* type = "file";
  switch (e.type) {
    case EntryType::kDirectory: type = "directory"; break;
    case EntryType::kSymlink: type = "symlink"; break;
    case EntryType::kHardLink: type = "hardlink"; break;
    case EntryType::kFifo: type = "fifo"; break;
    case EntryType::kCharDevice: type = "chardev"; break;
    case EntryType::kBlockDevice: type = "blockdev"; break;
    default: break;
  }
  char fields[160];
  std::snprintf(fields, sizeof fields, ",\"type\":\"%s\",\"mode\":\"%04o\",\"size\":%llu,\"mtime\":%lld,\"mtime_nsec\":%u", type,
                e.mode & 07777u, static_cast<unsigned long long>(e.size), static_cast<long long>(e.mtimeSec),
                e.mtimeNsec);
  out += fields;
  if (e.type == EntryType::kSymlink || e.type == EntryType::kHardLink) {
    out += ",\"target\":";
    JsonString(e.target, &out);
  }
  if (e.extras) {
    std::snprintf(fields, sizeof fields, ",\"uid\":%u,\"gid\":%u", e.uid, e.gid);
    out += fields;
    if (!e.owner.empty()) {
      out += ",\"owner\":";
      JsonString(e.owner, &out);
    }
    if (!e.group.empty()) {
      out += ",\"group\":";
      JsonString(e.group, &out);
    }
    if (e.type == EntryType::kCharDevice || e.type == EntryType::kBlockDevice) {
      std::snprintf(fields, sizeof fields, ",\"rdev\":%llu", static_cast<unsigned long long>(e.rdev));
      out += fields;
    }
  }
  if (!sameAs.empty()) {
    out += ",\"same_as\":";
    JsonString(sameAs, &out);
  }
  if (!notWhole.empty()) {
    out += ",\"not_packed_whole\":";
    JsonString(notWhole, &out);
  }
  out += '}';
  return out;
}

}  // namespace qcpack_cli
